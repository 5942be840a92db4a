// Feeds arbitrary output, in arbitrary chunks, to the OSC parser and the
// events it finds to the history; every frontmatter must read back through
// libyaml as exactly the strings of the history.
#include <fuzzer/FuzzedDataProvider.h>
#include <yaml.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell_integration.h"

namespace {

std::vector<std::string> parse_scalars(const std::string& frontmatter) {
  if (frontmatter.size() < 8 || frontmatter.compare(0, 4, "---\n") != 0 ||
      frontmatter.compare(frontmatter.size() - 5, 5, "\n---\n") != 0) {
    abort();
  }
  const std::string text = frontmatter.substr(4, frontmatter.size() - 8);
  std::vector<std::string> scalars;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  for (bool done = false; !done;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) abort();
    if (ev.type == YAML_SCALAR_EVENT) {
      scalars.emplace_back(reinterpret_cast<char*>(ev.data.scalar.value), ev.data.scalar.length);
    }
    done = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return scalars;
}

void check_round_trip(const morvik::CommandHistory& h) {
  std::vector<std::string> expected = {"cwd", h.cwd, "current_command", h.current_command,
                                       "last_commands"};
  for (const auto& info : h.last_commands) {
    expected.insert(expected.end(), {"command", info.command, "cwd", info.cwd});
  }
  if (parse_scalars(morvik::generate_frontmatter(h)) != expected) abort();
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
