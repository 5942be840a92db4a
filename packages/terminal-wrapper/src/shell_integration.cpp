// Shell integration: OSC 9998 preexec parser, command history, frontmatter.
#include "shell_integration.h"

namespace morvik {

std::vector<PreexecEvent> OscParser::take_events(std::string_view chunk) {
  buffer_.append(chunk);
  return {};
}

std::string unescape_osc_value(std::string_view text) { return std::string(text); }

CommandHistory::CommandHistory() { last_commands.reserve(max_last_commands); }

void CommandHistory::record_preexec(std::string_view, std::string_view) {}

std::string generate_frontmatter(const CommandHistory&) { return "---\n---\n"; }

}  // namespace morvik
