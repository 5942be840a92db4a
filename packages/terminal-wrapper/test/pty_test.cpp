// The pseudo-terminal layer against real children, and the blocking-job
// runtime underneath it. Each test gets a temporary HOME and a PATH that
// starts with a temporary bin directory; the children are small system tools.
#include "pty.h"
#include "runtime.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace morvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs one coroutine until io_context::run() returns. The context outlives
// the test: pool threads post completions to it and may still be returning
// from that call when run() returns.
template <class T>
T block_on(awaitable<T> task) {
  static asio::io_context io;
  io.restart();
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&out, t = std::move(task)]() mutable -> awaitable<void> { out.emplace(co_await std::move(t)); },
      [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_nothrow);
}

// Everything the child prints until the end of the output, carriage returns
// dropped; an error when the output does not end within the deadline.
awaitable<Result<std::string>> read_to_end(AsyncPtyReader reader) {
  std::string all;
  std::vector<char> buffer(8192);
  for (;;) {
    auto n = co_await reader.read(buffer);
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) break;
    all.append(buffer.data(), *n);
  }
  std::erase(all, '\r');
  co_return all;
}

awaitable<Result<std::string>> with_deadline(awaitable<Result<std::string>> task) {
  auto raced = co_await (std::move(task) || sleep_for(20s));
  if (raced.index() == 1) co_return Error("deadline passed");
  co_return std::get<0>(std::move(raced));
}

// Reads until the output holds `expected`.
awaitable<Result<std::string>> read_until(AsyncPtyReader reader, std::string expected) {
  std::string all;
  std::vector<char> buffer(8192);
  while (all.find(expected) == std::string::npos) {
    auto n = co_await reader.read(buffer);
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) co_return Error("output ended before \"" + expected + "\": " + all);
    all.append(buffer.data(), *n);
    std::erase(all, '\r');
  }
  co_return all;
}

struct ChildRun {
  std::string output;
  ExitStatus status;
};

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char home_template[] = "/tmp/morvik-pty-home-XXXXXX";
    ASSERT_NE(::mkdtemp(home_template), nullptr);
    home_ = fs::canonical(home_template);
    bin_ = home_ / "bin-on-path";
    fs::create_directory(bin_);
    saved_home_ = getenv_or_null("HOME");
    saved_path_ = getenv_or_null("PATH");
    saved_shell_ = getenv_or_null("SHELL");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    // The wrapper's own directory plays no part in the child's.
    saved_cwd_ = fs::current_path();
    fs::current_path("/");
  }

  void TearDown() override {
    fs::current_path(saved_cwd_);
    restore_env("HOME", saved_home_);
    restore_env("PATH", saved_path_);
    restore_env("SHELL", saved_shell_);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  static std::optional<std::string> getenv_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  Result<AsyncPty> spawn(const std::string& executable, const std::vector<std::string>& arguments,
                         WindowSize size = {24, 80, 0, 0}) {
    return AsyncPty::spawn(pool_, executable, arguments, size);
  }

  // Spawns, collects the output up to its end, then waits for the child.
  ChildRun run_child(const std::string& executable, const std::vector<std::string>& arguments) {
    auto pty = spawn(executable, arguments);
    if (!pty) {
      ADD_FAILURE() << "spawn failed: " << pty.error().message();
      return {};
    }
    auto output = block_on(with_deadline(read_to_end(pty->reader)));
    EXPECT_TRUE(output.ok()) << output.error().message();
    auto status = block_on(pty->child.wait());
    EXPECT_TRUE(status.ok()) << status.error().message();
    return {output ? *output : "", status ? *status : ExitStatus{}};
  }

  BlockingPool pool_;
  fs::path home_;
  fs::path bin_;
  fs::path saved_cwd_;
  std::optional<std::string> saved_home_, saved_path_, saved_shell_;
};

TEST_F(PtyTest, SpawnFailures) {
  fs::create_directory(home_ / "a-directory");
  struct Case {
    const char* name;
    std::string executable;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute path missing", "/nonexistent/morvik-prog",
       "Unable to spawn /nonexistent/morvik-prog because it doesn't exist on the filesystem or is not "
       "executable (ENOENT: No such file or directory)"},
      {"bare name nowhere", "morvik-no-such-program",
       "Unable to spawn morvik-no-such-program because it doesn't exist on the filesystem and was not "
       "found in PATH"},
      // Something exists at the home-relative path, so it is taken, and exec fails.
      {"directory in home", "a-directory", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = spawn(c.executable, {});
    ASSERT_FALSE(pty.ok());
    EXPECT_EQ(pty.error().message(), c.expected);
  }
}

