// The pseudo-terminal layer: starting the wrapped command on a new
// pseudo-terminal, the four handles through which the session reads, writes,
// resizes and waits, and the control of the user's own terminal (size query,
// raw mode). This is the only module that forks, execs, waits or touches
// termios and terminal ioctls. The master belongs to the wrapper alone, so it
// is non-blocking and its reads and writes wait in the awaiting coroutine's
// reactor; the child wait does too, through a pidfd. Resizes, and child waits
// on kernels without pidfds, are jobs on the blocking pool. The user's
// descriptors are never made non-blocking.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "locked.h"
#include "runtime.h"

namespace morvik {

// The kernel's window-size record, fields in its order; pixels always 0 here.
struct WindowSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// How the child ended: its exit code, or code 1 and the signal's description.
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> signal;

  // "ExitStatus { code: 0, signal: None }", or with Some("...") holding the
  // description quoted, with '"', '\\' and control characters escaped.
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Converts a waitpid() status: an exit gives its code, a signal gives code 1
// and the signal's description (invalid UTF-8 replaced by U+FFFD; "Signal N"
// when the system has none).
ExitStatus exit_status_from_wait(int wait_status);

struct PtyFd;
struct PtyWriterFd;
struct PtyProcess;

// Reads the child's output from a duplicate of the master.
class AsyncPtyReader {
 public:
  AsyncPtyReader() = default;
  // One read of at most buffer.size() bytes straight into buffer; 0 is the
  // end of the output (the kernel's EIO once no process holds the slave any
  // longer). Cancelling the awaiter takes nothing from the terminal.
  awaitable<Result<std::size_t>> read(std::span<char> buffer) const;

 private:
  friend struct AsyncPty;
  explicit AsyncPtyReader(std::shared_ptr<Locked<PtyFd>> fd) : fd_(std::move(fd)) {}

  std::shared_ptr<Locked<PtyFd>> fd_;
};

// The only writer of the master. Releasing the last copy sends a line feed
// and the terminal's end-of-file character (when set), then closes.
class AsyncPtyWriter {
 public:
  AsyncPtyWriter() = default;
  // Writes all of the bytes, which must stay alive until it completes.
  awaitable<Status> write_all(std::string_view bytes) const;

 private:
  friend struct AsyncPty;
  explicit AsyncPtyWriter(std::shared_ptr<Locked<PtyWriterFd>> fd) : fd_(std::move(fd)) {}

  std::shared_ptr<Locked<PtyWriterFd>> fd_;
};

// The master itself, for window-size changes.
class AsyncMaster {
 public:
  AsyncMaster() = default;
  awaitable<Status> resize(WindowSize size) const;
  // The master descriptor, for inspection only; owned by the handle.
  int fd() const { return raw_fd_; }

 private:
  friend struct AsyncPty;
  AsyncMaster(std::shared_ptr<Locked<PtyFd>> fd, BlockingPool* pool, int raw_fd)
      : fd_(std::move(fd)), pool_(pool), raw_fd_(raw_fd) {}

  std::shared_ptr<Locked<PtyFd>> fd_;
  BlockingPool* pool_ = nullptr;
  int raw_fd_ = -1;
};

// The started process. Releasing it neither signals nor waits for it.
class AsyncPtyChild {
 public:
  AsyncPtyChild() = default;
  // Waits for the direct child to terminate.
  awaitable<Result<ExitStatus>> wait() const;
  pid_t pid() const { return pid_; }

 private:
  friend struct AsyncPty;
  AsyncPtyChild(std::shared_ptr<Locked<PtyProcess>> process, BlockingPool* pool, pid_t pid)
      : process_(std::move(process)), pool_(pool), pid_(pid) {}

  std::shared_ptr<Locked<PtyProcess>> process_;
  BlockingPool* pool_ = nullptr;
  pid_t pid_ = -1;
};

struct AsyncPty {
  AsyncMaster master;
  AsyncPtyReader reader;
  AsyncPtyWriter writer;
  AsyncPtyChild child;

  // Opens a pseudo-terminal of the given size and starts executable (looked
  // up in the home directory, then along PATH) on its slave, with argv[0] as
  // given, in the home directory, as leader of a new session. The handles'
  // jobs run on pool, which must outlive them; reads, writes and waits are
  // registered with the reactor of the first context that awaits them, which
  // must outlive the handles too.
  static Result<AsyncPty> spawn(BlockingPool& pool, const std::string& executable,
                                const std::vector<std::string>& arguments, WindowSize size);
};

// (columns, rows) of the user's terminal: standard input when it is a
// terminal, else standard output, else /dev/tty.
Result<std::pair<std::uint16_t, std::uint16_t>> terminal_size();

// The user's terminal in raw mode (cfmakeraw), with the settings found before
// kept beside it. Addresses standard input when it is a terminal, else
// /dev/tty. restore() puts the saved settings back and reports failure; the
// destructor restores only when restore() was never called, ignoring failure.
class RawMode {
 public:
  static Result<RawMode> enter();

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Idempotent: after the first call (successful or not) it does nothing.
  Status restore();

 private:
  RawMode(int fd, bool owns_fd, const termios& saved);

  int fd_ = -1;
  bool owns_fd_ = false;
  bool active_ = false;
  termios saved_{};
};

}  // namespace morvik
