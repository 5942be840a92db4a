// Pure readers of the bytes that Linux's /proc/<pid>/stat, cmdline and environ
// hand out, plus the unit conversions of what they hold. No I/O here: the
// Linux platform file does the reading and owns the buffer sizes. Everything
// is file-local (an unnamed namespace) to each file that includes it, so the
// addon exports none of it; the parser tests include it the same way.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace morvik::proclist {
namespace {

// What one successful read of /proc/<pid>/stat yields.
struct LinuxProcSnapshot {
  int32_t pid = 0;     // the pid asked for
  int32_t ppid = 0;    // field 4, 0 when the file gives 0 or less
  uint64_t utime = 0;  // field 14, clock ticks in user mode
  uint64_t stime = 0;  // field 15, clock ticks in kernel mode
  int64_t rss = 0;     // field 24, resident pages
  std::string comm;    // field 2, between the first "(" and the last ")"
};

// The C locale's white space: space, \t, \n, \v, \f, \r.
inline bool isProcSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A signed decimal integer at pos, bounded by end; an out-of-range value
// saturates at the 64-bit limits. False (pos untouched) without digits.
inline bool readSignedDecimal(const char*& pos, const char* end, int64_t& result) {
  const char* p = pos;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || !isDigit(*p)) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (; p < end && isDigit(*p); ++p) {
    int digit = *p - '0';
    if (negative) {
      value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
    } else {
      value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
  }
  pos = p;
  result = value;
  return true;
}

// An unsigned decimal integer at pos, bounded by end; an out-of-range value
// becomes all bits set. A sign other than "+" is not part of such a number.
inline bool readUnsignedDecimal(const char*& pos, const char* end, uint64_t& result) {
  const char* p = pos;
  if (p < end && *p == '+') ++p;
  if (p == end || !isDigit(*p)) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (; p < end && isDigit(*p); ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  pos = p;
  result = value;
  return true;
}

// Skips white space, then reads a signed decimal integer and moves pos past
// it. False at the end of the data or without digits (pos then stays past the
// white space).
inline bool parseSignedLongLong(const char*& pos, const char* end, int64_t& result) {
  while (pos < end && isProcSpace(*pos)) ++pos;
  if (pos >= end) return false;
  return readSignedDecimal(pos, end, result);
}

// Parses the n bytes of a stat file of pid into snapshot, which is written
// only on success. Field numbers follow the proc(5) numbering. The name may
// hold spaces and parentheses, so the fields start after the last ")".
inline bool parseProcStat(int32_t pid, std::string_view data, LinuxProcSnapshot& snapshot) {
  const char* pos = data.data();
  const char* const end = data.data() + data.size();

  while (pos < end && isProcSpace(*pos)) ++pos;
  if (pos == end) return false;
  int64_t field1 = 0;
  if (!readSignedDecimal(pos, end, field1)) return false;

  const char* open = pos;
  while (open < end && *open != '(') ++open;
  if (open == end) return false;
  const char* close = end - 1;
  while (close > open && *close != ')') --close;
  if (close == open) return false;
  if (close == open + 1) return false;  // "()": a process without a name is left out

  int64_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t rss = 0;
  pos = close + 1;
  // Data that ends right after ")" is a success with every number 0.
  for (int field = 3; field <= 24 && pos < end; ++field) {
    while (pos < end && isProcSpace(*pos)) ++pos;
    if (pos == end) return false;
    bool ok = true;
    if (field == 3) {
      while (pos < end && !isProcSpace(*pos)) ++pos;  // state letter, not kept
    } else if (field == 4) {
      ok = readSignedDecimal(pos, end, ppid);
    } else if (field == 14) {
      ok = readUnsignedDecimal(pos, end, utime);
    } else if (field == 15) {
      ok = readUnsignedDecimal(pos, end, stime);
    } else if (field == 24) {
      ok = parseSignedLongLong(pos, end, rss);
    } else {
      int64_t dropped = 0;
      ok = readSignedDecimal(pos, end, dropped);
    }
    if (!ok) return false;
  }

  snapshot.pid = pid;
  // A parent beyond the 32-bit pid range cannot exist; it saturates rather than
  // wrapping onto some unrelated pid.
  if (ppid <= 0) {
    snapshot.ppid = 0;
  } else if (ppid > std::numeric_limits<int32_t>::max()) {
    snapshot.ppid = std::numeric_limits<int32_t>::max();
  } else {
    snapshot.ppid = static_cast<int32_t>(ppid);
  }
  snapshot.utime = utime;
  snapshot.stime = stime;
  snapshot.rss = rss;
  snapshot.comm.assign(open + 1, close);
  return true;
}

// The first NUL-separated element of a command line, or all of it when it
// holds no NUL.
inline std::string_view firstCmdlineElement(std::string_view cmdline) {
  return cmdline.substr(0, cmdline.find('\0'));
}

// The first non-empty value of MORVIK_SPAWNED_BY_EXTENSION_ID among the
// NUL-separated entries of an environment; empty when there is none. The walk
// ends at the end of the data or at the first empty entry.
inline std::string_view findExtensionId(std::string_view environment) {
  constexpr std::string_view kPrefix = "MORVIK_SPAWNED_BY_EXTENSION_ID=";
  while (!environment.empty() && environment.front() != '\0') {
    size_t length = environment.find('\0');
    std::string_view entry = environment.substr(0, length);
    if (entry.size() > kPrefix.size() && entry.starts_with(kPrefix)) {
      return entry.substr(kPrefix.size());
    }
    if (length == std::string_view::npos) break;
    environment.remove_prefix(length + 1);
  }
  return {};
}

// (utime + stime) ticks in milliseconds, rounded down; all bits set once the
// product with 1000 would not fit, including when the sum itself would not.
inline uint64_t cpuTimeMsFromTicks(uint64_t utime, uint64_t stime, int64_t ticksPerSecond) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kLargestTimesThousand = kMax / 1000;  // 18446744073709551
  if (utime > kMax - stime) return kMax;
  uint64_t ticks = utime + stime;
  if (ticks > kLargestTimesThousand) return kMax;
  return ticks * 1000 / static_cast<uint64_t>(ticksPerSecond);
}

// rss pages of pageSize bytes in mebibytes (2^20 bytes), rounded down; a
// negative rss counts as 0 and a product beyond 64 bits saturates.
inline uint64_t memoryMiBFromPages(int64_t rss, int64_t pageSize) {
  if (rss <= 0) return 0;
  unsigned __int128 bytes =
      static_cast<unsigned __int128>(rss) * static_cast<unsigned __int128>(pageSize);
  unsigned __int128 mebibytes = bytes >> 20;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return mebibytes > kMax ? kMax : static_cast<uint64_t>(mebibytes);
}

}  // namespace
}  // namespace morvik::proclist
