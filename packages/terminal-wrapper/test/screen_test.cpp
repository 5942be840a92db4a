// The emulated screen (bytes in, screen text out, whole and split at every
// boundary), its rebuild on resize, and the virtual screen's rewrites of a
// real snapshot file.
#include "screen.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvik {
namespace {

using namespace std::chrono_literals;

// One screen check: a size, the bytes fed, and the text the screen must show afterwards.
struct ScreenCase {
  const char* name;
  uint16_t rows;
  uint16_t cols;
  std::string bytes;
  std::string expected;
};

// Concatenates `unit` `times` times; zero or a negative count gives an empty string.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// "0123456789" repeated up to n characters.
std::string digits(int n) {
  std::string out;
  // The digit is i modulo 10, so digits(12) is "012345678901".
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + i % 10));
  return out;
}

// The table is built once, on the first call, and lives for the rest of the program. The
// expectations follow one layout: rows are joined by "\n", trailing empty rows are dropped, and
// rows that wrapped continue on the same line.
const std::vector<ScreenCase>& screen_cases() {
  static const std::vector<ScreenCase> cases = {
      {"empty screen", 5, 20, "", ""},
      {"gap between characters becomes spaces", 5, 20, "a\x1b[1;6Hb", "a    b"},
      // U+4E2D takes columns 3 and 4; "x" lands in column 5.
      {"double width then narrow", 5, 20, "abc\xe4\xb8\xadx", "abc\xe4\xb8\xadx"},
      {"printed trailing space stays", 5, 20, "$ ", "$ "},
      {"30 characters on 20 columns are one line", 5, 20, digits(30), digits(30)},
      {"only the third row written", 5, 20, "\x1b[3;1Hthird", "\n\nthird"},
      {"empty rows in the middle stay, at the bottom vanish", 5, 20, "a\r\n\r\nb", "a\n\nb"},
      {"more lines than rows scroll away", 3, 20, "1\r\n2\r\n3\r\n4\r\n5", "3\n4\n5"},
      {"tab followed by text", 5, 20, "a\tb", "a       b"},
      {"tab at the end leaves nothing", 5, 20, "a\t", "a"},
      // 0xFF is never valid; 0xC3 is cut short by "(".
      {"invalid UTF-8 becomes U+FFFD", 5, 20, "a\xff" "b\xc3(", "a\xef\xbf\xbd" "b\xef\xbf\xbd("},
      // U+0301 COMBINING ACUTE ACCENT stays attached to its "e".
      {"combining mark", 5, 20, "e\xcc\x81x", "e\xcc\x81x"},
      {"combining mark on a character at the margin", 3, 5, "abcde\xcc\x81" "fg",
       "abcde\xcc\x81" "fg"},
      {"combining mark at the margin of the bottom row", 3, 5, "x\r\ny\r\nabcde\xcc\x81" "fg",
       "y\nabcde\xcc\x81" "fg"},
      {"alternate screen shows only the program", 5, 20, "main\x1b[?1049h\x1b[Hfull", "full"},
      {"leaving the alternate screen restores main", 5, 20,
       "main\x1b[?1049h\x1b[Hfull\x1b[?1049l", "main"},
      {"wrap within the screen", 5, 5, "abcdefg", "abcdefg"},
      {"wraps that scroll keep the line whole", 3, 5, "abcdefghijklmnop", "fghijklmnop"},
      {"wrap then more lines", 4, 5, "abcdefg\r\nx\r\ny", "abcdefg\nx\ny"},
      {"line ending exactly at the margin then CR LF is not continued", 5, 80,
       repeat("a", 80) + "\r\nb", repeat("a", 80) + "\nb"},
      {"wide character wrapped before the margin", 3, 5, "abcd\xe4\xb8\xad", "abcd\xe4\xb8\xad"},
      {"erasing a wrapped row clears its mark", 5, 5, "abcdefg\x1b[1;1H\x1b[K", "\nfg"},
      {"inserted line moves the mark with its row", 5, 5, "abcdefg\x1b[1;1H\x1b[L",
       "\nabcdefg"},
      {"deleted line moves the mark with its row", 5, 5, "x\r\nabcdefg\x1b[1;1H\x1b[M",
       "abcdefg"},
      {"reverse index scrolls the mark down", 3, 5, "abcdefg\x1b[1;1H\x1bM", "\nabcdefg"},
      {"cursor moves between rows are not wraps", 5, 5, "abcde\x1b[2;1Hf", "abcde\nf"},
      {"deleted characters close the gap", 5, 20, "abcdef\x1b[1;2H\x1b[2P", "adef"},
      {"clear screen", 5, 20, "abc\r\ndef\x1b[2J", ""},
      {"inserted characters open a gap", 5, 20, "abcdef\x1b[1;2H\x1b[2@", "a  bcdef"},
      {"scroll region moves only its rows", 5, 10, "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\n",
       "1\n3\n\n4"},
      // Left and right margins (DECLRMM, DECSLRM) at columns 1 to 3, then a
      // deleted line: only those columns move up.
      {"line deleted between side margins", 5, 10,
       "abcdef\r\nghijkl\x1b[?69h\x1b[1;3s\x1b[1;1H\x1b[M", "ghidef\n   jkl"},
      {"line inserted between side margins", 5, 10,
       "abcdef\r\nghijkl\x1b[?69h\x1b[1;3s\x1b[1;1H\x1b[L", "   def\nabcjkl\nghi"},
      // The sequences below corrupt the memory of an unguarded libvterm 0.1.4.
      {"CSI with 40 arguments", 5, 20, "\x1b[1" + repeat(";", 40) + "mX", "X"},
      {"CSI arguments across a control byte", 5, 20, "\x1b\x05[1\x05" + repeat(";", 40) + "mX",
       "X"},
      {"CSI leaders after a control byte", 5, 20, "\x1b[\n??" + repeat(";", 40) + "hX", "\nX"},
      {"REP repeats the last character", 5, 20, "a\x1b[3bx", "aaaax"},
      // libvterm would repeat a glyph of width 0 forever.
      {"REP before anything was printed", 5, 20, "\x1b[bx", "x"},
      {"REP after a zero-width character", 5, 20, "\xe2\x80\x8b\x1b[3by", "y"},
      // libvterm still takes "[" as a CSI after intermediates and high bytes.
      {"CSI after an escape's intermediates", 5, 20, "\x1b$\xf5[" + repeat(":", 40) + "mX", "X"},
      {"CSI inside a title", 5, 20, "\x1b]0;\x1b[1" + repeat(":", 40) + "mX", "X"},
      {"CSI argument of 30 digits", 5, 20, "\x1b[" + repeat("9", 30) + "@X", "X"},
      // U+0085 NEXT LINE written in UTF-8, then a tab stop set (ESC H).
      {"C1 control in UTF-8 becomes U+FFFD", 5, 20, "a\xc2\x85" "b\xc2\x85\x1bHc",
       "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"},
      {"semicolons in text stay", 5, 20, "\x1b[1m" + repeat(";", 30), repeat(";", 20) + repeat(";", 10)},
  };
  return cases;
}

