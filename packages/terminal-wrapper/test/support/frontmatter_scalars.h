// Reads a frontmatter back through libyaml's parser, for the tests and the
// fuzzer that check that it holds exactly the strings of the history.
#pragma once

#include <yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "shell_integration.h"

namespace morvik::testing {

// Every scalar of the YAML text between the two "---" lines, in order;
// nothing when the block is not framed by them or does not parse.
inline std::optional<std::vector<std::string>> frontmatter_scalars(const std::string& frontmatter) {
  if (!frontmatter.starts_with("---\n") || !frontmatter.ends_with("\n---\n") ||
      frontmatter.size() < 8) {
    return std::nullopt;
  }
  const std::string text = frontmatter.substr(4, frontmatter.size() - 8);
  std::vector<std::string> scalars;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  bool parsed = true;
  for (bool done = false; !done;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      parsed = false;
      break;
    }
    if (ev.type == YAML_SCALAR_EVENT) {
      scalars.emplace_back(reinterpret_cast<char*>(ev.data.scalar.value), ev.data.scalar.length);
    }
    done = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  if (!parsed) return std::nullopt;
  return scalars;
}

// The scalars that the frontmatter of h must read back as: keys and values.
inline std::vector<std::string> expected_scalars(const CommandHistory& h) {
  std::vector<std::string> s = {"cwd", h.cwd, "current_command", h.current_command,
                                "last_commands"};
  for (const auto& info : h.last_commands) {
    s.insert(s.end(), {"command", info.command, "cwd", info.cwd});
  }
  return s;
}

}  // namespace morvik::testing
