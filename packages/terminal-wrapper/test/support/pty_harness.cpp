// The end-to-end terminal: descriptors, the child side of fork, the output
// collector thread, and the small file and process helpers of pty_harness.h.
#include "support/pty_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace morvik::e2e {
namespace {

// Reads errno when the message is built, so it must be called straight after the failing call,
// before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Leaves the descriptor at -1 so a second call is harmless; the cleanup lambda and the destructors
// rely on that.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Loops over short writes and retries on EINTR; a zero-byte write counts as failure so the loop
// cannot spin.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// NUL-terminated pointer arrays over strings that outlive the fork.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  // The pointers are valid only while the string vector lives unchanged. They are built before
  // fork so the child does not have to allocate.
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, prepared before fork as plain descriptors and pointers so the child
// only has to make system calls.
struct ChildPlan {
  int slave;
  int error_pipe;
  int gate;
  int gate_release;
  mode_t umask;
  const char* cwd;
  const char* path;
  char* const* argv;
  char* const* envp;
};

// Between fork and exec: async-signal-safe calls only, leaving through _exit.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // The child inherits the parent's signal mask and exec keeps it, so the program would otherwise
  // start with the test's blocked signals.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // setsid must come first: TIOCSCTTY only gives a controlling terminal to a session leader that
  // has none. Exit codes 120 to 123 tell the failed step apart in the wait status.
  if (setsid() < 0) _exit(120);
  if (ioctl(plan.slave, TIOCSCTTY, 0) < 0) _exit(121);
  // The new descriptors 0, 1 and 2 lose O_CLOEXEC and survive exec; the originals close there.
  if (dup2(plan.slave, 0) < 0 || dup2(plan.slave, 1) < 0 || dup2(plan.error_pipe, 2) < 0) {
    _exit(122);
  }
  // The test process closes its end of the gate once it is done with the pid.
  close(plan.gate_release);
  // Blocks until read sees end of file, which happens only once every write end of the gate is
  // closed. That is why the child's own copy is closed just above.
  char byte;
  while (read(plan.gate, &byte, 1) < 0 && errno == EINTR) {
  }
  umask(plan.umask);
  if (chdir(plan.cwd) < 0) _exit(123);
  execve(plan.path, plan.argv, plan.envp);
  _exit(127);
}

}  // namespace

bool wait_until(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (done()) return true;
    // Checks once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Reads the master and the error pipe until both report their end or the
// test stops it through the wake pipe.
struct PtyProcess::Collector {
  // The master belongs to PtyProcess and is not closed here; the error pipe's read end is owned
  // and closed by the destructor.
  int master;
  int errors;
  int wake_read = -1;
  int wake_write = -1;
  // Guards out, err and both done flags; PtyProcess's accessors lock it directly.
  mutable std::mutex mutex;
  std::string out;
  std::string err;
  bool out_done = false;
  bool err_done = false;
  std::thread thread;

  Collector(int master_fd, int error_fd) : master(master_fd), errors(error_fd) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) < 0) fail("pipe2");
    wake_read = wake[0];
    wake_write = wake[1];
    // Started only after the wake pipe exists, because run() polls it.
    thread = std::thread([this] { run(); });
  }

  ~Collector() {
    stop();
    close_fd(errors);
    close_fd(wake_read);
    close_fd(wake_write);
  }

  // One byte on the wake pipe ends run()'s poll. Both streams are then marked done, so finished()
  // holds and wait_exit does not wait for an end of file that nobody will read. A second call
  // returns at once.
  void stop() {
    if (!thread.joinable()) return;
    char byte = 0;
    while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    std::lock_guard lock(mutex);
    out_done = true;
    err_done = true;
  }

  bool finished() const {
    std::lock_guard lock(mutex);
    return out_done && err_done;
  }

  // Appends what one read returns; false at the end of the stream. EIO is how
  // a master reports that nobody holds the slave any more.
  bool drain(int fd, std::string& into) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // A result of 0 is end of file on the pipe. Any other error, EIO from the master included,
    // also ends the stream.
    if (n <= 0) return false;
    std::lock_guard lock(mutex);
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void run() {
    while (true) {
      bool out_open;
      bool err_open;
      {
        std::lock_guard lock(mutex);
        out_open = !out_done;
        err_open = !err_done;
      }
      if (!out_open && !err_open) return;
      // Entries with fd -1 are ignored by poll, so an ended stream stops being watched and its
      // hang-up no longer wakes the loop.
      pollfd fds[3] = {{wake_read, POLLIN, 0},
                       {out_open ? master : -1, POLLIN, 0},
                       {err_open ? errors : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake byte wins: data still pending is not read.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0 && !drain(master, out)) {
        std::lock_guard lock(mutex);
        out_done = true;
      }
      if (fds[2].revents != 0 && !drain(errors, err)) {
        std::lock_guard lock(mutex);
        err_done = true;
      }
    }
  }
};