// Feeds the case's bytes in pieces, each running from the previous cut to the next one, then the
// rest. Cuts must ascend within the byte count. For bytes "abc" and cuts {1, 2} the pieces are
// "a", "b" and "c"; with no cuts the whole string goes in at once.
std::string feed_split(const ScreenCase& c, const std::vector<size_t>& cuts) {
  EmulatedScreen screen(c.rows, c.cols);
  size_t from = 0;
  for (size_t cut : cuts) {
    screen.feed(std::string_view(c.bytes).substr(from, cut - from));
    from = cut;
  }
  screen.feed(std::string_view(c.bytes).substr(from));
  return screen.text();
}

// Each case runs three ways: whole, split once at every inner position (size - 1 runs), and split
// at every byte. For an empty byte string both loops are skipped and the last run is the same as
// the whole feed.
TEST(EmulatedScreen, TextOfEachCaseWholeAndSplitAtEveryBoundary) {
  for (const ScreenCase& c : screen_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_split(c, {}), c.expected);
    // Cuts run from 1 to size - 1, so both pieces hold at least one byte. ASSERT stops the test at
    // the first split that fails, rather than repeating the same failure for every later split.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE("split at byte " + std::to_string(cut));
      ASSERT_EQ(feed_split(c, {cut}), c.expected);
    }
    std::vector<size_t> every_byte;
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) every_byte.push_back(cut);
    EXPECT_EQ(feed_split(c, every_byte), c.expected) << "fed one byte at a time";
  }
}

TEST(EmulatedScreen, IncompleteCharacterWaitsForTheNextChunk) {
  EmulatedScreen screen(5, 20);
  // "\xe4\xb8" is only the start of the character that the next chunk's "\xad" completes. Until
  // then the text shows nothing for it, not U+FFFD.
  screen.feed("a\xe4\xb8");
  EXPECT_EQ(screen.text(), "a");
  screen.feed("\xad" "b");
  EXPECT_EQ(screen.text(), "a\xe4\xb8\xad" "b");
}

struct ResizeCase {
  const char* name;
  uint16_t rows, cols;
  std::string bytes;
  uint16_t new_rows, new_cols;
  // Bytes fed after the resize probe where the replayed text landed, for example by erasing or
  // overwriting a row.
  std::string after;  // fed after the resize
  std::string expected;
};

