// The pseudo-terminal layer: opening the pair, the child's start-up on the
// slave, the four handles (reads, writes and waits in the reactor, resizes as
// blocking jobs), and the user's terminal (size query, raw mode). Everything the child needs is
// prepared in the parent before fork, so the child side allocates nothing and
// calls only async-signal-safe functions until exec.
#include "pty.h"

#include "utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace morvik {

namespace {

// ---- descriptors and system errors ------------------------------------------

// Owns one descriptor and closes it on release.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// "ENOENT: No such file or directory": the symbolic name, then the description.
std::string symbolic_os_error(int errnum) {
  const char* name = strerrorname_np(errnum);
  std::string out = name ? name : "E" + std::to_string(errnum);
  return out + ": " + strerror(errnum);
}

// A failure reported by the reactor: system errors keep their display text.
Error error_from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return Error::os(ec.value());
  }
  return Error(ec.message());
}

bool is_system_error(const std::error_code& ec, int errnum) {
  return ec.value() == errnum &&
         (ec.category() == std::system_category() || ec.category() == asio::system_category());
}

Result<UniqueFd> duplicate_cloexec(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::last_os();
  return UniqueFd(dup);
}

// ---- the child's start-up, prepared in the parent ---------------------------

struct PasswdEntry {
  std::string home;
  std::string shell;
};

// The account entry of the real user id; nullopt when there is none.
std::optional<PasswdEntry> passwd_entry() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return PasswdEntry{entry.pw_dir ? entry.pw_dir : "", entry.pw_shell ? entry.pw_shell : ""};
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// HOME when set and valid UTF-8, else the account's home, else "/".
Result<std::string> resolve_home(const std::optional<PasswdEntry>& account) {
  if (const char* home = std::getenv("HOME"); home && is_valid_utf8(home)) return std::string(home);
  if (!account) return std::string("/");
  std::size_t bad = first_invalid_utf8(account->home);
  if (bad != std::string_view::npos) {
    return Error("invalid utf-8 sequence at byte " + std::to_string(bad))
        .context("failed to resolve home dir");
  }
  return account->home;
}

// Joins like a path: one separator between base and name; an empty base
// leaves name as it is.
std::string join_path(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// The program to execute: an absolute executable must pass the execute test;
// anything else is taken from the home directory when something exists there,
// else from the first PATH directory where it is executable.
Result<std::string> resolve_program(const std::string& executable, const std::string& home) {
  if (!executable.empty() && executable.front() == '/') {
    if (::access(executable.c_str(), X_OK) != 0) {
      return Error("Unable to spawn " + executable +
                   " because it doesn't exist on the filesystem or is not executable (" +
                   symbolic_os_error(errno) + ")");
    }
    return executable;
  }
  std::string in_home = join_path(home, executable);
  struct stat st {};
  if (::stat(in_home.c_str(), &st) == 0) return in_home;
  if (const char* path = std::getenv("PATH")) {
    std::string_view dirs(path);
    for (;;) {
      std::size_t colon = dirs.find(':');
      std::string candidate = join_path(std::string(dirs.substr(0, colon)), executable);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Error("Unable to spawn " + executable +
               " because it doesn't exist on the filesystem and was not found in PATH");
}

// The wrapper's environment unchanged, plus SHELL when it has none.
std::vector<std::string> child_environment(const std::optional<PasswdEntry>& account) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  if (std::getenv("SHELL") == nullptr) {
    std::string shell = "/bin/sh";
    if (account && is_valid_utf8(account->shell) && is_executable_file(account->shell)) {
      shell = account->shell;
    }
    env.push_back("SHELL=" + shell);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child side uses, built before fork.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* home;
  int slave;
  int error_fd;  // the write end of the exec-failure pipe (close-on-exec)
  int max_fd;    // highest descriptor to close when close_range is missing
  const sigset_t* parent_mask;
};

[[noreturn]] void child_fail(int error_fd) {
  int err = errno;
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void close_from(int first, int last, int max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
  for (int fd = first; fd <= std::min(last, max_fd); ++fd) ::close(fd);
}

// The child side of fork: straight steps, async-signal-safe calls only.
[[noreturn]] void child_start(const ChildPlan& plan) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(plan.slave, fd) < 0) child_fail(plan.error_fd);
    // dup2 onto itself keeps close-on-exec; the standard streams must survive exec.
    if (::fcntl(fd, F_SETFD, 0) < 0) child_fail(plan.error_fd);
  }
  if (::chdir(plan.home) < 0) child_fail(plan.error_fd);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  if (::sigaction(SIGPIPE, &dfl, nullptr) < 0) child_fail(plan.error_fd);
  for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM}) {
    if (::sigaction(sig, &dfl, nullptr) < 0) child_fail(plan.error_fd);
  }
  // The wrapper's own handlers must not run in the child before exec (exec
  // would reset them anyway); ignored signals stay ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        current.sa_handler != SIG_IGN) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, plan.parent_mask, nullptr);

  if (::setsid() < 0) child_fail(plan.error_fd);
  if (::ioctl(0, TIOCSCTTY, 0) < 0) child_fail(plan.error_fd);
  close_from(3, plan.error_fd - 1, plan.max_fd);
  close_from(plan.error_fd + 1, INT32_MAX, plan.max_fd);

  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan.error_fd);
}

