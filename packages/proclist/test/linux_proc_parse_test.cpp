// The byte-level readers behind the addon's Linux side, on the inputs a real
// process cannot produce on demand: parents of -1, numbers beyond 64 bits,
// data that ends early, duplicated environment entries. What real processes
// can show (odd names, empty names, login-shell names) is covered end to end
// by the Node tests.
#include "linux_proc_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace morvik::proclist {
namespace {

// The limits the parsers saturate at; the cases below expect exactly these values where a number
// overflows instead of wrapping.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// Fields 5 to 13, 16 to 23 and the tail of a stat line, around the values under test.
std::string statLine(std::string_view head, std::string_view ppid, std::string_view utime,
                     std::string_view stime, std::string_view rss) {
  // Builds a full stat line: head supplies the pid and name (fields 1 and 2), " S " is the state
  // (field 3), and the four arguments land in fields 4, 14, 15 and 24, the only ones the parser
  // keeps.
  std::string line(head);
  line += " S ";
  line += ppid;
  line += " 100 100 0 -1 4194560 120 0 0 0 ";  // fields 5 to 13
  line += utime;
  line += ' ';
  line += stime;
  line += " 0 0 20 0 1 0 4242 8192000 ";  // fields 16 to 23
  line += rss;
  // Fields past 24, starting with a value at the 64-bit limit; the parser stops after field 24 and
  // never reads them.
  line += " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  return line;
}

// One parse case: the expected numbers and name matter only when ok is true, so failing cases give
// just name, data and false.
struct StatCase {
  std::string name;
  std::string data;
  bool ok;
  int32_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t rss = 0;
  std::string comm = {};
};

TEST(ParseProcStat, Cases) {
  const StatCase cases[] = {
      {"ordinary line", statLine("42 (bash)", "7", "250", "50", "1234"), true, 7, 250, 50, 1234,
       "bash"},
      {"name holding ') ('", statLine("42 (a) (b)", "7", "1", "2", "3"), true, 7, 1, 2, 3, "a) (b"},
      {"name of only parentheses", statLine("42 ())", "7", "1", "2", "3"), true, 7, 1, 2, 3, ")"},
      {"leading white space", statLine(" \t\n42 (x)", "7", "1", "2", "3"), true, 7, 1, 2, 3, "x"},
      {"empty name", statLine("42 ()", "7", "1", "2", "3"), false},
      {"ends right after ')'", "42 (x)", true, 0, 0, 0, 0, "x"},
      {"ends after the state", "42 (x) S", true, 0, 0, 0, 0, "x"},
      {"ends after the parent", "42 (x) S 9", true, 9, 0, 0, 0, "x"},
      {"white space only after ')'", "42 (x) \n", false},
      {"white space only after a field", "42 (x) S 9 ", false},
      {"parent -1", statLine("42 (x)", "-1", "1", "2", "3"), true, 0, 1, 2, 3, "x"},
      {"parent 0", statLine("42 (x)", "0", "1", "2", "3"), true, 0, 1, 2, 3, "x"},
      // Saturates at the 64-bit limit, then at the largest 32-bit pid.
      {"parent beyond 64 bits", statLine("42 (x)", "99999999999999999999", "1", "2", "3"), true,
       kI32Max, 1, 2, 3, "x"},
      // 2^32 + 1 must not wrap onto pid 1.
      {"parent beyond 32 bits", statLine("42 (x)", "4294967297", "1", "2", "3"), true, kI32Max, 1,
       2, 3, "x"},
      {"utime beyond 64 bits", statLine("42 (x)", "7", "18446744073709551616", "2", "3"), true, 7,
       kU64Max, 2, 3, "x"},
      {"stime at the 64-bit limit", statLine("42 (x)", "7", "1", "18446744073709551615", "3"), true,
       7, 1, kU64Max, 3, "x"},
      {"negative rss", statLine("42 (x)", "7", "1", "2", "-5"), true, 7, 1, 2, -5, "x"},
      {"rss beyond 64 bits", statLine("42 (x)", "7", "1", "2", "99999999999999999999"), true, 7, 1,
       2, kI64Max, "x"},
      {"rss below 64 bits", statLine("42 (x)", "7", "1", "2", "-99999999999999999999"), true, 7, 1,
       2, kI64Min, "x"},
      {"negative utime", statLine("42 (x)", "7", "-1", "2", "3"), false},
      {"missing rss", statLine("42 (x)", "7", "1", "2", "x"), false},
      {"letter in a dropped field", "42 (x) S 7 100 y", false},
      {"letter for the parent", "42 (x) S ? 100", false},
      {"no pid", statLine("(x)", "7", "1", "2", "3"), false},
      {"pid not a number", statLine("x (x)", "7", "1", "2", "3"), false},
      {"no '('", "42 x) S 7", false},
      {"no ')' after '('", "42 (x S 7", false},
      {"ends at '('", "42 (", false},
      {"white space only", " \n ", false},
      {"empty", "", false},
  };
  // SCOPED_TRACE tags any failure with the case name; an ASSERT failure ends the whole test, not
  // just the case.
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxProcSnapshot snapshot;
    ASSERT_EQ(parseProcStat(42, c.data, snapshot), c.ok);
    if (!c.ok) {
      // The snapshot starts with pid 0 and an empty name, so finding those still there shows a
      // failed parse left it unwritten.
      EXPECT_EQ(snapshot.pid, 0);  // a failed parse writes nothing
      EXPECT_EQ(snapshot.comm, "");
      continue;
    }
    EXPECT_EQ(snapshot.pid, 42);
    EXPECT_EQ(snapshot.ppid, c.ppid);
    EXPECT_EQ(snapshot.utime, c.utime);
    EXPECT_EQ(snapshot.stime, c.stime);
    EXPECT_EQ(snapshot.rss, c.rss);
    EXPECT_EQ(snapshot.comm, c.comm);
  }
}