PtyProcess::PtyProcess(const Launch& launch) {
  // O_NOCTTY keeps the master from becoming the test process's controlling terminal.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  int slave = -1;
  int error_pipe[2] = {-1, -1};
  int gate[2] = {-1, -1};
  auto cleanup = [&] {
    close_fd(slave);
    close_fd(error_pipe[0]);
    close_fd(error_pipe[1]);
    close_fd(gate[0]);
    close_fd(gate[1]);
    close_fd(master_);
  };
  try {
    char name[128];
    // The slave cannot be opened before grantpt and unlockpt succeed.
    if (grantpt(master_) < 0 || unlockpt(master_) < 0 || ptsname_r(master_, name, sizeof name) != 0) {
      fail("pseudo-terminal set-up");
    }
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail(std::string("open ") + name);
    // Output post-processing off, so the test sees exactly the bytes the
    // program writes; the rest stays at the kernel's defaults.
    termios settings{};
    if (tcgetattr(slave, &settings) < 0) fail("tcgetattr");
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(slave, TCSANOW, &settings) < 0) fail("tcsetattr");
    if (tcgetattr(slave, &initial_) < 0) fail("tcgetattr");
    // Set before fork, so the program sees its size from the start.
    resize(launch.rows, launch.cols);
    if (pipe2(error_pipe, O_CLOEXEC) < 0 || pipe2(gate, O_CLOEXEC) < 0) fail("pipe2");

    auto argv = c_strings(launch.argv);
    auto envp = c_strings(launch.env);
    const ChildPlan plan{slave,        error_pipe[1],      gate[0],
                         gate[1],      launch.umask,       launch.cwd.c_str(),
                         launch.path.c_str(), argv.data(), envp.data()};
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) run_child(plan);

    // The parent's slave and pipe write end must go so that the master reports EIO and the pipe
    // reports end of file once the child's side closes.
    close_fd(slave);
    close_fd(error_pipe[1]);
    close_fd(gate[0]);
    collector_ = std::make_unique<Collector>(master_, error_pipe[0]);
    // The collector now owns this end; -1 keeps cleanup from closing it twice.
    error_pipe[0] = -1;
    // The child is still blocked on the gate here. If this throws, the catch kills and reaps it.
    if (launch.before_exec) launch.before_exec(pid_);
    // Closes the last write end of the gate, which releases the child towards exec.
    close_fd(gate[1]);
  } catch (...) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The collector thread polls the master, so it must stop before cleanup closes it.
    collector_.reset();
    cleanup();
    throw;
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // As in the catch: stop the thread before its master is closed.
  stop_collector();
  close_fd(master_);
}

void PtyProcess::stop_collector() {
  if (collector_) collector_->stop();
}

// These assume a collector, which every successfully constructed PtyProcess has.
std::string PtyProcess::output() const {
  std::lock_guard lock(collector_->mutex);
  return collector_->out;
}

std::size_t PtyProcess::output_size() const {
  std::lock_guard lock(collector_->mutex);
  return collector_->out.size();
}

std::string PtyProcess::errors() const {
  std::lock_guard lock(collector_->mutex);
  return collector_->err;
}

bool PtyProcess::wait_output(std::string_view needle, milliseconds timeout) const {
  return wait_until(
      [&] {
        std::lock_guard lock(collector_->mutex);
        return collector_->out.find(needle) != std::string::npos;
      },
      timeout);
}

void PtyProcess::type(std::string_view bytes) { write_all(master_, bytes); }

void PtyProcess::resize(unsigned short rows, unsigned short cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (ioctl(master_, TIOCSWINSZ, &size) < 0) fail("ioctl(TIOCSWINSZ)");
}

termios PtyProcess::attributes() const {
  termios settings{};
  if (tcgetattr(master_, &settings) < 0) fail("tcgetattr");
  return settings;
}

// One deadline covers both steps. For example, with a 1000 ms timeout and reaping after 300 ms,
// about 700 ms are left for reading the output to its end.
std::optional<int> PtyProcess::wait_exit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int result = 0;
  // Once reaped, the pid must not be waited for again, so repeat calls skip waitpid.
  const bool ended = reaped_ || wait_until(
                                    [&] {
                                      pid_t r = ::waitpid(pid_, &result, WNOHANG);
                                      return r == pid_;
                                    },
                                    timeout);
  if (!ended) return std::nullopt;
  if (!reaped_) {
    reaped_ = true;
    status_ = result;
  }
  // Clamped at zero, so an expired deadline still checks finished() once.
  const auto left = std::max(milliseconds(0),
                             std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  if (collector_ && !wait_until([&] { return collector_->finished(); }, left)) return std::nullopt;
  return status_;
}

// Closing the master is what the program sees as its terminal going away.
void PtyProcess::hang_up() {
  stop_collector();
  close_fd(master_);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvik-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place; the directory it creates is empty.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  // open's mode only applies when it creates the file, and then under the umask; the fchmod below
  // sets the exact mode either way.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  write_all(fd, content);
  ::fchmod(fd, mode);
  ::close(fd);
}

Captured run_capture(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) fail("pipe2");
  auto args = c_strings(argv);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Standard error stays the test's own. The pipe ends are O_CLOEXEC, so only the new descriptor
    // 1 survives exec.
    if (dup2(out[1], 1) < 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  Captured result;
  char buffer[4096];
  // Ends at end of file, which comes once the child and anything it started have closed the write
  // end; the parent's copy is closed above.
  while (true) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::string describe_status(int status) {
  // Exit code 127 here can also mean that exec failed in run_capture's child.
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace morvik::e2e
