// The wrapper program: start-up, the session and its four tasks (input pump,
// output pump, window-size task, heartbeat), and the orderly end.
//
// Start-up runs straight through on the main thread; the session is one
// coroutine on a single-threaded io_context that the main thread runs, racing
// the child wait against the group of tasks. The pseudo-terminal, the child
// wait and standard input wait in that io_context's reactor; standard output
// and the heartbeat's touch are done on the main thread itself, so a chunk of
// output crosses no thread. The blocking pool keeps standard input that epoll
// cannot watch, and resizes. Only the throttle's worker runs on the one
// worker thread. The snapshot file's content belongs to the virtual screen,
// the pseudo-terminal and the user's terminal settings to the pty module.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "fd_io.h"
#include "locked.h"
#include "pty.h"
#include "runtime.h"
#include "screen.h"
#include "shell_integration.h"
#include "utf8.h"

namespace morvik {
namespace {

constexpr std::size_t kChunkSize = 8192;
constexpr std::chrono::seconds kHeartbeatPeriod{2};

// Messages of the session's tasks: the terminal is raw, so lines end with
// "\r\n", and one more line feed closes the message.
void report_task_error(std::string_view what, std::string_view detail) {
  std::string text = "\r\n";
  text += what;
  text += ": ";
  text += detail;
  text += "\r\n\n";
  (void)write_all_fd(STDERR_FILENO, text);
}

// ---------------------------------------------------------------------------
// Snapshot directory and file.

bool is_white_space(char32_t c) {
  // The Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// A variable counts when it is set, valid UTF-8 and holds something besides
// white space; its value is then used exactly as read.
std::optional<std::string> usable_variable(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  bool has_content = false;
  for (std::size_t i = 0; i < value.size();) {
    const Utf8Char c = decode_utf8(value, i);
    if (!c.valid) return std::nullopt;
    if (!is_white_space(c.cp)) has_content = true;
    i += c.len;
  }
  if (!has_content) return std::nullopt;
  return std::string(value);
}

std::string get_external_terminals_path() {
  std::optional<std::string> chosen = usable_variable("MORVIK_TMPDIR");
  if (!chosen) chosen = usable_variable("TMPDIR");
  std::string base = chosen.value_or("/tmp");
  if (base.back() != '/') base += '/';
  return base + ".terminals";
}

// mkdir -p of the directory's ancestors with the default permissions; the
// snapshot directory itself is shared by every user of the machine, so when
// the wrapper creates it, it becomes sticky and world-writable like /tmp, and
// an existing one must not let others replace a user's file.
Status create_snapshot_directory(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string ancestor = dir.substr(0, slash);
    if (::mkdir(ancestor.c_str(), 0777) != 0 && errno != EEXIST) {
      return Error::last_os().context("failed to create directory " + ancestor);
    }
  }
  if (::mkdir(dir.c_str(), 0777) == 0) {
    if (::chmod(dir.c_str(), 01777) != 0) {
      return Error::last_os().context("failed to set the permissions of " + dir);
    }
    return {};
  }
  if (errno != EEXIST) return Error::last_os().context("failed to create directory " + dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Error::last_os().context("failed to inspect " + dir);
  if (S_ISLNK(st.st_mode)) return Error("refusing to use " + dir + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Error("refusing to use " + dir + ": it is not a directory");
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    return Error("refusing to use " + dir +
                 ": it is writable by other users but not sticky, so they could replace "
                 "the snapshot file");
  }
  return {};
}

// Opens the snapshot file without following a symbolic link and without
// truncating whatever is there before it has been checked: only a regular file
// of the user's own is taken over. The file is readable by its owner alone,
// whatever the umask, since it shows everything the user sees.
Result<int> create_snapshot_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    if (errno == ELOOP) return Error("refusing to use " + path + ": it is a symbolic link");
    return Error::last_os().context("failed to create snapshot file " + path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Error::last_os().context("failed to inspect snapshot file " + path);
    ::close(fd);
    return e;
  }
  std::optional<Error> refusal;
  if (!S_ISREG(st.st_mode)) {
    refusal = Error("refusing to use " + path + ": it is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    refusal = Error("refusing to use " + path + ": it belongs to another user");
  }
  if (refusal) {
    ::close(fd);
    return *std::move(refusal);
  }
  // O_NONBLOCK only served to open a planted FIFO without hanging.
  ::fcntl(fd, F_SETFL, 0);
  // A file left by an earlier wrapper may carry looser permissions; it is
  // about to show this user's screen, so it is narrowed to the owner too.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    Error e = Error::last_os().context("failed to prepare snapshot file " + path);
    ::close(fd);
    return e;
  }
  return fd;
}

// ---------------------------------------------------------------------------
// The session's tasks.

awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

using StdinBuffer = std::array<char, kChunkSize>;

// Reads of standard input, which the wrapper shares with the shell that
// started it and therefore never makes non-blocking. The reactor learns of
// its readiness through a private epoll instance watching descriptor 0
// (watching it changes nothing about the descriptor), and a read is made only
// when it cannot block: bytes are waiting, or the descriptor reports end of
// input, a hangup or an error. Standard input that epoll cannot watch (a
// regular file, /dev/null) is read by blocking jobs on the pool instead.
class StdinReader {
 public:
  StdinReader(BlockingPool& pool, const asio::any_io_executor& executor) : pool_(pool) {
    int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) return;
    epoll_event readable{};
    readable.events = EPOLLIN;
    readable.data.fd = STDIN_FILENO;
    std::error_code ec;
    if (::epoll_ctl(watch, EPOLL_CTL_ADD, STDIN_FILENO, &readable) == 0) {
      ready_.emplace(executor);
      ready_->assign(watch, ec);
      if (!ec) return;
      ready_.reset();
    }
    ::close(watch);
  }