// The view stops after "12" of the parent; a search for the last ")" that went past the view would
// take the name "x) S 12345", and a digit read that went past it would take the parent 12345.
TEST(ParseProcStat, NeverReadsBeyondTheData) {
  // The bytes after the view are digits; a reader that looked past the end
  // would take them into the parent or the name.
  const std::string bytes = "42 (x) S 12345)";
  LinuxProcSnapshot snapshot;
  // The view ends right after field 4, which is a success with the parent set and every later
  // number 0.
  ASSERT_TRUE(parseProcStat(42, std::string_view(bytes).substr(0, 11), snapshot));
  EXPECT_EQ(snapshot.ppid, 12);
  EXPECT_EQ(snapshot.comm, "x");
}

// Cases for the reader used on field 24: it skips white space first, then needs digits, and
// reports where it left the position.
TEST(ParseSignedLongLong, Cases) {
  struct Case {
    std::string name;
    std::string data;
    bool ok;
    int64_t value;
    // On failure this is just past the skipped white space, since a sign without digits is not
    // consumed (" -" leaves it at 1).
    size_t endOffset;  // where the read position is left
  };
  const Case cases[] = {
      {"number after white space", "  -12x", true, -12, 5},
      {"plus sign", "+7", true, 7, 2},
      {"saturates high", "9223372036854775808", true, kI64Max, 19},
      {"saturates low", "-9223372036854775809", true, kI64Min, 20},
      {"white space only", " \t ", false, 0, 3},
      {"no digits", "  abc", false, 0, 2},
      {"sign without digits", " -", false, 0, 1},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* pos = c.data.data();
    int64_t value = 0;
    // The value starts at 0 and is written only on success, so failing cases expect 0.
    ASSERT_EQ(parseSignedLongLong(pos, c.data.data() + c.data.size(), value), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<size_t>(pos - c.data.data()), c.endOffset);
  }
}

// Elements are NUL-separated; an empty first element, as in "\0after empty\0", yields "" and makes
// the Linux side fall back to the kernel's name, while a login shell keeps its leading "-".
TEST(FirstCmdlineElement, Cases) {
  using namespace std::string_view_literals;
  EXPECT_EQ(firstCmdlineElement("/usr/bin/make\0all\0"sv), "/usr/bin/make");
  EXPECT_EQ(firstCmdlineElement("-zsh\0"sv), "-zsh");
  EXPECT_EQ(firstCmdlineElement("no terminator"sv), "no terminator");
  EXPECT_EQ(firstCmdlineElement("\0after empty\0"sv), "");
  EXPECT_EQ(firstCmdlineElement(""sv), "");
}