// Starts the child on the slave and reports a failure of its start-up (up to
// and including exec) as the system error it ended with.
Result<pid_t> start_child(const std::string& executable, const std::vector<std::string>& arguments,
                          int slave) {
  auto account = passwd_entry();
  auto home = resolve_home(account);
  if (!home) return std::move(home).take_error();
  auto program = resolve_program(executable, *home);
  if (!program) return std::move(program).take_error();

  std::vector<std::string> argv_strings{executable};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_strings = child_environment(account);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return Error::last_os();
  UniqueFd error_read(pipe_fds[0]);
  UniqueFd error_write(pipe_fds[1]);

  rlimit limit{};
  int max_fd = 1023;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX)) - 1;
  }

  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  ChildPlan plan{program->c_str(), argv.data(), envp.data(), home->c_str(), slave,
                 error_write.get(), max_fd, &saved};
  pid_t pid = ::fork();
  if (pid == 0) child_start(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Error::os(fork_errno);

  error_write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    // The child ended before exec; reap it so nothing is left behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error::os(child_errno);
  }
  return pid;
}

// A new pseudo-terminal pair of the given size, both ends close-on-exec from
// the start (no window in which another thread's fork could inherit them).
Result<std::pair<UniqueFd, UniqueFd>> open_pair(WindowSize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return Error::last_os();
  if (::unlockpt(master.get()) != 0) return Error::last_os();
  UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) {
    // Kernels before 4.13 lack TIOCGPTPEER; open the slave by its name.
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return Error::last_os();
    slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) return Error::last_os();
  }
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return Error::last_os();
  return std::pair{std::move(master), std::move(slave)};
}