  // The buffer is shared with a blocking job, which may outlive the reader.
  awaitable<Result<std::size_t>> read(std::shared_ptr<StdinBuffer> buffer) {
    if (!ready_) {
      auto read_stdin = [buffer]() -> Result<std::size_t> {
        return read_retrying(buffer->data(), buffer->size());
      };
      co_return co_await run_blocking(pool_, std::move(read_stdin));
    }
    for (;;) {
      int waiting = 0;
      if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0) {
        co_return read_retrying(buffer->data(),
                                std::min(buffer->size(), static_cast<std::size_t>(waiting)));
      }
      if (stdin_has_event()) co_return read_retrying(buffer->data(), buffer->size());
      auto [ec] = co_await ready_->async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
      if (ec == asio::error::operation_aborted) co_return Error("the read was cancelled");
      if (ec) co_return Error::os(ec.value());
    }
  }

 private:
  // Kept out of the coroutine: g++ 12's fortified poll() check misjudges a
  // pollfd that lives in a coroutine frame.
  static bool stdin_has_event() {
    pollfd now{STDIN_FILENO, POLLIN, 0};
    return ::poll(&now, 1, 0) > 0;
  }

  static Result<std::size_t> read_retrying(char* data, std::size_t size) {
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, data, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Error::last_os();
    }
  }

  BlockingPool& pool_;
  std::optional<asio::posix::stream_descriptor> ready_;
};

awaitable<void> input_pump(BlockingPool& pool, AsyncPtyWriter writer) {
  StdinReader stdin_reader(pool, co_await asio::this_coro::executor);
  auto buffer = std::make_shared<StdinBuffer>();
  for (;;) {
    Result<std::size_t> n = co_await stdin_reader.read(buffer);
    if (co_await is_cancelled()) co_return;
    if (!n) {
      report_task_error("Error reading from stdin", n.error().message());
      co_return;
    }
    if (*n == 0) co_return;
    Status written = co_await writer.write_all(std::string_view(buffer->data(), *n));
    if (co_await is_cancelled()) co_return;
    if (!written) {
      report_task_error("Error writing to PTY", written.error().message());
      co_return;
    }
  }
}

