// OSC 9998 parser, escape decoding, command history and frontmatter.
// libyaml serves as the oracle: its emitter for the exact bytes of values up
// to U+FFFF, its parser for reading every generated frontmatter back.
#include "shell_integration.h"
#include "support/frontmatter_scalars.h"

#include <gtest/gtest.h>
#include <yaml.h>

#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace morvik {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;  // (cwd, command)

// Flattens each PreexecEvent to its (cwd, command) pair so results compare directly with
// brace-initialized Events; no other field of the event is compared.
Events as_pairs(const std::vector<PreexecEvent>& events) {
  Events out;
  for (const auto& e : events) out.emplace_back(e.cwd, e.command);
  return out;
}

// Events taken from each chunk, in order, tagged with the chunk's index.
std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> feed(
    OscParser& parser, const std::vector<std::string>& chunks) {
  // The same parser takes every chunk, so bytes it buffers carry into the next call. The index
  // records which chunk completed a sequence: in "split before the bel" the event is tagged 1,
  // because it only appears once the BEL arrives.
  std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    for (auto& e : as_pairs(parser.take_events(chunks[i]))) out.emplace_back(i, std::move(e));
  }
  return out;
}

// A complete sequence: the marker, the word "preexec", then cwd and command separated by ';',
// ended by BEL.
const std::string kLs = "\x1b]9998;preexec;/home/ana;ls -la\x07";

TEST(OscParser, Cases) {
  // These sizes sit around the buffer limit. The cases below show that 8192 bytes without a marker
  // are kept whole, while a buffer over 8192 bytes is cut to its last 4096.
  const std::string out9000(9000, 'o');
  const std::string out8192(8192, 'o');
  const std::string marker = "\x1b]9998;";
  // A marker with 9000 payload bytes and no terminator, used to check that a pending sequence is
  // cut too.
  const std::string unterminated = marker + std::string(9000, 'p');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> events;
    // What parser.buffer() holds after the last chunk: the bytes after the last handled sequence,
    // which may be a partial sequence or plain output, within the size limit.
    std::string buffer_after;
  };
  const std::pair<std::string, std::string> ls{"/home/ana", "ls -la"};
  // Traced for "8193 bytes in two chunks": the first chunk leaves 8192 bytes buffered. The "p"
  // makes 8193, one over the limit, so only the last 4096 bytes of the concatenation remain.
  const Case cases[] = {
      {"bel terminated", {kLs}, {{0, ls}}, ""},
      {"esc backslash terminated",
       {"\x1b]9998;preexec;/home/ana;ls -la\x1b\\"},
       {{0, ls}},
       ""},
      {"split inside the marker", {"\x1b]99", "98;preexec;/home/ana;ls -la\x07"}, {{1, ls}}, ""},
      {"split before the bel", {"\x1b]9998;preexec;/home/ana;ls -la", "\x07"}, {{1, ls}}, ""},
      // An ESC that is the last byte may still become ESC backslash.
      {"split inside esc backslash",
       {"\x1b]9998;preexec;/home/ana;ls -la\x1b", "\\tail"},
       {{1, ls}},
       "tail"},
      {"output around the sequence", {"before" + kLs + "after"}, {{0, ls}}, "after"},
      {"two sequences in one chunk",
       {kLs + "x\x1b]9998;preexec;/tmp;make\x1b\\"},
       {{0, ls}, {0, {"/tmp", "make"}}},
       ""},
      {"unknown payload", {"\x1b]9998;precmd;0\x07"}, {}, ""},
      {"too few fields", {"\x1b]9998;preexec;/tmp\x07"}, {}, ""},
      {"empty payload", {"\x1b]9998;\x07rest"}, {}, "rest"},
      {"extra fields ignored", {"\x1b]9998;preexec;/a;b;c\x07"}, {{0, {"/a", "b"}}}, ""},
      {"empty fields", {"\x1b]9998;preexec;;\x07"}, {{0, {"", ""}}}, ""},
      {"esc inside the payload",
       {"\x1b]9998;preexec;/a;b\x1b[0mc\x07"},
       {{0, {"/a", "b\x1b[0mc"}}},
       ""},
      {"escaped fields",
       {"\x1b]9998;preexec;/x\\x3by;echo \\x07\\\\\x07"},
       {{0, {"/x;y", "echo \x07\\"}}},
       ""},
      // Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart.
      {"invalid utf-8",
       {"\x1b]9998;preexec;/\xff;a\xe2\x82z\x07"},
       {{0, {"/\xef\xbf\xbd", "a\xef\xbf\xbdz"}}},
       ""},
      {"other osc untouched", {"\x1b]0;title\x07"}, {}, "\x1b]0;title\x07"},
      {"9000 bytes without marker", {out9000}, {}, out9000.substr(9000 - 4096)},
      {"8192 bytes without marker", {out8192}, {}, out8192},
      {"8193 bytes in two chunks", {out8192, "p"}, {}, (out8192 + "p").substr(8193 - 4096)},
      // The cut drops the marker, so the later BEL is plain output.
      {"marker then 9000 bytes unterminated",
       {unterminated, "\x07"},
       {},
       std::string(4096, 'p') + "\x07"},
      {"marker within the kept tail",
       {std::string(8000, 'o'), marker + "preexec;/a;" + std::string(1000, 'b'), "\x07"},
       {{2, {"/a", std::string(1000, 'b')}}},
       ""},
      {"short tail kept", {"\x1b]99"}, {}, "\x1b]99"},
  };
  // A fresh parser per case keeps buffered bytes from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OscParser parser;
    // Compared as vectors, so each event's order and chunk index must both match.
    EXPECT_EQ(feed(parser, c.chunks), c.events);
    EXPECT_EQ(parser.buffer(), c.buffer_after);
  }
}