// Sends a line feed and the terminal's end-of-file character (when set), so
// that a reader in canonical mode gets the end of its line and end of input.
// The master is non-blocking: while the child's input queue is full, this
// waits for room as a blocking write would.
void send_eof(int fd) {
  termios attributes{};
  if (::tcgetattr(fd, &attributes) != 0) return;
  cc_t eof = attributes.c_cc[VEOF];
  if (eof == 0) return;
  const char bytes[2] = {'\n', static_cast<char>(eof)};
  std::size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = ::write(fd, bytes + done, sizeof bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A non-blocking master descriptor, registered with the reactor of the
// context whose coroutines use it. Registration waits for the first
// operation, since the handles are made before the session's context runs,
// and moves when an operation comes from another context (only tests do
// that, one context after the other). Closed on release.
class ReactorFd {
 public:
  explicit ReactorFd(int fd) : fd_(fd) {}
  ReactorFd(const ReactorFd&) = delete;
  ReactorFd& operator=(const ReactorFd&) = delete;
  ~ReactorFd() {
    int fd = release();
    if (fd >= 0) ::close(fd);
  }

  int get() const { return fd_; }

  Result<asio::posix::stream_descriptor*> bind(const asio::any_io_executor& executor) {
    if (fd_ < 0) return Error("the pseudo-terminal descriptor is closed");
    if (stream_ && stream_->get_executor() == executor) return &*stream_;
    if (stream_) {
      stream_->release();
      stream_.reset();
    }
    std::error_code ec;
    stream_.emplace(executor);
    stream_->assign(fd_, ec);
    if (ec) {
      stream_.reset();
      return error_from(ec);
    }
    return &*stream_;
  }

  // Leaves the reactor and hands the descriptor over.
  int release() {
    if (stream_) {
      stream_->release();
      stream_.reset();
    }
    return std::exchange(fd_, -1);
  }

 private:
  int fd_;
  std::optional<asio::posix::stream_descriptor> stream_;
};

// "\"...\"" with '"' and '\\' escaped and control characters as escapes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char decoded = decode_utf8(text, i);
    // An invalid byte stands for itself, one at a time.
    const std::size_t n = decoded.valid ? decoded.len : 1;
    const unsigned code = decoded.valid ? decoded.cp : static_cast<unsigned char>(text[i]);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        // C0 controls, DEL and the C1 controls U+0080..U+009F.
        if (code < 0x20 || code == 0x7F || (n == 2 && code >= 0x80 && code <= 0x9F)) {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\u{";
          if (code >= 0x10) out += digits[code >> 4];
          out += digits[code & 0xF];
          out += '}';
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace

// ---- the guarded platform objects -------------------------------------------

// A master descriptor that is read from or resized; closed on release.
struct PtyFd {
  explicit PtyFd(int fd) : io(fd) {}
  ReactorFd io;
  // Reads in a row that found output waiting and skipped the reactor.
  unsigned direct_reads = 0;
};

// The writing descriptor. Its release sends the end of input to the child as
// a job on the pool (that may wait while the child's input queue is full),
// then closes.
struct PtyWriterFd {
  PtyWriterFd(int fd, BlockingPool* pool) : io(fd), pool(pool) {}
  PtyWriterFd(const PtyWriterFd&) = delete;
  PtyWriterFd& operator=(const PtyWriterFd&) = delete;
  ~PtyWriterFd() {
    int fd = io.release();
    if (fd < 0) return;
    // Closed by the job, or when the job is dropped unrun.
    auto owned = std::make_shared<UniqueFd>(fd);
    pool->submit([owned] {
      send_eof(owned->get());
      owned->reset();
    });
  }
  ReactorFd io;
  BlockingPool* pool;
};

struct PtyProcess {
  pid_t pid;
};

// ---- exit status -------------------------------------------------------------

std::string ExitStatus::to_string() const {
  std::string out = "ExitStatus { code: " + std::to_string(code) + ", signal: ";
  out += signal ? "Some(" + quoted(*signal) + ")" : "None";
  return out + " }";
}

ExitStatus exit_status_from_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(wait_status)), {}};
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* description = sigdescr_np(sig);
    return ExitStatus{1, description ? utf8_lossy(description) : "Signal " + std::to_string(sig)};
  }
  return ExitStatus{1, {}};
}

// ---- operations -----------------------------------------------------------------

