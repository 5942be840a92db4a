/*
 * Walks the bytes one decoded sequence at a time with decode_utf8, stepping by each result's
 * length, to either repair the text or report where it first goes wrong.
 */
#include "utf8.h"

namespace morvik {

// Valid sequences are copied byte for byte; each invalid prefix, however many bytes decode_utf8
// consumed, becomes one three-byte U+FFFD, so the reserve is only a first guess.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += c.len;
  }
  return out;
}

std::size_t first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return i;
    i += c.len;
  }
  return std::string_view::npos;
}

}  // namespace morvik
