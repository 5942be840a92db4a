// Feeds arbitrary output in arbitrary chunks to the emulated screen, with
// resizes in between, and checks the screen text after every step: valid
// UTF-8, no control character but the line feed, no trailing line feed.
//
// Input: two bytes for the initial rows and columns, then records. A record
// byte with the top bit set is a resize taking the next two bytes as rows and
// columns; otherwise its low six bits give the length of the chunk of output
// that follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen.h"

namespace {

// Sizes up to 49 x 159 cover the usual terminals and keep each run fast; 0 is
// allowed on purpose.
uint16_t rows_from(uint8_t byte) { return byte % 50; }
uint16_t cols_from(uint8_t byte) { return byte % 160; }

void check_text(const std::string& text) {
  if (!text.empty() && text.back() == '\n') std::abort();
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) std::abort();
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      std::abort();
    }
    if (i + len > text.size()) std::abort();
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) std::abort();
      cp = (cp << 6) | (cc & 0x3F);
    }
    const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) std::abort();
    if (cp >= 0x80 && cp < 0xA0) std::abort();
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  morvik::EmulatedScreen screen(rows_from(data[0]), cols_from(data[1]));
  size_t i = 2;
  while (i < size) {
    const uint8_t record = data[i++];
    if (record & 0x80) {
      if (i + 2 > size) break;
      screen.resize(rows_from(data[i]), cols_from(data[i + 1]));
      i += 2;
    } else {
      const size_t len = std::min<size_t>(record & 0x3F, size - i);
      screen.feed(std::string_view(reinterpret_cast<const char*>(data + i), len));
      i += len;
    }
    check_text(screen.text());
  }
  return 0;
}