TEST(EmulatedScreen, ResizeReplaysTheTextFromTheFirstColumn) {
  const std::vector<ResizeCase> cases = {
      {"60 characters from 80 to 40 columns stay one line", 5, 80, digits(60), 5, 40, "",
       digits(60)},
      // Emptying the second row shows the first holds exactly 40 characters.
      {"the first row keeps 40 of the 60 characters", 5, 80, digits(60), 5, 40,
       "\x1b[2;1H\x1b[K", digits(40)},
      {"short rows keep their own lines", 5, 10, "ab\r\ncd", 5, 8, "", "ab\ncd"},
      // Overwriting the second row's first column hits "c".
      {"the second row starts at the first column", 5, 10, "ab\r\ncd", 5, 8, "\x1b[2;1HX",
       "ab\nXd"},
      {"fewer rows drop the top ones", 5, 10, "1\r\n2\r\n3\r\n4\r\n5", 3, 10, "", "3\n4\n5"},
      {"alternate screen becomes the main screen", 5, 20, "main\x1b[?1049h\x1b[Hfull", 5, 30,
       "\x1b[?1049l", "full"},
      {"wider screen joins nothing that was not continued", 3, 5, "abcdefg\r\nxy", 3, 10, "",
       "abcdefg\nxy"},
      {"a zero size becomes one cell", 3, 5, "ab", 0, 0, "", "b"},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedScreen screen(c.rows, c.cols);
    screen.feed(c.bytes);
    screen.resize(c.new_rows, c.new_cols);
    // A zero row or column count is raised to one, so 0 by 0 gives a 1 by 1 screen. Replaying "ab"
    // there leaves only "b" visible.
    EXPECT_EQ(screen.rows(), std::max<uint16_t>(c.new_rows, 1));
    EXPECT_EQ(screen.cols(), std::max<uint16_t>(c.new_cols, 1));
    screen.feed(c.after);
    EXPECT_EQ(screen.text(), c.expected);
  }
}

// ---------------------------------------------------------------------------

std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // pread at offset out.size() leaves the descriptor's own offset alone, so every call reads the
  // file again from byte 0. The loop stops at end of file (0) or on an error (-1).
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A temporary snapshot file; `fd` goes to the virtual screen, `reader` stays
// here to look at the bytes.
class SnapshotFileTest : public ::testing::Test {
 protected:
  // mkstemp fills in the XXXXXX in place, so `path` holds the real name afterwards. fd_ is opened
  // read-write; reader_ is a second, read-only descriptor on the same file.
  void SetUp() override {
    char path[] = "/tmp/morvik-screen-test-XXXXXX";
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
    reader_ = ::open(path, O_RDONLY);
    ASSERT_GE(reader_, 0);
  }
  // Only reader_ is closed here. fd_ was handed to the virtual screen.
  void TearDown() override {
    ::close(reader_);
    ::unlink(path_.c_str());
  }

  VirtualScreen create(uint16_t rows = 5, uint16_t cols = 20) {
    // io_'s executor carries the scheduled snapshots. They run only when a test drives io_ with
    // run_for.
    auto result = VirtualScreen::create(io_.get_executor(), rows, cols, fd_, history_);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
    return std::move(result.value());
  }

  std::string file() { return read_fd(reader_); }
  // The expected file contents: frontmatter generated from the shared history while its lock is
  // held, a newline, then the screen text. With an empty history this is "---\ncwd:
  // ''\ncurrent_command: ''\nlast_commands: []\n---\n" + "\n" + text.
  std::string snapshot_of(std::string_view text) {
    return history_->with([](const CommandHistory& h) { return generate_frontmatter(h); }) +
           "\n" + std::string(text);
  }

  asio::io_context io_;
  // Shared with the screen, so a history entry recorded by a test shows up in the next snapshot's
  // frontmatter.
  Shared<CommandHistory> history_ = make_shared_locked<CommandHistory>();
  std::string path_;
  int fd_ = -1;
  int reader_ = -1;
};

TEST_F(SnapshotFileTest, CreateWritesTheFirstSnapshot) {
  VirtualScreen screen = create();
  // A snapshot is written by create itself, before anything is fed.
  EXPECT_EQ(file(), "---\ncwd: ''\ncurrent_command: ''\nlast_commands: []\n---\n\n");
}