// What the end of the session needs to know about the output pump: whether it
// has ended and whether output is still flowing. Touched only on the session's
// thread.
struct OutputProgress {
  std::uint64_t chunks = 0;
  bool ended = false;
  // Woken when the pump ends, so the drain does not sit out its interval.
  asio::steady_timer* drain_timer = nullptr;

  void end() {
    ended = true;
    if (drain_timer != nullptr) drain_timer->cancel();
  }
};

awaitable<void> output_pump(AsyncPtyReader reader, Shared<OscParser> parser,
                            Shared<CommandHistory> history, VirtualScreen screen,
                            OutputProgress& progress) {
  struct EndGuard {
    OutputProgress& progress;
    ~EndGuard() { progress.end(); }
  } end_guard{progress};
  std::array<char, kChunkSize> buffer{};
  for (;;) {
    Result<std::size_t> n = co_await reader.read(std::span<char>(buffer));
    if (co_await is_cancelled()) co_return;
    if (!n) {
      report_task_error("Error reading from PTY", n.error().message());
      co_return;
    }
    if (*n == 0) co_return;
    std::string_view chunk(buffer.data(), *n);

    std::vector<PreexecEvent> events =
        parser->with([&](OscParser& p) { return p.take_events(chunk); });
    for (const PreexecEvent& event : events) {
      history->with([&](CommandHistory& h) { h.record_preexec(event.cwd, event.command); });
      (void)screen.write_to_file();
    }
    screen.feed(chunk);

    // Standard output stays blocking (it is shared with the parent shell), so
    // the chunk is written right here on the session's thread: a terminal
    // that is slow to take it holds the session up only as long as it holds
    // this write, and no other thread is woken per chunk.
    Status written = write_all_fd(STDOUT_FILENO, chunk);
    if (!written) {
      report_task_error("Error writing to stdout", written.error().message());
      co_return;
    }
    ++progress.chunks;
    // Standard output is written with plain descriptor writes and holds
    // nothing back, so the flush that follows each chunk has nothing to do.
  }
}

awaitable<void> window_size_task(asio::signal_set& window_changes, VirtualScreen screen,
                                 AsyncMaster master) {
  for (;;) {
    auto [ec, signal_number] =
        co_await window_changes.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)signal_number;
    if (ec || co_await is_cancelled()) co_return;
    Result<std::pair<std::uint16_t, std::uint16_t>> size = terminal_size();
    if (!size) continue;
    auto [cols, rows] = *size;
    screen.resize(rows, cols);
    Status resized = co_await master.resize(WindowSize{rows, cols, 0, 0});
    if (co_await is_cancelled()) co_return;
    if (!resized) report_task_error("Error resizing PTY", resized.error().message());
  }
}

awaitable<void> heartbeat(std::shared_ptr<const std::string> path) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || co_await is_cancelled()) co_return;
    // Refresh the modification time only; never create the file, and never
    // touch whatever a symbolic link planted at the path points to. Failures
    // are ignored. A metadata update of a local file, done right here: a job
    // on the pool would wake two more threads every period.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::utimensat(AT_FDCWD, path->c_str(), times, AT_SYMLINK_NOFOLLOW);
    due += kHeartbeatPeriod;
  }
}

// The child wait, followed by the relay of what the child wrote just before it
// ended: the output pump goes on until the output ends, until it has been
// quiet for one interval, or until the drain's limit, whichever comes first,
// so a background process that keeps the terminal open cannot hold the end
// back.
awaitable<Result<ExitStatus>> wait_and_drain(AsyncPtyChild child, OutputProgress& progress) {
  constexpr std::chrono::milliseconds kQuietInterval{100};
  constexpr std::chrono::seconds kDrainLimit{1};
  Result<ExitStatus> status = co_await child.wait();
  if (co_await is_cancelled()) co_return status;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  progress.drain_timer = &timer;
  const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
  while (!progress.ended && std::chrono::steady_clock::now() < limit) {
    std::uint64_t before = progress.chunks;
    timer.expires_after(kQuietInterval);
    (void)co_await timer.async_wait(use_nothrow);
    if (co_await is_cancelled() || progress.chunks == before) break;
  }
  progress.drain_timer = nullptr;
  co_return status;
}