TEST_F(PtyTest, ProgramLookupArgvAndWorkingDirectory) {
  fs::create_directory(home_ / "tools");
  fs::create_symlink("/bin/cat", home_ / "tools" / "mycat");
  // A name in HOME shadows the same name on PATH.
  fs::create_symlink("/bin/echo", home_ / "ls");
  fs::create_symlink("/bin/cat", bin_ / "morvik-cat");
  struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> arguments;
    std::string expected;
  };
  // /proc/self/cmdline: the argument vector, each element ended by NUL.
  const std::string cmdline = "/proc/self/cmdline";
  const Case cases[] = {
      {"bare name on PATH keeps argv[0]", "morvik-cat", {cmdline},
       std::string("morvik-cat\0/proc/self/cmdline\0", 30)},
      {"relative path against HOME", "tools/mycat", {cmdline},
       std::string("tools/mycat\0/proc/self/cmdline\0", 31)},
      {"home entry before PATH", "ls", {"shadowed"}, "shadowed\n"},
      {"working directory is HOME", "pwd", {}, home_.string() + "\n"},
      {"no arguments", "/bin/echo", {}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_child(c.executable, c.arguments);
    EXPECT_EQ(run.output, c.expected);
    EXPECT_EQ(run.status, (ExitStatus{0, {}}));
  }
}

