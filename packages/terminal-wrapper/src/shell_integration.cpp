// Shell integration: the OSC 9998 "preexec" scanner over the child's output,
// the command history it feeds, and the YAML frontmatter that publishes it.
//
// The frontmatter writer is our own: it writes the fixed three-key layout and
// picks one of four scalar styles per value with the same analysis as
// libyaml's emitter (unicode on, no line folding), so its bytes match
// libyaml's for text up to U+FFFF. Unlike libyaml it treats characters above
// U+FFFF as printable and writes them unchanged. It does not parse YAML.
#include "shell_integration.h"

#include "utf8.h"

#include <algorithm>

namespace morvik {
namespace {

// "\x1b]9998;": OSC with the private number 9998.
constexpr std::string_view kMarker = "\x1b]9998;";
constexpr char kBel = '\x07';
constexpr char kEsc = '\x1b';
// Between calls the buffer is cut back to its last 4096 bytes once it holds
// more than 8192 without a complete sequence.
constexpr std::size_t kMaxKept = 8192;
constexpr std::size_t kKeptAfterCut = 4096;

constexpr char32_t kReplacement = kReplacementCharacter;

using Decoded = Utf8Char;

// Position of the terminator's first byte at or after from: a BEL, or an ESC
// directly followed by a backslash. An ESC that is the last byte does not
// count yet, since its backslash may still arrive. npos when there is none.
std::size_t find_terminator(std::string_view buf, std::size_t from) {
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] == kBel) return i;
    if (buf[i] == kEsc && i + 1 < buf.size() && buf[i + 1] == '\\') return i;
  }
  return std::string_view::npos;
}