// Completes with the number of the first SIGHUP or SIGTERM the wrapper gets.
awaitable<int> termination_request(asio::signal_set& termination) {
  auto [ec, signal_number] =
      co_await termination.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    // Cancelled with the rest of the race: wait no further.
    co_return 0;
  }
  co_return signal_number;
}

// ---------------------------------------------------------------------------
// Start-up and the session.

struct Session {
  BlockingPool& pool;
  std::shared_ptr<const std::string> snapshot_path;
  Shared<CommandHistory> history;
  VirtualScreen screen;
  Shared<OscParser> parser;
  AsyncPty pty;
  RawMode raw_mode;
  asio::signal_set& window_changes;
  asio::signal_set& termination;
};

[[noreturn]] void exit_with_report(const Error& error) {
  std::string text = "Error: " + error.report() + "\n";
  (void)write_all_fd(STDERR_FILENO, text);
  ::_exit(1);
}

// The end of a session: the child is gone (or the wrapper was told to end),
// the tasks have been dropped. Never returns.
[[noreturn]] void finish(Session& s, const std::variant<Result<ExitStatus>, int>& outcome) {
  if (outcome.index() == 1) {
    // The wrapper itself was told to end: give the terminal back, take the
    // snapshot file away, then end by the same signal.
    int signal_number = std::get<1>(outcome);
    (void)s.raw_mode.restore();
    (void)write_all_fd(STDOUT_FILENO, "\r\n\x1b[?25h");
    ::unlink(s.snapshot_path->c_str());
    ::signal(signal_number, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
  }

  const Result<ExitStatus>& status = std::get<0>(outcome);
  if (!status) {
    report_task_error("Error waiting for child", status.error().message());
  }
  if (Status restored = s.raw_mode.restore(); !restored) exit_with_report(restored.error());
  (void)write_all_fd(STDOUT_FILENO, "\r\n");
  if (Status shown = write_all_fd(STDOUT_FILENO, "\x1b[?25h"); !shown) {
    exit_with_report(shown.error());
  }
  if (::unlink(s.snapshot_path->c_str()) != 0) {
    std::string warning = "Warning: Failed to cleanup virtual screen file: " +
                          Error::last_os().message() + "\n";
    (void)write_all_fd(STDERR_FILENO, warning);
  }
  std::string final_line = status ? "Process exited with status: " + status->to_string() + "\n"
                                  : std::string("Process terminated due to I/O error\n");
  (void)write_all_fd(STDOUT_FILENO, final_line);
  // Blocking jobs may still sit in reads that never return; nothing is torn
  // down, the process simply ends.
  ::_exit(0);
}

awaitable<void> run_session(Session& s) {
  OutputProgress progress;
  auto outcome = co_await (
      wait_and_drain(s.pty.child, progress) ||
      (input_pump(s.pool, std::move(s.pty.writer)) &&
       output_pump(std::move(s.pty.reader), s.parser, s.history, s.screen, progress) &&
       window_size_task(s.window_changes, s.screen, s.pty.master) &&
       heartbeat(s.snapshot_path)) ||
      termination_request(s.termination));
  switch (outcome.index()) {
    case 0:
      finish(s, std::variant<Result<ExitStatus>, int>(std::in_place_index<0>,
                                                      std::move(std::get<0>(outcome))));
    case 2:
      if (std::get<2>(outcome) != 0) {
        finish(s, std::variant<Result<ExitStatus>, int>(std::in_place_index<1>,
                                                        std::get<2>(outcome)));
      }
      break;
    default:
      break;
  }
  // The task group never completes: the window-size task and the heartbeat
  // run until cancelled. Should it end anyway, the wait decides.
  finish(s, std::variant<Result<ExitStatus>, int>(std::in_place_index<0>,
                                                  co_await s.pty.child.wait()));
}

// Everything start-up creates that must be undone when a later step fails.
struct StartupCleanup {
  std::string snapshot_path;
  RawMode* raw_mode = nullptr;

  [[noreturn]] void fail(const Error& error) {
    if (raw_mode != nullptr) (void)raw_mode->restore();
    if (!snapshot_path.empty()) ::unlink(snapshot_path.c_str());
    exit_with_report(error);
  }
};

void reopen_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    if (::open("/dev/null", O_RDWR) != fd) std::abort();
  }
}

