// A user's terminal for end-to-end tests: a pseudo-terminal whose master the
// test holds while the program under test runs on the slave as session leader,
// with the slave as its controlling terminal, standard input and standard
// output. Standard error goes to a pipe of its own so that messages and relayed
// bytes can be told apart. Output is collected continuously on a thread; all
// waiting is by deadline. Also small file and process helpers those tests share.
// It knows nothing about the program it runs and uses no test framework.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous for a loaded two-core machine; only reached when something is wrong.
inline constexpr milliseconds kDeadline{10000};

// Polls `done` every 20 ms until it returns true or `timeout` has passed; the
// result is the last answer of `done`.
bool wait_until(const std::function<bool()>& done, milliseconds timeout = kDeadline);

struct Launch {
  std::string path;               // the program to execute
  std::vector<std::string> argv;  // its whole argument vector, argv[0] included
  std::vector<std::string> env;   // its whole environment, "NAME=value" each
  unsigned short rows = 24;
  unsigned short cols = 80;
  std::string cwd = "/";
  mode_t umask = 022;
  // Runs in the test process after fork and before the program is executed;
  // the pid it receives is the one the program will have.
  std::function<void(pid_t)> before_exec;
};

class PtyProcess {
 public:
  // Throws std::runtime_error when the terminal or the process cannot be set up.
  explicit PtyProcess(const Launch& launch);
  ~PtyProcess();  // kills the process if it still runs and reaps it
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the program wrote to the terminal / to standard error so far.
  std::string output() const;
  std::size_t output_size() const;
  std::string errors() const;
  bool wait_output(std::string_view needle, milliseconds timeout = kDeadline) const;

  void type(std::string_view bytes);  // as if typed at the terminal
  void resize(unsigned short rows, unsigned short cols);
  // The slave's attributes, read through the master: now, and as they were
  // before the program started.
  termios attributes() const;
  const termios& initial_attributes() const { return initial_; }

  // The raw wait status once the process has ended and its output has been
  // read to the end; nothing if it still runs at the deadline.
  std::optional<int> wait_exit(milliseconds timeout = kDeadline);

  // The terminal goes away: stops reading and closes the master.
  void hang_up();

 private:
  struct Collector;
  void stop_collector();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int master_ = -1;
  termios initial_{};
  std::unique_ptr<Collector> collector_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);

// Runs a program without a terminal, its standard output captured and its
// standard error passed through; the exit status is that of waitpid.
struct Captured {
  int status = -1;
  std::string out;
};
Captured run_capture(const std::vector<std::string>& argv);

// "exited 3", "killed by signal 15", ... for failure messages.
std::string describe_status(int status);

}  // namespace morvik::e2e