// "preexec;<cwd>;<command>[;ignored...]" as an event; nothing for any other
// payload.
void parse_payload(std::string_view raw, std::vector<PreexecEvent>& events) {
  constexpr std::string_view kPreexec = "preexec;";
  if (raw.substr(0, kPreexec.size()) != kPreexec) return;
  const std::string text = utf8_lossy(raw);
  const std::string_view rest = std::string_view(text).substr(kPreexec.size());
  const auto cut = rest.find(';');
  if (cut == std::string_view::npos) return;
  const std::string_view cwd = rest.substr(0, cut);
  std::string_view command = rest.substr(cut + 1);
  command = command.substr(0, command.find(';'));
  events.push_back({unescape_osc_value(cwd), unescape_osc_value(command)});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number spelled by the (at most two) characters after "\x": hexadecimal
// digits with at most one leading "+"; -1 when they spell none.
int parse_escape_hex(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// ---- frontmatter writer ----

enum class Style { plain, single_quoted, literal, double_quoted };

bool is_printable(char32_t c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Line breaks as YAML 1.1 readers (libyaml) see them: CR, LF, NEL, LS, PS.
bool is_break(char32_t c) {
  return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Blank, line break, NUL or end of text: what may follow an indicator that
// makes it one.
bool is_blankz(char32_t c) { return c == ' ' || c == '\t' || c == 0 || is_break(c); }

// What the text allows, computed as libyaml's emitter computes it for a
// block-context value.
struct Analysis {
  bool plain_allowed = true;
  bool single_quoted_allowed = true;
  bool literal_allowed = true;
};

Analysis analyze(std::string_view text) {
  Analysis a;
  if (text.empty()) {
    a.literal_allowed = false;
    return a;
  }
  bool indicators = text.starts_with("---") || text.starts_with("...");
  bool line_breaks = false, special = false;
  bool leading_space = false, leading_break = false;
  bool trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  bool preceded_by_blank = true;
  char32_t last = 0;

  std::size_t i = 0;
  Decoded cur = decode_utf8(text, 0);
  while (i < text.size()) {
    const std::size_t next_i = i + cur.len;
    const Decoded next = next_i < text.size() ? decode_utf8(text, next_i) : Decoded{0, 0, true};
    const bool followed_by_blank = next_i >= text.size() || is_blankz(next.cp);
    const char32_t c = cur.cp;
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          indicators = true;
          break;
        case '?': case ':': case '-':
          if (followed_by_blank) indicators = true;
          break;
        default:
          break;
      }
    } else {
      if (c == ':' && followed_by_blank) indicators = true;
      if (c == '#' && preceded_by_blank) indicators = true;
    }
    if (!is_printable(c)) special = true;
    if (is_break(c)) line_breaks = true;
    const bool at_end = next_i >= text.size();
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (at_end) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(c)) {
      if (i == 0) leading_break = true;
      if (at_end) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_blank = is_blankz(c);
    last = c;
    i = next_i;
    cur = next;
  }

  if (leading_space || leading_break || trailing_space || trailing_break) a.plain_allowed = false;
  if (trailing_space) a.literal_allowed = false;
  if (break_space) a.plain_allowed = a.single_quoted_allowed = false;
  if (space_break || special) a.plain_allowed = a.single_quoted_allowed = a.literal_allowed = false;
  if (line_breaks || indicators) a.plain_allowed = false;
  // libyaml ends such a block right after the LS or PS, so the next key (or
  // the closing "---") would share the line; the text must end every line
  // with a line feed.
  if (last == 0x2028 || last == 0x2029) a.literal_allowed = false;
  return a;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit(c) >= 0; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

// [+-]? ( digits ( "." digits* )? | "." digits ) ( [eE] [+-]? digits )?
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Plain text that a YAML reader would take for something other than a string:
// null, a boolean, an integer or a number.
bool reads_as_non_text(std::string_view s) {
  if (s.empty()) return true;
  for (std::string_view word : {"~", "null", "Null", "NULL", "true", "True", "TRUE", "false",
                                "False", "FALSE", ".nan", ".NaN", ".NAN"}) {
    if (s == word) return true;
  }
  std::string_view unsigned_part = s;
  if (s.front() == '+' || s.front() == '-') unsigned_part.remove_prefix(1);
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (unsigned_part == inf) return true;
  }
  if (unsigned_part.size() > 2 && unsigned_part[0] == '0') {
    const std::string_view body = unsigned_part.substr(2);
    if (unsigned_part[1] == 'x' && all_of(body, is_hex)) return true;
    if (unsigned_part[1] == 'o' && all_of(body, is_oct)) return true;
    if (unsigned_part[1] == 'b' && all_of(body, is_bin)) return true;
  }
  // Decimal integers (007 included) are decimal floats too.
  return is_decimal_float(s);
}

Style choose_style(std::string_view text) {
  const Analysis a = analyze(text);
  Style style;
  if (text.find('\n') != std::string_view::npos) {
    style = Style::literal;
  } else if (reads_as_non_text(text)) {
    style = Style::single_quoted;
  } else {
    style = Style::plain;
  }
  if (style == Style::plain && !a.plain_allowed) style = Style::single_quoted;
  if (style == Style::single_quoted && !a.single_quoted_allowed) style = Style::double_quoted;
  if (style == Style::literal && !a.literal_allowed) style = Style::double_quoted;
  return style;
}

// Copies the character at text[i] (U+FFFD for an invalid sequence).
void copy_char(std::string& out, std::string_view text, std::size_t i, const Decoded& d) {
  if (d.valid) {
    out.append(text.substr(i, d.len));
  } else {
    append_utf8(out, kReplacement);
  }
}

void write_single_quoted(std::string& out, std::string_view text, std::size_t indent) {
  out += " '";
  bool breaks = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (is_break(d.cp)) {
      // A line feed is doubled: one alone would fold into a space.
      if (!breaks && d.cp == '\n') out += '\n';
      copy_char(out, text, i, d);
      breaks = true;
    } else {
      if (breaks) out.append(indent, ' ');
      if (d.cp == '\'') out += '\'';
      copy_char(out, text, i, d);
      breaks = false;
    }
    i += d.len;
  }
  if (breaks) out.append(indent, ' ');
  out += '\'';
}

void write_double_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += " \"";
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    const char32_t c = d.cp;
    if (is_printable(c) && !is_break(c) && c != '"' && c != '\\') {
      copy_char(out, text, i, d);
    } else {
      out += '\\';
      switch (c) {
        case 0x00: out += '0'; break;
        case 0x07: out += 'a'; break;
        case 0x08: out += 'b'; break;
        case 0x09: out += 't'; break;
        case 0x0A: out += 'n'; break;
        case 0x0B: out += 'v'; break;
        case 0x0C: out += 'f'; break;
        case 0x0D: out += 'r'; break;
        case 0x1B: out += 'e'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 0x85: out += 'N'; break;
        case 0x2028: out += 'L'; break;
        case 0x2029: out += 'P'; break;
        default: {
          int width;
          if (c <= 0xFF) {
            out += 'x';
            width = 2;
          } else if (c <= 0xFFFF) {
            out += 'u';
            width = 4;
          } else {
            out += 'U';
            width = 8;
          }
          for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        }
      }
    }
    i += d.len;
  }
  out += '"';
}

