// Feeds arbitrary output, in arbitrary chunks, to the OSC parser and the
// events it finds to the history; every frontmatter must read back through
// libyaml as exactly the strings of the history.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell_integration.h"
#include "support/frontmatter_scalars.h"

namespace {

void check_round_trip(const morvik::CommandHistory& h) {
  const auto scalars = morvik::testing::frontmatter_scalars(morvik::generate_frontmatter(h));
  if (!scalars || *scalars != morvik::testing::expected_scalars(h)) abort();
}

// The scanning steps done the plain way: rescan from the start after every
// sequence. Counts the payloads that make an event (raw "preexec;" followed by
// at least two more fields).
struct ReferenceScanner {
  std::string buffer;

  size_t take(const std::string& chunk) {
    static const std::string marker = "\x1b]9998;";
    buffer += chunk;
    size_t events = 0;
    while (buffer.size() >= marker.size()) {
      const size_t at = buffer.find(marker);
      if (at == std::string::npos) return trim(events);
      size_t term = at + marker.size();
      while (term < buffer.size() && buffer[term] != '\x07' &&
             !(buffer[term] == '\x1b' && term + 1 < buffer.size() && buffer[term + 1] == '\\')) {
        ++term;
      }
      if (term == buffer.size()) return trim(events);
      const std::string payload = buffer.substr(at + marker.size(), term - at - marker.size());
      if (payload.rfind("preexec;", 0) == 0 && payload.find(';', 8) != std::string::npos) ++events;
      buffer.erase(0, term + (buffer[term] == '\x07' ? 1 : 2));
    }
    return events;
  }

  size_t trim(size_t events) {
    if (buffer.size() > 8192) buffer.erase(0, buffer.size() - 4096);
    return events;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  morvik::OscParser parser;
  morvik::CommandHistory history;
  ReferenceScanner reference;
  while (in.remaining_bytes() > 0) {
    const bool wrap = in.ConsumeBool();
    std::string chunk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 8192));
    // Wrapped chunks become a whole preexec sequence, so that the history
    // sees arbitrary field contents without the fuzzer finding the marker.
    if (wrap) chunk = "\x1b]9998;preexec;" + chunk + "\x07";
    const auto events = parser.take_events(chunk);
    if (events.size() != reference.take(chunk) || parser.buffer() != reference.buffer) abort();
    for (const auto& event : events) {
      history.record_preexec(event.cwd, event.command);
      check_round_trip(history);
    }
    if (parser.buffer().size() > 8192 || history.last_commands.size() > 5) abort();
  }
  check_round_trip(history);
  return 0;
}