// Every way of cutting a stream in two, and in byte-sized chunks, yields the
// events of the whole stream.
TEST(OscParser, EverySplitYieldsTheSameEvents) {
  // The stream mixes plain output, a CSI sequence, both terminators and a precmd payload that
  // yields no event, so some cut falls inside each kind of construct.
  const std::string stream = "$ " + kLs + "out\x1b[1mput\x1b]9998;preexec;/t;make\x1b\\" +
                             "\x1b]9998;precmd;0\x07" + "\x1b]9998;preexec;/u;x\x07";
  const Events expected = {{"/home/ana", "ls -la"}, {"/t", "make"}, {"/u", "x"}};
  // The cut runs up to and including stream.size(), so an empty first half and an empty second
  // half are both tried.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    OscParser parser;
    Events got = as_pairs(parser.take_events(stream.substr(0, cut)));
    for (auto& e : as_pairs(parser.take_events(stream.substr(cut)))) got.push_back(e);
    EXPECT_EQ(got, expected);
    // The stream ends right after a BEL, so nothing may stay buffered for any cut.
    EXPECT_EQ(parser.buffer(), "");
  }
  OscParser parser;
  Events got;
  // One byte per call is the hardest carry-over: the marker, each field and ESC backslash are all
  // spread over many calls.
  for (char c : stream) {
    for (auto& e : as_pairs(parser.take_events(std::string(1, c)))) got.push_back(e);
  }
  EXPECT_EQ(got, expected);
}

// The cases pin these rules. A double backslash gives one backslash, and any other backslash is
// kept as it is. "\x" consumes the next two characters whether or not they are hex: "\xZZy" gives
// "y" and "\x++1" gives "1". A leading '+' is accepted, so "\x+f" is 0x0F, while "-1" is rejected.
// The value is a code point written as UTF-8, so "\xff" yields two bytes.
TEST(UnescapeOscValue, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\\\\b", "a\\b"},
      {"\\x3b", ";"},
      {"\\x07", "\x07"},
      {"\\x41bc", "Abc"},
      {"\\x4", "\x04"},
      {"\\xZZ", ""},
      {"\\xZZy", "y"},
      {"\\n", "\\n"},
      {"\\xc3\\xa9", "\xc3\x83\xc2\xa9"},  // U+00C3 U+00A9, not the bytes C3 A9
      {"\\", "\\"},
      {"a\\", "a\\"},
      {"\\\\\\\\x41", "\\\\x41"},
      {"\\\\x41", "\\x41"},
      {"\\x", ""},
      {"\\x+f", "\x0f"},
      {"\\x+", ""},
      {"\\x++1", "1"},
      {"\\x-1", ""},
      {"\\x00", std::string(1, '\0')},
      {"\\xff", "\xc3\xbf"},
      {"\\xFf", "\xc3\xbf"},
      // "\x" takes two characters, not two bytes: the "é" is dropped whole.
      {"\\x4\xc3\xa9z", "z"},
      {"\\\\\\x41", "\\A"},
      {"\\\\\\", "\\\\"},
      {"\\a\\x41", "\\aA"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Each input is traced so a failing case shows which escape broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape_osc_value(c.in), c.out);
  }
}

