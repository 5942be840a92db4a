// Shell integration: recognising the private "preexec" OSC 9998 sequence that
// a set-up shell writes before each command, keeping the short history of
// command starts it announces, and rendering that history as the YAML
// frontmatter of the snapshot file.
//
// Everything here is pure: bytes or values in, values out. No locking, no I/O;
// callers hold the parser's or the history's mutex around each call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// One announced command start, both strings valid UTF-8.
struct PreexecEvent {
  std::string cwd;
  std::string command;
};

// Finds "\x1b]9998;preexec;<cwd>;<command>" sequences (terminated by BEL or
// ESC backslash) in the child's output, across chunk boundaries. Output
// without a complete sequence is kept, at most 8192 bytes between calls.
class OscParser {
 public:
  // Appends chunk to the buffer and returns the preexec events that it
  // completed, in stream order.
  std::vector<PreexecEvent> take_events(std::string_view chunk);

  // The unconsumed tail of the output (raw bytes).
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
  // No marker starts before this offset in buffer_: where the next search
  // may resume instead of rescanning output already seen.
  std::size_t scanned_ = 0;
};

// The unescaped form of one payload field: two backslashes become one; a
// backslash, "x" and up to two hexadecimal digits (with an optional leading
// "+") become the character U+0000..U+00FF, and a bad pair is dropped with its
// "x"; any other backslash stays.
std::string unescape_osc_value(std::string_view text);

struct CommandInfo {
  std::string command;
  std::string cwd;
};

// The last command start and up to five earlier ones, oldest first.
struct CommandHistory {
  static constexpr std::size_t max_last_commands = 5;

  std::string cwd;
  std::string current_command;
  std::vector<CommandInfo> last_commands;

  CommandHistory();

  // Applies one preexec event: the current command (if not empty) moves into
  // last_commands, the event becomes current.
  void record_preexec(std::string_view cwd, std::string_view command);
};

// "---\n", the history as a YAML block mapping (cwd, current_command,
// last_commands), "---\n". Every value reads back as exactly the same text.
std::string generate_frontmatter(const CommandHistory& history);

}  // namespace morvik