int run(int argc, char** argv) {
  reopen_missing_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);

  // The run time: this thread runs the session's io_context; one worker
  // thread runs the throttle, so that an idle tick wakes that thread alone;
  // the blocking pool runs the calls that may block for long.
  std::optional<asio::io_context> session_context;
  std::optional<asio::thread_pool> workers;
  std::optional<BlockingPool> pool;
  try {
    session_context.emplace(1);
    workers.emplace(1);
    pool.emplace(512);
  } catch (const std::exception& e) {
    std::string text = std::string("Failed building the Runtime: ") + e.what() + "\n";
    (void)write_all_fd(STDERR_FILENO, text);
    return 101;
  }

  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) {
    std::string name = args.empty() ? "morvik_terminal_wrapper" : args[0];
    std::string usage = "Usage: " + name + " <executable> [args...]\nExample: " + name +
                        " /bin/zsh\n";
    (void)write_all_fd(STDERR_FILENO, usage);
    return 1;
  }
  const std::string& executable = args[1];
  std::vector<std::string> arguments(args.begin() + 2, args.end());

  StartupCleanup cleanup;
  Result<std::pair<std::uint16_t, std::uint16_t>> size = terminal_size();
  if (!size) cleanup.fail(size.error());
  auto [cols, rows] = *size;

  std::string directory = get_external_terminals_path();
  auto snapshot_path =
      std::make_shared<const std::string>(directory + "/" + std::to_string(::getpid()) + ".txt");
  if (Status made = create_snapshot_directory(directory); !made) cleanup.fail(made.error());
  Result<int> file = create_snapshot_file(*snapshot_path);
  if (!file) cleanup.fail(file.error());
  cleanup.snapshot_path = *snapshot_path;

  auto history = make_shared_locked<CommandHistory>();
  Result<VirtualScreen> screen =
      VirtualScreen::create(workers->get_executor(), rows, cols, *file, history);
  if (!screen) cleanup.fail(screen.error());
  auto parser = make_shared_locked<OscParser>();

  Result<AsyncPty> pty = AsyncPty::spawn(*pool, executable, arguments, WindowSize{rows, cols, 0, 0});
  if (!pty) cleanup.fail(pty.error());

  Result<RawMode> raw_mode = RawMode::enter();
  if (!raw_mode) cleanup.fail(raw_mode.error());
  cleanup.raw_mode = &*raw_mode;

  asio::signal_set window_changes(*session_context);
  asio::signal_set termination(*session_context);
  asio::error_code ec;
  window_changes.add(SIGWINCH, ec);
  if (!ec) termination.add(SIGHUP, ec);
  if (!ec) termination.add(SIGTERM, ec);
  if (ec) cleanup.fail(Error::os(ec.value()).context("failed to subscribe to signals"));

  Session session{*pool,  snapshot_path, history,         *screen,
                  parser, std::move(*pty), std::move(*raw_mode), window_changes, termination};
  cleanup.raw_mode = &session.raw_mode;
  asio::co_spawn(*session_context, run_session(session), asio::detached);
  session_context->run();
  // run_session always ends the process; reaching this point means the
  // session coroutine died abnormally.
  cleanup.fail(Error("the session ended unexpectedly"));
}

}  // namespace
}  // namespace morvik

int main(int argc, char** argv) { return morvik::run(argc, argv); }