awaitable<Result<std::size_t>> AsyncPtyReader::read(std::span<char> buffer) const {
  if (!fd_) co_return Error("the pseudo-terminal reader is not open");
  // Output that is already waiting is read at once, without a round through
  // the reactor and the scheduler's queue; an empty master is waited for in
  // the reactor and then read the same way. Every few reads in a row go
  // through the reactor's own read instead, which lets the session's other
  // tasks run between the chunks of a flood that never leaves the master
  // empty.
  constexpr unsigned kDirectReadsInARow = 8;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    bool yield = false;
    auto direct = fd_->with([&](PtyFd& reader) -> std::optional<Result<std::size_t>> {
      if (++reader.direct_reads > kDirectReadsInARow) {
        reader.direct_reads = 0;
        yield = true;
        return std::nullopt;
      }
      ssize_t got;
      do {
        got = ::read(reader.io.get(), buffer.data(), buffer.size());
      } while (got < 0 && errno == EINTR);
      if (got >= 0) return static_cast<std::size_t>(got);
      // EIO: no process holds the slave any longer, the end of the output.
      if (errno == EIO) return std::size_t{0};
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        reader.direct_reads = 0;
        return std::nullopt;
      }
      return Error::last_os();
    });
    if (direct) co_return std::move(*direct);
    auto stream = fd_->with([&](PtyFd& reader) { return reader.io.bind(executor); });
    if (!stream) co_return std::move(stream).take_error();
    // A cancelled wait or read is taken off the reactor before it has read
    // anything, so the caller's buffer is never written after this returns.
    if (yield) {
      auto [ec, n] = co_await (*stream)->async_read_some(
          asio::buffer(buffer.data(), buffer.size()), use_nothrow);
      if (!ec) co_return n;
      if (ec == asio::error::eof || is_system_error(ec, EIO)) co_return std::size_t{0};
      if (ec == asio::error::operation_aborted) co_return Error("the read was cancelled");
      co_return error_from(ec);
    }
    // The master was found empty just now, so the next output is a new
    // readiness edge that this wait sees.
    auto [ec] = co_await (*stream)->async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return Error("the read was cancelled");
    if (ec) co_return error_from(ec);
  }
}