// Replays the events through record_preexec in order, as the parser would deliver them.
CommandHistory history_of(const Events& events) {
  CommandHistory h;
  for (const auto& [cwd, command] : events) h.record_preexec(cwd, command);
  return h;
}

// After seven commands, c7 is current and the list holds c2 to c6. Each new command pushes the
// previous current one, and once five are kept the oldest (c1) is dropped.
TEST(CommandHistory, KeepsFiveEarlierCommandsOldestFirst) {
  CommandHistory h;
  EXPECT_GE(h.last_commands.capacity(), 5u);
  for (int i = 1; i <= 7; ++i) h.record_preexec("/d" + std::to_string(i), "c" + std::to_string(i));
  EXPECT_EQ(h.cwd, "/d7");
  EXPECT_EQ(h.current_command, "c7");
  ASSERT_EQ(h.last_commands.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(h.last_commands[i].command, "c" + std::to_string(i + 2));
    EXPECT_EQ(h.last_commands[i].cwd, "/d" + std::to_string(i + 2));
  }
}

// The empty command at /b is never pushed when "two" arrives. "one" was pushed when the empty
// command came. cwd always follows the latest event, even when it is empty.
TEST(CommandHistory, EmptyCommandIsNotPushed) {
  const CommandHistory h = history_of({{"/a", "one"}, {"/b", ""}, {"", "two"}});
  EXPECT_EQ(h.cwd, "");
  EXPECT_EQ(h.current_command, "two");
  ASSERT_EQ(h.last_commands.size(), 1u);
  EXPECT_EQ(h.last_commands[0].command, "one");
  EXPECT_EQ(h.last_commands[0].cwd, "/a");
}

// Frontmatter of a history whose current command is the given value (cwd /w).
std::string for_command(const std::string& command) {
  // With a single event the history has no earlier commands, so last_commands is written as [].
  return generate_frontmatter(history_of({{"/w", command}}));
}