// Returns whether the block keeps its trailing line breaks ("+"), after which
// a reader needs the document end marker if no other block follows.
bool write_literal(std::string& out, std::string_view text, std::size_t indent) {
  out += " |";
  const char32_t first = decode_utf8(text, 0).cp;
  if (first == ' ' || is_break(first)) out += '2';

  std::size_t last_at = text.size() - 1;
  while (last_at > 0 && (static_cast<unsigned char>(text[last_at]) & 0xC0) == 0x80) --last_at;
  bool keep = false;
  if (!is_break(decode_utf8(text, last_at).cp)) {
    out += '-';
  } else if (last_at == 0) {
    keep = true;
  } else {
    std::size_t before = last_at - 1;
    while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
    keep = is_break(decode_utf8(text, before).cp);
  }
  if (keep) out += '+';
  out += '\n';

  bool breaks = true;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (is_break(d.cp)) {
      copy_char(out, text, i, d);
      breaks = true;
    } else {
      if (breaks) out.append(indent, ' ');
      copy_char(out, text, i, d);
      breaks = false;
    }
    i += d.len;
  }
  if (!breaks) out += '\n';
  return keep;
}

// Appends the frontmatter's lines to out, remembering whether the last
// literal block kept its trailing line breaks.
class FrontmatterWriter {
 public:
  explicit FrontmatterWriter(std::string& out) : out_(out) {}

  // "key: value" and its line feed; indent is the depth of a block value's
  // lines.
  void entry(std::string_view key, std::string_view value, std::size_t indent) {
    out_ += key;
    out_ += ':';
    switch (choose_style(value)) {
      case Style::plain:
        out_ += ' ';
        out_ += value;
        break;
      case Style::single_quoted:
        write_single_quoted(out_, value, indent);
        break;
      case Style::double_quoted:
        write_double_quoted(out_, value);
        break;
      case Style::literal:
        open_ended_ = write_literal(out_, value, indent);
        return;
    }
    out_ += '\n';
  }

  void raw(std::string_view text) { out_ += text; }

  // "..." ends the document when its last literal block kept its trailing
  // line breaks, so that readers do not take what follows as more of them.
  void finish() {
    if (open_ended_) out_ += "...\n";
  }

 private:
  std::string& out_;
  bool open_ended_ = false;
};

}  // namespace

std::vector<PreexecEvent> OscParser::take_events(std::string_view chunk) {
  std::vector<PreexecEvent> events;
  buffer_.append(chunk);
  const std::string_view buf = buffer_;
  // Everything before start has been consumed by complete sequences.
  std::size_t start = 0;
  bool complete_left = true;
  while (buf.size() - start >= kMarker.size()) {
    const std::size_t marker = buf.find(kMarker, std::max(start, scanned_));
    if (marker == std::string_view::npos) {
      // A marker may still begin within its length of the end.
      scanned_ = buf.size() - (kMarker.size() - 1);
      complete_left = false;
      break;
    }
    const std::size_t payload = marker + kMarker.size();
    const std::size_t term = find_terminator(buf, payload);
    if (term == std::string_view::npos) {
      scanned_ = marker;
      complete_left = false;
      break;
    }
    parse_payload(buf.substr(payload, term - payload), events);
    start = term + (buf[term] == kBel ? 1 : 2);
  }
  if (!complete_left && buf.size() - start > kMaxKept) {
    start = buf.size() - kKeptAfterCut;
  }
  if (start > 0) {
    buffer_.erase(0, start);
    scanned_ = scanned_ > start ? scanned_ - start : 0;
  }
  return events;
}

std::string unescape_osc_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t backslash = text.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, backslash - i));
    i = backslash + 1;
    if (i < text.size() && text[i] == '\\') {
      out += '\\';
      ++i;
    } else if (i < text.size() && text[i] == 'x') {
      ++i;
      // The next two characters (not bytes), fewer at the end of the text.
      std::size_t end = i;
      for (int n = 0; n < 2 && end < text.size(); ++n) end += decode_utf8(text, end).len;
      const int value = parse_escape_hex(text.substr(i, end - i));
      if (value >= 0) append_utf8(out, static_cast<char32_t>(value));
      i = end;
    } else {
      out += '\\';
    }
  }
  return out;
}

CommandHistory::CommandHistory() { last_commands.reserve(max_last_commands); }

void CommandHistory::record_preexec(std::string_view new_cwd, std::string_view new_command) {
  if (!current_command.empty()) {
    if (last_commands.size() >= max_last_commands) last_commands.erase(last_commands.begin());
    last_commands.push_back({current_command, cwd});
  }
  cwd = new_cwd;
  current_command = new_command;
}

std::string generate_frontmatter(const CommandHistory& history) {
  std::string out;
  out.reserve(256);
  FrontmatterWriter w(out);
  w.raw("---\n");
  w.entry("cwd", history.cwd, 2);
  w.entry("current_command", history.current_command, 2);
  if (history.last_commands.empty()) {
    w.raw("last_commands: []\n");
  } else {
    w.raw("last_commands:\n");
    for (const CommandInfo& info : history.last_commands) {
      w.entry("- command", info.command, 4);
      w.entry("  cwd", info.cwd, 4);
    }
  }
  w.finish();
  w.raw("---\n");
  return out;
}

}  // namespace morvik