awaitable<Status> AsyncPtyWriter::write_all(std::string_view bytes) const {
  if (!fd_) co_return Error("the pseudo-terminal writer is not open");
  // As much as the master takes at once is written right away; the rest, if
  // any, waits for room in the reactor.
  std::size_t done = 0;
  Status direct = fd_->with([&](PtyWriterFd& writer) -> Status {
    while (done < bytes.size()) {
      ssize_t n = ::write(writer.io.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      if (n < 0) return Error::last_os();
      if (n == 0) return Error("failed to write whole buffer");
      done += static_cast<std::size_t>(n);
    }
    return {};
  });
  if (!direct || done == bytes.size()) co_return direct;
  auto executor = co_await asio::this_coro::executor;
  auto stream = fd_->with([&](PtyWriterFd& writer) { return writer.io.bind(executor); });
  if (!stream) co_return std::move(stream).take_error();
  std::string_view rest = bytes.substr(done);
  auto [ec, n] =
      co_await asio::async_write(**stream, asio::buffer(rest.data(), rest.size()), use_nothrow);
  if (ec == asio::error::operation_aborted) co_return Error("the write was cancelled");
  if (ec) co_return error_from(ec);
  if (n < rest.size()) co_return Error("failed to write whole buffer");
  co_return Status();
}

awaitable<Status> AsyncMaster::resize(WindowSize size) const {
  if (!fd_) co_return Error("the pseudo-terminal master is not open");
  auto job = [fd = fd_, size]() -> Status {
    winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
    int rc = fd->with([&](PtyFd& master) { return ::ioctl(master.io.get(), TIOCSWINSZ, &ws); });
    if (rc != 0) {
      int err = errno;
      return Error("failed to ioctl(TIOCSWINSZ): " + symbolic_os_error(err) + " (os error " +
                   std::to_string(err) + ")");
    }
    return {};
  };
  co_return co_await run_blocking(*pool_, std::move(job));
}

namespace {

// Reaps the child once it has ended; 0 when it has not ended yet.
Result<pid_t> reap(Locked<PtyProcess>& process, int& status) {
  return process.with([&](PtyProcess& child) -> Result<pid_t> {
    pid_t rc;
    do {
      rc = ::waitpid(child.pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Error::last_os();
    return rc;
  });
}

}  // namespace

awaitable<Result<ExitStatus>> AsyncPtyChild::wait() const {
  if (!process_) co_return Error("no child process");
  // A pidfd becomes readable when the child ends, so the wait sits in the
  // reactor and the reaping waitpid() no longer blocks. Kernels before 5.3
  // have none; the blocking job below serves them.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0u)));
  if (pidfd.get() >= 0) {
    asio::posix::stream_descriptor ended(co_await asio::this_coro::executor);
    std::error_code assigned;
    ended.assign(pidfd.get(), assigned);
    if (!assigned) {
      pidfd.release();
      for (;;) {
        int status = 0;
        auto reaped = reap(*process_, status);
        if (!reaped) co_return std::move(reaped).take_error();
        if (*reaped != 0) co_return exit_status_from_wait(status);
        auto [ec] = co_await ended.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
        if (ec == asio::error::operation_aborted) co_return Error("the wait was cancelled");
        if (ec) co_return error_from(ec);
      }
    }
  }
  auto job = [process = process_]() -> Result<ExitStatus> {
    return process->with([&](PtyProcess& child) -> Result<ExitStatus> {
      int status = 0;
      pid_t rc;
      do {
        rc = ::waitpid(child.pid, &status, 0);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) return Error::last_os();
      return exit_status_from_wait(status);
    });
  };
  co_return co_await run_blocking(*pool_, std::move(job));
}

// ---- spawn -----------------------------------------------------------------------

Result<AsyncPty> AsyncPty::spawn(BlockingPool& pool, const std::string& executable,
                                 const std::vector<std::string>& arguments, WindowSize size) {
  auto pair = open_pair(size);
  if (!pair) return Error("failed to openpty: " + pair.error().message());
  UniqueFd master = std::move(pair->first);
  UniqueFd slave = std::move(pair->second);

  auto pid = start_child(executable, arguments, slave.get());
  if (!pid) return std::move(pid).take_error();
  auto reader = duplicate_cloexec(master.get());
  if (!reader) return std::move(reader).take_error();
  auto writer = duplicate_cloexec(master.get());
  if (!writer) return std::move(writer).take_error();

  // Every descriptor of the master shares this one open file description,
  // which nobody but the wrapper holds: non-blocking, its reads and writes
  // can wait in the reactor.
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Error::last_os();

  int raw_master = master.get();
  AsyncPty pty;
  pty.master = AsyncMaster(make_shared_locked<PtyFd>(master.release()), &pool, raw_master);
  pty.reader = AsyncPtyReader(make_shared_locked<PtyFd>(reader->release()));
  pty.writer = AsyncPtyWriter(make_shared_locked<PtyWriterFd>(writer->release(), &pool));
  pty.child = AsyncPtyChild(make_shared_locked<PtyProcess>(PtyProcess{*pid}), &pool, *pid);
  // The slave closes here, on every path: from now on only the child holds it.
  return pty;
}

// ---- the user's terminal -------------------------------------------------------

Result<std::pair<std::uint16_t, std::uint16_t>> terminal_size() {
  winsize ws{};
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &ws) == 0) return std::pair{ws.ws_col, ws.ws_row};
  }
  UniqueFd tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return Error::last_os();
  if (::ioctl(tty.get(), TIOCGWINSZ, &ws) != 0) return Error::last_os();
  return std::pair{ws.ws_col, ws.ws_row};
}

RawMode::RawMode(int fd, bool owns_fd, const termios& saved)
    : fd_(fd), owns_fd_(owns_fd), active_(true), saved_(saved) {}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owns_fd_(std::exchange(other.owns_fd_, false)),
      active_(std::exchange(other.active_, false)),
      saved_(other.saved_) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    if (active_) (void)restore();
    if (owns_fd_) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owns_fd_ = std::exchange(other.owns_fd_, false);
    active_ = std::exchange(other.active_, false);
    saved_ = other.saved_;
  }
  return *this;
}

RawMode::~RawMode() {
  if (active_) (void)restore();
  if (owns_fd_) ::close(fd_);
}

Result<RawMode> RawMode::enter() {
  UniqueFd owned;
  int fd = STDIN_FILENO;
  if (!::isatty(fd)) {
    owned = UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (owned.get() < 0) return Error::last_os();
    fd = owned.get();
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Error::last_os();
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Error::last_os();
  bool owns = owned.get() >= 0;
  owned.release();
  return RawMode(fd, owns, saved);
}

Status RawMode::restore() {
  if (!active_) return {};
  active_ = false;
  if (::tcsetattr(fd_, TCSANOW, &saved_) != 0) return Error::last_os();
  return {};
}

}  // namespace morvik