TEST(Frontmatter, Cases) {
  // Each case's written form is framed by this fixed head and tail, because only current_command
  // varies.
  const std::string head = "---\ncwd: /w\ncurrent_command: ";
  const std::string tail = "\nlast_commands: []\n---\n";
  struct Case {
    std::string value;
    std::string written;  // what follows "current_command: "
  };
  // Core-schema null, bool, int and float words are single-quoted so they read back as strings.
  // Words such as yes, no or inf without a dot stay plain. Indicators, " #" and edge blanks force
  // single quotes, and control or special characters force double quotes. Values with line feeds
  // become literal blocks with chomping and indentation indicators.
  const Case cases[] = {
      {"ls -la", "ls -la"},
      {"", "''"},
      {"true", "'true'"},
      {"FALSE", "'FALSE'"},
      {"~", "'~'"},
      {"Null", "'Null'"},
      {"007", "'007'"},
      {"-42", "'-42'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"+0b101", "'+0b101'"},
      {"1.5", "'1.5'"},
      {"-2e3", "'-2e3'"},
      {".5", "'.5'"},
      {"1.", "'1.'"},
      {"1e999", "'1e999'"},
      {"-.inf", "'-.inf'"},
      {".NaN", "'.NaN'"},
      {"inf", "inf"},
      {"nan", "nan"},
      {"infinity", "infinity"},
      {"yes", "yes"},
      {"no", "no"},
      {"0x", "0x"},
      {"1.2.3", "1.2.3"},
      {"echo it's", "echo it's"},
      {"ls # list", "'ls # list'"},
      {"ls #list", "'ls #list'"},
      {"ls#x", "ls#x"},
      {"- x", "'- x'"},
      {"-x", "-x"},
      {"-", "'-'"},
      {"? x", "'? x'"},
      {": x", "': x'"},
      {":x", ":x"},
      {"a: b", "'a: b'"},
      {"a:b", "a:b"},
      {"ends:", "'ends:'"},
      {"#", "'#'"},
      {"'q'", "'''q'''"},
      {"\"q\"", "'\"q\"'"},
      {"[a]", "'[a]'"},
      {"a [b] {c}, d?", "a [b] {c}, d?"},
      {"@x", "'@x'"},
      {"`x`", "'`x`'"},
      {"--- x", "'--- x'"},
      {"...", "'...'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a\tb", "\"a\\tb\""},
      {"a\rb", "\"a\\rb\""},
      {"it's\t", "\"it's\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x07\x08\x0b\x0c\x1b\x7f", "\"\\x01\\a\\b\\v\\f\\e\\x7F\""},
      {"q\"\\\t", "\"q\\\"\\\\\\t\""},
      {"n\xc2\x85", "\"n\\N\""},
      {"b\xef\xbb\xbf", "\"b\\uFEFF\""},
      {"\xef\xbf\xbe\t", "\"\\uFFFE\\t\""},
      {"\xc2\x9f\t", "\"\\x9F\\t\""},
      {"a\xe2\x80\xa8", "'a\xe2\x80\xa8  '"},
      {"a\xe2\x80\xa8z", "'a\xe2\x80\xa8  z'"},
      {"a \xe2\x80\xa9z", "\"a \\Pz\""},
      {"/home/zo\xc3\xab", "/home/zo\xc3\xab"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      // Characters above U+FFFF are printable and written unchanged.
      {"echo \xf0\x9f\x98\x80", "echo \xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98\x80: x", "'\xf0\x9f\x98\x80: x'"},
      {"\xf0\x9f\x98\x80\t", "\"\xf0\x9f\x98\x80\\t\""},
      {"\xf0\x90\x80\x80\n\xf4\x8f\xbf\xbf", "|-\n  \xf0\x90\x80\x80\n  \xf4\x8f\xbf\xbf"},
      {"echo a\necho b", "|-\n  echo a\n  echo b"},
      {"a\n", "|\n  a"},
      {"a\n\n", "|+\n  a\n\n...\n"},
      {"\n", "|2+\n\n...\n"},
      {"\nx", "|2-\n\n  x"},
      {" a\nb", "|2-\n   a\n  b"},
      {"a\n\nb", "|-\n  a\n\n  b"},
      {"a \nb", "\"a \\nb\""},
      {"a\n b", "|-\n  a\n   b"},
      {"a\nb ", "\"a\\nb \""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"it's\na: b", "|-\n  it's\n  a: b"},
      // libyaml would end this block right after the LS and glue the next key
      // to it; every line must end with a line feed, so it is double-quoted.
      {"a\nb\xe2\x80\xa8", "\"a\\nb\\L\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A written form ending in "...\n" marks that the document needs an end marker. Since
    // last_commands follows current_command, the marker is moved after "last_commands: []". For
    // "\n" that gives head, "|2+\n\n", then "last_commands: []\n...\n---\n".
    const std::string expected = c.written.ends_with("...\n")
                                     ? head + c.written.substr(0, c.written.size() - 4) +
                                           "last_commands: []\n...\n---\n"
                                     : head + c.written + tail;
    EXPECT_EQ(for_command(c.value), expected);
  }
}

TEST(Frontmatter, Layout) {
  // An empty history writes both strings as '' and the list as [].
  EXPECT_EQ(generate_frontmatter(CommandHistory{}),
            "---\ncwd: ''\ncurrent_command: ''\nlast_commands: []\n---\n");
  // Earlier commands become block sequence entries, with command before cwd.
  EXPECT_EQ(generate_frontmatter(
                history_of({{"/home/ana", "ls -la"}, {"/home/ana", "cd project"}})),
            "---\ncwd: /home/ana\ncurrent_command: cd project\nlast_commands:\n"
            "- command: ls -la\n  cwd: /home/ana\n---\n");
  // Traced: "c" at "/" is current; "a\nb" at "" and "true" at "x\n\n" are kept. Nested blocks are
  // indented four spaces. The last entry's cwd is a keep-chomped block, so "..." precedes the
  // closing "---".
  EXPECT_EQ(generate_frontmatter(history_of({{"", "a\nb"}, {"x\n\n", "true"}, {"/", "c"}})),
            "---\ncwd: /\ncurrent_command: c\nlast_commands:\n"
            "- command: |-\n    a\n    b\n  cwd: ''\n"
            "- command: 'true'\n  cwd: |+\n    x\n\n...\n---\n");
  // Only a last literal block with "+" ends the document with "...".
  EXPECT_EQ(generate_frontmatter(history_of({{"a\n\n", "b\n"}})),
            "---\ncwd: |+\n  a\n\ncurrent_command: |\n  b\nlast_commands: []\n---\n");
}

// ---- libyaml as oracle ----

int append_output(void* data, unsigned char* buffer, size_t size) {
  // libyaml write handler: appends each output chunk to the std::string passed as data. Returning
  // 1 reports success, so emitting goes on.
  static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
  return 1;
}

// The value classes of the frontmatter, written independently of the code
// under test.
yaml_scalar_style_t requested_style(const std::string& v) {
  // Matches plain scalars that a core-schema reader would take as null, bool, int or float, e.g.
  // "007", ".5", "1e999" or "-.inf". Such values must be quoted to stay strings.
  static const std::regex non_text(
      "~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?(0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+)"
      "|[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  // A value with a line feed is requested as a literal block. The emitter can still choose another
  // style: "a \nb" comes out double-quoted in Cases.
  if (v.find('\n') != std::string::npos) {
    // Our one deliberate difference for text up to U+FFFF (see Cases).
    if (v.ends_with("\xe2\x80\xa8") || v.ends_with("\xe2\x80\xa9")) {
      return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    }
    return YAML_LITERAL_SCALAR_STYLE;
  }
  // Everything else is requested plain, leaving the emitter to move to a quoted style for
  // indicators, blanks and special characters.
  if (v.empty() || std::regex_match(v, non_text)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return YAML_PLAIN_SCALAR_STYLE;
}

class Emitter {
 public:
  // Unicode output writes printable non-ASCII characters raw instead of escaping them. A width of
  // -1 turns off folding, so long values stay on one line.
  Emitter() {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, append_output, &out_);
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }

  // Emits the events the frontmatter layout implies: a block mapping of cwd, current_command and a
  // block sequence of command/cwd mappings. out_ only grows, so each Emitter serves one history.
  std::string frontmatter(const CommandHistory& h) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    // With an implicit start, libyaml writes no "---"; the delimiters are added on return. With
    // the implicit end, "..." is written only when the document is left open-ended, as after a
    // keep-chomped block.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    emit(ev);
    pair("cwd", h.cwd);
    pair("current_command", h.current_command);
    key("last_commands");
    yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    emit(ev);
    for (const auto& info : h.last_commands) {
      yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      emit(ev);
      pair("command", info.command);
      pair("cwd", info.cwd);
      yaml_mapping_end_event_initialize(&ev);
      emit(ev);
    }
    yaml_sequence_end_event_initialize(&ev);
    emit(ev);
    yaml_mapping_end_event_initialize(&ev);
    emit(ev);
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    return "---\n" + out_ + "---\n";
  }

 private:
  // On failure the message carries libyaml's problem text. ASSERT_TRUE returns only from emit, not
  // from the test.
  void emit(yaml_event_t& ev) { ASSERT_TRUE(yaml_emitter_emit(&e_, &ev)) << e_.problem; }
  void scalar(const std::string& v, yaml_scalar_style_t style) {
    yaml_event_t ev;
    // No tag, and both implicit flags set, so the scalar is untagged in any style. The length is
    // passed explicitly so embedded NUL bytes count.
    yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(v.data())),
                                 static_cast<int>(v.size()), 1, 1, style);
    emit(ev);
  }
  // Keys are fixed words that never need quoting.
  void key(const std::string& k) { scalar(k, YAML_PLAIN_SCALAR_STYLE); }
  void pair(const std::string& k, const std::string& v) {
    key(k);
    scalar(v, requested_style(v));
  }

  yaml_emitter_t e_;
  std::string out_;
};

// Every scalar of the frontmatter, in order; an empty list with a failure
// when it does not read back.
std::vector<std::string> parse_scalars(const std::string& frontmatter) {
  // A frontmatter that fails to read back adds a non-fatal failure and yields no scalars for the
  // caller to compare.
  auto scalars = testing::frontmatter_scalars(frontmatter);
  if (!scalars) {
    ADD_FAILURE() << "does not parse";
    return {};
  }
  return *std::move(scalars);
}

using testing::expected_scalars;

// Values built from pieces that exercise every style decision: indicators,
// blanks at either end, line breaks of every kind, special characters,
// non-ASCII text and, when wide is set, characters above U+FFFF.
class ValueGenerator {
 public:
  // Fixed seeds make every run produce the same values.
  ValueGenerator(unsigned seed, bool wide) : rng_(seed), wide_(wide) {}

  std::string value() {
    static const std::vector<std::string> whole = {
        "", "true", "Null", "~", "007", "-1.5e3", ".inf", "0x1F", "1.", "yes", "---", "...",
        "-", "?", ":", "#"};
    // One value in six is a whole special word, so it is tested alone and not only inside longer
    // text. Otherwise one to eight pieces are joined.
    if (pick(6) == 0) return whole[pick(whole.size())];
    std::string v;
    const std::size_t n = 1 + pick(8);
    for (std::size_t i = 0; i < n; ++i) v += piece();
    return v;
  }

 private:
  std::string piece() {
    // Repeated entries such as " " and "\n" make those pieces more likely.
    static const std::vector<std::string> pieces = {
        "a", "ls", "-la", "/home/ana", "0", "42", ".", " ", " ", "  ", "\n", "\n", "\n\n",
        "\t", "\r", "\r\n", ":", ": ", " #", "#", "-", "- ", "?", "'", "\"", "\\", ",", "[",
        "]", "{", "}", "&", "*", "!", "|", ">", "%", "@", "`", "\x01", "\x1b", "\x7f",
        std::string(1, '\0'),
        "\xc2\x85",          // NEL
        "\xc2\xa0",          // no-break space
        "\xc3\xab",          // e with diaeresis
        "\xe2\x80\xa8",      // LS
        "\xe2\x80\xa9",      // PS
        "\xef\xbb\xbf",      // BOM
        "\xef\xbf\xbd",      // U+FFFD
        "\xef\xbf\xbe",      // U+FFFE
        "\xed\x9f\xbf",      // U+D7FF
        "\xee\x80\x80",      // U+E000
        "\xe6\x97\xa5",      // CJK
        "\xc2\x9f",          // U+009F
    };
    static const std::vector<std::string> wide = {"\xf0\x9f\x98\x80", "\xf0\x90\x80\x80",
                                                  "\xf4\x8f\xbf\xbf"};
    // With wide set, one piece in eight is a character above U+FFFF. The libyaml comparison leaves
    // wide off, since the emitter is the oracle only up to U+FFFF.
    if (wide_ && pick(8) == 0) return wide[pick(wide.size())];
    return pieces[pick(pieces.size())];
  }
  // Uniform over 0 to n-1; n must be nonzero, which holds for every table here.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::mt19937 rng_;
  bool wide_;
};

CommandHistory generated_history(ValueGenerator& gen, std::mt19937& rng) {
  CommandHistory h;
  // Zero to eight events, from an empty history to ones where the five-entry limit drops commands.
  // The count draws from its own generator, separate from the values.
  const int events = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < events; ++i) h.record_preexec(gen.value(), gen.value());
  return h;
}

TEST(Frontmatter, MatchesLibyamlUpToUFFFF) {
  ValueGenerator gen(1, false);
  std::mt19937 rng(2);
  for (int i = 0; i < 1000; ++i) {
    const CommandHistory h = generated_history(gen, rng);
    // The expected scalars are printed so a failing history can be read.
    SCOPED_TRACE(::testing::PrintToString(expected_scalars(h)));
    // A fresh Emitter each time, because its output only accumulates.
    EXPECT_EQ(generate_frontmatter(h), Emitter().frontmatter(h));
  }
}

// Histories here include characters above U+FFFF, where the emitter is no oracle, so only reading
// back unchanged is checked.
TEST(Frontmatter, ReadsBackUnchanged) {
  ValueGenerator gen(3, true);
  std::mt19937 rng(4);
  for (int i = 0; i < 500; ++i) {
    const CommandHistory h = generated_history(gen, rng);
    const std::string fm = generate_frontmatter(h);
    SCOPED_TRACE(fm);
    EXPECT_EQ(parse_scalars(fm), expected_scalars(h));
  }
}

}  // namespace
}  // namespace morvik
