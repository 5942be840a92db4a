// The emulated screen and the virtual screen that publishes it.
//
// EmulatedScreen owns the grid of cells (main and alternate screen, no
// scrollback) that libvterm's state layer draws into, and renders it as the
// plain screen text of the snapshot file. VirtualScreen ties one emulated
// screen to the open snapshot file, the command history and the throttle
// that paces rewrites. Neither knows where the file lives nor when output
// arrives; the session decides that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "error.h"
#include "locked.h"
#include "shell_integration.h"
#include "throttle.h"

namespace morvik {

// The open snapshot file, closed with its last reference; defined in screen.cpp.
class SnapshotFile;

// A terminal emulator reduced to what the snapshot needs: feed bytes, take
// the text. Not thread-safe; VirtualScreen guards it with its own mutex.
class EmulatedScreen {
 public:
  // A blank main screen of rows x cols cells (each at least 1).
  EmulatedScreen(uint16_t rows, uint16_t cols);
  ~EmulatedScreen();
  EmulatedScreen(const EmulatedScreen&) = delete;
  EmulatedScreen& operator=(const EmulatedScreen&) = delete;

  // Interprets one chunk of output; decoder and escape-parser state carry
  // over to the next chunk.
  void feed(std::string_view bytes);
  // The screen being displayed as plain text: continued rows joined, rows
  // separated by "\n", no trailing line feed.
  std::string text() const;
  // Replaces the emulator by a fresh one of the new size (at least 1 x 1)
  // and replays the current text into it, each row from the first column.
  // Caret, modes, colours, the alternate screen and half-received input are
  // dropped; a line wider than the new width wraps, and rows beyond the new
  // height scroll away at the top.
  void resize(uint16_t rows, uint16_t cols);
  uint16_t rows() const;
  uint16_t cols() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A copyable handle on the shared emulated screen, snapshot file, command
// history and throttle. Every rewrite of the snapshot file goes through it.
class VirtualScreen {
 public:
  // Builds the handle, starts the throttle's worker on `executor` and writes
  // the first snapshot; returns the error of that write. Takes ownership of
  // `fd` (closed with the last reference, also on failure).
  static Result<VirtualScreen> create(asio::any_io_executor executor, uint16_t rows, uint16_t cols,
                                      int fd, Shared<CommandHistory> history);

  // Rewrites the snapshot file now, on the caller's thread.
  Status write_to_file() const;
  // Feeds one chunk of output to the screen, then schedules a snapshot.
  void feed(std::string_view bytes) const;
  // Hands a rewrite of the snapshot file to the throttle; reports nothing.
  void schedule_snapshot() const;
  // Rebuilds the screen at the new size from its current text, then
  // schedules a snapshot.
  void resize(uint16_t rows, uint16_t cols) const;

 private:
  VirtualScreen(Shared<EmulatedScreen> screen, Shared<SnapshotFile> file,
                Shared<CommandHistory> history, Throttle throttle);

  Shared<EmulatedScreen> screen_;
  Shared<SnapshotFile> file_;
  Shared<CommandHistory> history_;
  Throttle throttle_;
};

}  // namespace morvik