TEST_F(SnapshotFileTest, ShorterSnapshotAfterLongerLeavesNoStaleBytes) {
  VirtualScreen screen = create();
  history_->with([](CommandHistory& h) { h.record_preexec("/home/ana", "git status"); });
  screen.feed("$ git status\r\nOn branch main\r\nnothing to commit");
  ASSERT_TRUE(screen.write_to_file().ok());
  // The comparison is exact, so after the shorter second snapshot every byte past its end must be
  // gone from the file.
  EXPECT_EQ(file(), snapshot_of("$ git status\nOn branch main\nnothing to commit"));

  // Clears the screen and homes the cursor, leaving only "$ ".
  screen.feed("\x1b[2J\x1b[H$ ");
  ASSERT_TRUE(screen.write_to_file().ok());
  EXPECT_EQ(file(), snapshot_of("$ "));
}

TEST_F(SnapshotFileTest, ScheduledSnapshotArrivesAfterThePeriod) {
  VirtualScreen screen = create();
  screen.feed("hello");
  // Feeding alone does not write. The 400 ms run below must outlast the throttle period.
  EXPECT_EQ(file(), snapshot_of("")) << "written before the throttle ran";
  io_.run_for(400ms);
  EXPECT_EQ(file(), snapshot_of("hello"));
}

TEST_F(SnapshotFileTest, ResizeSchedulesASnapshot) {
  VirtualScreen screen = create(5, 10);
  screen.feed("abcdefghij");
  // The resize is the last call before the run, so the snapshot comes from resize alone. Its text
  // is still one line, because the replayed row counts as continued.
  screen.resize(5, 4);
  io_.run_for(400ms);
  EXPECT_EQ(file(), snapshot_of("abcdefghij"));
}

TEST_F(SnapshotFileTest, SnapshotJobWritesEvenWhenTheSeekFails) {
  VirtualScreen screen = create();
  // Swap a pipe in under the same descriptor: seek fails with ESPIPE (and
  // truncation with EINVAL), writes work.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // fd_ now refers to the pipe's write end. The original file stays reachable only through
  // reader_.
  ASSERT_EQ(::dup2(pipe_fds[1], fd_), fd_);
  ::close(pipe_fds[1]);
  EXPECT_FALSE(screen.write_to_file().ok()) << "the direct rewrite stops at the seek";

  screen.feed("through the pipe");
  io_.run_for(400ms);
  // fd_ still holds a write end open, so a blocking read would wait forever once the pipe is empty
  // instead of returning 0.
  ASSERT_EQ(::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_EQ(got, snapshot_of("through the pipe"));
}

// Restores the file-size limit and SIGXFSZ at scope exit.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of ending the process.
  // Only the soft limit is lowered, and ok_ records whether that worked.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Restores both the limit and the signal handler even when lowering the limit failed.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
  bool ok_ = false;
};

// The file starts as 1000 'z' bytes. Under a 10-byte limit, the scheduled job writes the
// snapshot's first 10 bytes, fails on the rest, and still truncates to the snapshot's full length.
// For a snapshot of N bytes, the file then holds those 10 bytes followed by N - 10 'z' bytes.
TEST_F(SnapshotFileTest, FailedWriteStopsTheRewriteButNotTheJob) {
  VirtualScreen screen = create();
  const std::string old(1000, 'z');
  ASSERT_EQ(::pwrite(fd_, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
  const std::string expected = snapshot_of("");
  constexpr size_t limit = 10;
  // The snapshot must be longer than the limit, or no write would cross it.
  ASSERT_LT(limit, expected.size());

  Status direct;
  {
    FileSizeLimit guard(limit);
    // Skipping returns from the test, and the guard's destructor still restores the limit.
    if (!guard.ok()) GTEST_SKIP() << "cannot lower RLIMIT_FSIZE";
    direct = screen.write_to_file();
    EXPECT_EQ(file().size(), old.size()) << "the direct rewrite stops before truncating";

    // Writes past the limit fail with EFBIG; shrinking the file still works.
    screen.schedule_snapshot();
    // The run happens inside the guard's scope so the job meets the lowered limit.
    io_.run_for(400ms);
  }
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().os_errno(), EFBIG);
  EXPECT_EQ(file(), expected.substr(0, limit) + old.substr(limit, expected.size() - limit));
}

TEST(VirtualScreen, CreateOnAnUnwritableFileReturnsTheWriteError) {
  char path[] = "/tmp/morvik-screen-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  int read_only = ::open(path, O_RDONLY);
  ASSERT_GE(read_only, 0);
  asio::io_context io;
  auto result = VirtualScreen::create(io.get_executor(), 5, 20, read_only,
                                      make_shared_locked<CommandHistory>());
  ::unlink(path);
  // The descriptor is read-only, so writing the first snapshot fails with EBADF. create returns
  // that error and closes the descriptor, which F_GETFD then reports as -1.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().os_errno(), EBADF);
  EXPECT_EQ(result.error().message(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(::fcntl(read_only, F_GETFD), -1) << "the descriptor was closed";
}

}  // namespace
}  // namespace morvik