// Without a usable HOME the child starts in the account's home directory.
TEST_F(PtyTest, WorkingDirectoryFromAccountWhenHomeIsUnusable) {
  const passwd* account = ::getpwuid(::getuid());
  if (account == nullptr) GTEST_SKIP() << "this user has no account entry";
  const std::string expected = fs::canonical(account->pw_dir).string() + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> home;
  };
  const Case cases[] = {
      {"HOME unset", std::nullopt},
      {"HOME not UTF-8", std::string("/tmp/\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_env("HOME", c.home);
    auto run = run_child("/bin/pwd", {"-P"});
    EXPECT_EQ(run.output, expected);
  }
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

std::set<std::string> own_environment() {
  std::set<std::string> lines;
  for (char** entry = environ; *entry; ++entry) lines.insert(*entry);
  return lines;
}

TEST_F(PtyTest, EnvironmentPassedWithShellAddedOnlyWhenMissing) {
  ::setenv("MORVIK_PTY_TEST_VALUE", "a b=c", 1);
  {
    SCOPED_TRACE("SHELL set");
    ::setenv("SHELL", "/morvik/own-shell", 1);
    auto run = run_child("env", {});
    EXPECT_EQ(lines_of(run.output), own_environment());
  }
  {
    SCOPED_TRACE("SHELL missing");
    ::unsetenv("SHELL");
    auto run = run_child("env", {});
    auto child = lines_of(run.output);
    auto shell = std::find_if(child.begin(), child.end(), [](const std::string& l) { return l.starts_with("SHELL="); });
    ASSERT_NE(shell, child.end());
    std::string value = shell->substr(6);
    EXPECT_TRUE(value == "/bin/sh" || ::access(value.c_str(), X_OK) == 0) << value;
    child.erase(shell);
    EXPECT_EQ(child, own_environment());
  }
  ::unsetenv("MORVIK_PTY_TEST_VALUE");
}

TEST_F(PtyTest, ExitStatusOfChild) {
  struct Case {
    const char* name;
    std::string script;
    ExitStatus expected;
    std::string text;
  };
  const Case cases[] = {
      {"exit code 3", "exit 3", {3, {}}, "ExitStatus { code: 3, signal: None }"},
      {"killed", "kill -KILL $$", {1, "Killed"}, "ExitStatus { code: 1, signal: Some(\"Killed\") }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_child("/bin/sh", {"-c", c.script});
    EXPECT_EQ(run.status, c.expected);
    EXPECT_EQ(run.status.to_string(), c.text);
  }
}

TEST(ExitStatus, TextForm) {
  struct Case {
    const char* name;
    ExitStatus status;
    std::string expected;
  };
  const Case cases[] = {
      {"clean exit", {0, {}}, "ExitStatus { code: 0, signal: None }"},
      {"signal", {1, "Terminated"}, "ExitStatus { code: 1, signal: Some(\"Terminated\") }"},
      // Quote, backslash, tab, line feed, ESC and the C1 control U+0085.
      {"escapes", {1, "a\"b\\c\td\ne\x1b" "f\xC2\x85g\xC3\xA9"},
       "ExitStatus { code: 1, signal: Some(\"a\\\"b\\\\c\\td\\ne\\u{1b}f\\u{85}g\xC3\xA9\") }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.to_string(), c.expected);
  }
}

TEST(ExitStatus, FromWaitStatus) {
  struct Case {
    const char* name;
    int wait_status;
    ExitStatus expected;
  };
  const Case cases[] = {
      {"exit 0", 0, {0, {}}},
      {"exit 255", 255 << 8, {255, {}}},
      {"SIGTERM", SIGTERM, {1, "Terminated"}},
      // Beyond the real-time range: the system has no description.
      {"unknown signal", 100, {1, "Signal 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_status_from_wait(c.wait_status), c.expected);
  }
}

TEST_F(PtyTest, ReadReturnsZeroOnceTheSlaveIsGone) {
  auto pty = spawn("/bin/true", {});
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  auto output = block_on(with_deadline(read_to_end(pty->reader)));
  ASSERT_TRUE(output.ok()) << output.error().message();
  EXPECT_EQ(*output, "");
  std::vector<char> buffer(16);
  auto again = block_on(pty->reader.read(buffer));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_TRUE(block_on(pty->child.wait()).ok());
}

// cat echoes through the terminal and prints the line back; releasing the
// writer ends its input, so it exits, all while a wait is already pending.
TEST_F(PtyTest, WriteEchoAndReleasingTheWriterEndsInput) {
  auto pty = spawn("cat", {});
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  auto writer = std::move(pty->writer);
  auto session = [&]() -> awaitable<Result<std::string>> {
    auto talk = [&]() -> awaitable<Result<std::string>> {
      if (auto s = co_await writer.write_all("hello\n"); !s) co_return std::move(s).take_error();
      if (auto s = co_await writer.write_all(""); !s) co_return std::move(s).take_error();
      auto echoed = co_await read_until(pty->reader, "hello\nhello\n");
      writer = AsyncPtyWriter();
      co_return echoed;
    };
    auto [status, echoed] = co_await (pty->child.wait() && talk());
    if (!status) co_return std::move(status).take_error();
    if (!echoed) co_return echoed;
    co_return status->to_string() + "|" + *echoed;
  };
  auto result = block_on(with_deadline(session()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, "ExitStatus { code: 0, signal: None }|hello\nhello\n");
}

// More than the master takes at once: the rest waits for room and follows in
// order, every byte arriving.
TEST_F(PtyTest, WriteLargerThanTheTerminalQueueArrivesWhole) {
  auto pty = spawn("/bin/sh", {"-c", "stty raw -echo; echo ready; head -c 200000 | cksum"});
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  std::string bytes;
  for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i) + ' ';
  bytes.resize(200000);
  auto session = [&]() -> awaitable<Result<std::string>> {
    auto ready = co_await read_until(pty->reader, "ready\n");
    if (!ready) co_return ready;
    if (auto s = co_await pty->writer.write_all(bytes); !s) co_return std::move(s).take_error();
    co_return co_await read_to_end(pty->reader);
  };
  auto result = block_on(with_deadline(session()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  // cksum of the same bytes, computed by the same tool outside the terminal.
  fs::path file = home_ / "bytes";
  std::ofstream(file, std::ios::binary) << bytes;
  std::string expected;
  FILE* cksum = ::popen(("cksum < " + file.string()).c_str(), "r");
  ASSERT_NE(cksum, nullptr);
  char line[128];
  while (std::fgets(line, sizeof line, cksum)) expected += line;
  ::pclose(cksum);
  EXPECT_EQ(*result, expected);
  EXPECT_TRUE(block_on(pty->child.wait()).ok());
}

TEST_F(PtyTest, ResizeReachesTheChild) {
  auto pty = spawn("/bin/sh", {"-c", "read line; stty size"}, {24, 80, 0, 0});
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  auto session = [&]() -> awaitable<Result<std::string>> {
    if (auto s = co_await pty->master.resize({40, 120, 0, 0}); !s) co_return std::move(s).take_error();
    if (auto s = co_await pty->writer.write_all("\n"); !s) co_return std::move(s).take_error();
    co_return co_await read_until(pty->reader, "40 120\n");
  };
  auto result = block_on(with_deadline(session()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(block_on(pty->child.wait()).ok());
}

TEST(BlockingJobs, ResultsErrorsAndThreadReuse) {
  BlockingPool pool;
  auto value = block_on(run_blocking(pool, [] { return 42; }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);
  auto status = block_on(run_blocking(pool, [] { return Status(Error("job said no")); }));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "job said no");
  auto thrown = block_on(run_blocking(pool, []() -> Result<int> { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "blocking job failed: boom");
  // Signal handlers run elsewhere, so no blocking call here sees EINTR.
  auto winch_blocked = block_on(run_blocking(pool, [] {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return ::sigismember(&mask, SIGWINCH) == 1;
  }));
  EXPECT_TRUE(winch_blocked.ok() && *winch_blocked);
  // Jobs one after the other reuse the one idle thread.
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingJobs, ConcurrentJobsGetTheirOwnThreads) {
  BlockingPool pool(2);
  // Two jobs that can only finish together: each waits for the other's arrival.
  std::atomic<int> arrived{0};
  auto meet = [&arrived] {
    ++arrived;
    while (arrived.load() < 2) std::this_thread::sleep_for(1ms);
    return 1;
  };
  auto both = block_on([&]() -> awaitable<int> {
    auto [a, b] = co_await (run_blocking(pool, meet) && run_blocking(pool, meet));
    co_return *a + *b;
  }());
  EXPECT_EQ(both, 2);
  EXPECT_EQ(pool.thread_count(), 2u);
}

// The awaiter of a job that never returns in time gives up at once when it
// loses a race; the job runs on and neither the race nor io_context::run()
// waits for it.
TEST(BlockingJobs, CancelledAwaiterResumesAtOnce) {
  BlockingPool pool;
  std::optional<Error> cancelled;
  auto start = std::chrono::steady_clock::now();
  auto stuck = [&]() -> awaitable<int> {
    auto r = co_await run_blocking(pool, [] {
      std::this_thread::sleep_for(10s);
      return 1;
    });
    if (!r) cancelled = r.error();
    co_return r ? *r : -1;
  };
  bool timer_won = block_on([&]() -> awaitable<bool> {
    auto raced = co_await (stuck() || sleep_for(50ms));
    co_return raced.index() == 1;
  }());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(timer_won);
  EXPECT_LT(elapsed, 2s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->message(), "blocking job was cancelled");
}

// A blocked read of the pseudo-terminal is given up the same way.
TEST_F(PtyTest, PendingReadIsCancelledByARace) {
  auto pty = spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  auto start = std::chrono::steady_clock::now();
  auto reader_won = block_on([&]() -> awaitable<bool> {
    std::vector<char> buffer(8192);
    auto raced = co_await (pty->reader.read(buffer) || sleep_for(50ms));
    co_return raced.index() == 0;
  }());
  EXPECT_FALSE(reader_won);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::kill(pty->child.pid(), SIGKILL);
  auto status = block_on(pty->child.wait());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, "Killed");
}

// Reads that find output waiting skip the reactor, but a child that never
// stops printing must still let the other tasks of the context run: a timer
// beside a slow reader of a flood fires, and the read is then cancelled.
TEST_F(PtyTest, FloodDoesNotStarveTheContext) {
  auto pty = spawn("yes", {});
  ASSERT_TRUE(pty.ok()) << pty.error().message();
  auto drain_forever = [&]() -> awaitable<std::size_t> {
    std::vector<char> buffer(8192);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await pty->reader.read(buffer);
      if (!n || *n == 0) co_return total;
      total += *n;
      // A slow consumer (the wrapper writing to a slow terminal) on the
      // context's own thread, so the child always refills the master.
      std::this_thread::sleep_for(1ms);
    }
  };
  auto timer_won = block_on([&]() -> awaitable<bool> {
    auto raced = co_await (drain_forever() || sleep_for(100ms));
    co_return raced.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  ::kill(pty->child.pid(), SIGKILL);
  EXPECT_TRUE(block_on(pty->child.wait()).ok());
}

// The user's terminal, played by a pseudo-terminal put on standard input.
TEST(UserTerminal, SizeAndRawModeOnStandardInput) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  winsize ws{33, 101, 0, 0};
  ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
  int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(slave, STDIN_FILENO), STDIN_FILENO);

  auto size = terminal_size();
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, (std::pair<std::uint16_t, std::uint16_t>{101, 33}));

  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  {
    auto raw = RawMode::enter();
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    termios during{};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_TRUE(raw->restore().ok());
    EXPECT_TRUE(raw->restore().ok());
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  {
    // The destructor is the safety net when restore() was never called.
    auto raw = RawMode::enter();
    ASSERT_TRUE(raw.ok());
  }
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace morvik