// Cases for the environment search: the first non-empty value wins, the walk stops at an empty
// entry, the name must match up to and including "=", and the value's bytes are returned as they
// are, further "=" included.
TEST(FindExtensionId, Cases) {
  using namespace std::string_view_literals;
  struct Case {
    std::string name;
    std::string_view environment;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", "A=1\0MORVIK_SPAWNED_BY_EXTENSION_ID=ext.one\0B=2\0"sv, "ext.one"},
      {"empty value passed over",
       "MORVIK_SPAWNED_BY_EXTENSION_ID=\0MORVIK_SPAWNED_BY_EXTENSION_ID=x.y\0"sv, "x.y"},
      {"first of two values",
       "MORVIK_SPAWNED_BY_EXTENSION_ID=a\0MORVIK_SPAWNED_BY_EXTENSION_ID=b\0"sv, "a"},
      {"behind an empty entry", "A=1\0\0MORVIK_SPAWNED_BY_EXTENSION_ID=x.y\0"sv, ""},
      {"last entry without NUL", "A=1\0MORVIK_SPAWNED_BY_EXTENSION_ID=tail"sv, "tail"},
      {"longer variable name", "MORVIK_SPAWNED_BY_EXTENSION_IDS=x\0"sv, ""},
      {"name without '='", "MORVIK_SPAWNED_BY_EXTENSION_ID\0"sv, ""},
      {"raw bytes kept", "MORVIK_SPAWNED_BY_EXTENSION_ID=\xff=\x01\0"sv, "\xff=\x01"},
      {"absent", "A=1\0B=2\0"sv, ""},
      {"empty", ""sv, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findExtensionId(c.environment), c.expected);
  }
}

// Milliseconds are (utime + stime) * 1000 / ticksPerSecond, rounded down: 250 + 50 = 300 ticks at
// 100 per second gives 3000, and 1 tick at 3 per second gives 1000 / 3 = 333.
TEST(CpuTimeMsFromTicks, Cases) {
  struct Case {
    std::string name;
    uint64_t utime;
    uint64_t stime;
    int64_t ticksPerSecond;
    uint64_t expected;
  };
  // 18446744073709551 is the largest sum whose product with 1000 fits in 64 bits; one tick more
  // must saturate rather than wrap.
  const Case cases[] = {
      {"user plus kernel", 250, 50, 100, 3000},
      {"seven ticks", 7, 0, 100, 70},
      {"rounded down", 1, 0, 3, 333},
      {"largest that fits times 1000", 18446744073709551, 0, 1000, 18446744073709551},
      {"one more saturates", 18446744073709552, 0, 1000, kU64Max},
      // The sum itself overflowing must not wrap to a small number.
      {"sum beyond 64 bits saturates", kU64Max, 5, 100, kU64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpuTimeMsFromTicks(c.utime, c.stime, c.ticksPerSecond), c.expected);
  }
}

// Bytes are rss times pageSize, shifted right by 20: 25600 pages of 4096 bytes is 104857600 bytes,
// exactly 100 MiB, while 255 pages is 1044480 bytes, under one MiB, so 0.
TEST(MemoryMiBFromPages, Cases) {
  struct Case {
    std::string name;
    int64_t rss;
    int64_t pageSize;
    uint64_t expected;
  };
  const Case cases[] = {
      {"100 MiB", 25600, 4096, 100},
      {"rounded down", 255, 4096, 0},
      {"negative rss", -1, 4096, 0},
      {"largest rss", kI64Max, 4096, static_cast<uint64_t>(kI64Max) >> 8},
      {"product beyond 64 bits saturates", kI64Max, kI64Max, kU64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memoryMiBFromPages(c.rss, c.pageSize), c.expected);
  }
}

}  // namespace
}  // namespace morvik::proclist
