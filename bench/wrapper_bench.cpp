// The wrapper's benchmark harness: runs the same work bare in a
// pseudo-terminal, inside the wrapper, inside util-linux `script` (a relay
// that emulates nothing) and inside tmux (a relay that emulates everything),
// alternating the relays round by round, and prints medians and ratios to
// the bare run of the same round. Sections:
//
//   throughput  `cat` of a generated 64 MiB corpus and `seq 1 5000000`, at
//               80x24 and 200x50; every relayed byte is checked where the
//               relay must be exact
//   latency     one byte at a time through a raw-mode echo program
//   idle        CPU time and voluntary context switches of each relay around
//               an idle shell
//   memory      resident memory around an idle shell and after floods
//   snapshot    snapshot rewrites per second while `cat` floods the wrapper,
//               counted exactly by an LD_PRELOAD shim around ftruncate
//
// It owns no wrapper code: the wrapper is a program under test, found by path.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wrapper_count_truncate.h"

namespace {

using Clock = std::chrono::steady_clock;

// The corpus is 64 MiB. Its relayed copy is longer, because ONLCR adds a CR before each LF.
constexpr std::size_t kCorpusSize = 64u << 20;
// seq prints 5,000,000 lines, each relayed as digits plus CR LF.
constexpr int kSeqLast = 5000000;
// Keystrokes per latency run; each one makes a full round trip before the next is sent.
constexpr int kKeystrokes = 2000;
// A flood that produces nothing for this long has hung.
constexpr int kStallMillis = 60000;

// Elapsed seconds as a double, used for flood, tmux run and idle interval times.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Nanoseconds of a steady-clock time since that clock's epoch, as an integer. snapshot_section
// compares these with the end times in the truncation log.
int64_t monotonic_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes after every message, so progress appears at once even when standard output is a pipe or
// a file.
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

// The vector is taken by value, so the caller's order is kept; the result is NAN when it is empty.
// Example: {4, 1, 3, 2} sorts to 1 2 3 4, mid is 2, and the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Nearest-rank percentile.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // The rank is 1-based and clamped into 1..size. Example: 2000 samples at p = 99 give ceil(1980)
  // = 1980, which is element 1979 after sorting. Five samples give ceil(4.95) = 5, the maximum.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Single-quotes a word for sh. Each embedded quote closes the quote, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each argument is quoted and separated by one space. A relay that takes a single command string
// (script -c, tmux new-session, respawn-pane) then hands sh the same argv back.
std::string shell_join(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    out += shell_quote(word);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Workloads.

// splitmix64: the corpus must be the same bytes on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // Each call advances the state by a fixed increment and mixes the result, so the same seed
    // always gives the same sequence.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Modulo reduction, so n must be nonzero. below(100) yields 0 to 99, so chance(4) is true for 4
  // of those 100 values.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

// Realistic terminal output: build and test logs, compiler diagnostics,
// coloured `ls`-like listings, prose in several scripts including wide
// (double-cell) characters and emoji, long lines that wrap at both widths,
// progress lines redrawn with a carriage return, tabs and blank lines.
std::string generate_corpus() {
  static const char* const ascii_words[] = {
      "build",  "target", "linking", "object",  "warning", "unused",    "variable", "function",
      "return", "value",  "ignored", "request", "GET",     "/api/v1/",  "status",   "200",
      "OK",     "cache",  "miss",    "thread",  "worker",  "completed", "in",       "ms",
      "the",    "a",      "of",      "to",      "and",     "for",       "with",     "error",
      "src",    "lib",    "main.c",  "=",       "->",      "{",         "}",        "[ok]"};
  static const char* const unicode_words[] = {
      "café",      "naïve",  "Übergröße", "résumé",  "žluťoučký",   "Ελληνικά", "λόγος",
      "Привет",    "мир",    "שָׁלוֹם",      "مرحبا",   "हिन्दी",       "ñandú",    "façade",
      "→",         "✓",      "✗",         "…",       "•",           "—",        "«ok»"};
  static const char* const wide_words[] = {"日本語",   "漢字",     "中文字符", "한국어",
                                           "カタカナ", "ひらがな", "全角",     "🙂",
                                           "🚀",       "🎉",       "表示",     "測試"};
  static const char* const levels[] = {"\x1b[32mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m",
                                       "\x1b[1;31mERROR\x1b[0m", "\x1b[2mDEBUG\x1b[0m",
                                       "\x1b[36mTRACE\x1b[0m"};
  static const char* const colours[] = {"\x1b[31m", "\x1b[1;32m", "\x1b[34m", "\x1b[35;1m",
                                        "\x1b[38;5;208m", "\x1b[38;2;120;200;80m",
                                        "\x1b[4m",  "\x1b[7m", "\x1b[48;5;236m"};

  // A fixed seed keeps the corpus identical from run to run. This lets ensure_corpus_file find an
  // existing file equal and leave it alone.
  Random random(0x6d6f72766b);
  std::string out;
  out.reserve(kCorpusSize + 1024);
  std::string line;
  char number[64];
  // Appends count words to line, separated by a space or, 4% of the time, a tab. The wide roll
  // comes first and the Unicode roll applies to what is left. With 45 and 25 (prose) that gives
  // about 25% wide words, 0.75 x 45 = 33.75% other Unicode words, and ASCII for the rest.
  auto words = [&](std::size_t count, unsigned unicode_percent, unsigned wide_percent) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i) line += random.chance(4) ? "\t" : " ";
      if (random.chance(wide_percent)) {
        line += random.pick(wide_words);
      } else if (random.chance(unicode_percent)) {
        line += random.pick(unicode_words);
      } else {
        line += random.pick(ascii_words);
      }
    }
  };
  // Simulated milliseconds since the first log line. Each log line moves it forward 0 to 1999 ms,
  // and it yields the day (1 to 28), hour, minute, second and millisecond fields.
  uint64_t clock_ms = 0;
  while (out.size() < kCorpusSize) {
    line.clear();
    // Line kinds by value: 0-34 log, 35-49 diagnostic, 50-61 listing, 62-76 prose, 77-83 long,
    // 84-89 progress, 90-94 blank, 95-99 colour changes inside words.
    std::size_t kind = random.below(100);
    if (kind < 35) {
      // A log line: timestamp, coloured level, component, message.
      clock_ms += random.below(2000);
      std::snprintf(number, sizeof number, "2024-05-%02u %02u:%02u:%02u.%03u ",
                    static_cast<unsigned>(1 + clock_ms / 86400000 % 28),
                    static_cast<unsigned>(clock_ms / 3600000 % 24),
                    static_cast<unsigned>(clock_ms / 60000 % 60),
                    static_cast<unsigned>(clock_ms / 1000 % 60),
                    static_cast<unsigned>(clock_ms % 1000));
      line += number;
      line += random.pick(levels);
      line += " worker-";
      line += std::to_string(random.below(16));
      line += ": ";
      words(3 + random.below(14), 8, 3);
    } else if (kind < 50) {
      // A compiler diagnostic with a bold path and a coloured severity.
      std::snprintf(number, sizeof number, "\x1b[1msrc/module%zu/file%zu.cpp:%zu:%zu:\x1b[0m ",
                    random.below(40), random.below(200), 1 + random.below(3000),
                    1 + random.below(120));
      line += number;
      line += random.chance(60) ? "\x1b[1;35mwarning:\x1b[0m " : "\x1b[1;31merror:\x1b[0m ";
      words(4 + random.below(16), 2, 0);
    } else if (kind < 62) {
      // A listing entry: permissions, size, coloured name.
      std::snprintf(number, sizeof number, "-rw-r--r-- 1 user user %8zu ", random.below(1u << 24));
      line += number;
      line += random.pick(colours);
      words(1 + random.below(3), 20, 10);
      line += "\x1b[0m";
    } else if (kind < 77) {
      // Prose in several scripts, with wide characters.
      words(5 + random.below(30), 45, 25);
    } else if (kind < 84) {
      // A long line that wraps at 80 and often at 200 columns.
      words(40 + random.below(60), 10, 5);
    } else if (kind < 90) {
      // A progress line redrawn in place several times.
      for (std::size_t step = 0, steps = 2 + random.below(5); step <= steps; ++step) {
        // Each redraw returns to column 0 and erases the rest of the line. With steps = 4 it draws
        // 0, 25, 50, 75 and 100 percent with 0, 7, 15, 22 and 30 hashes.
        std::snprintf(number, sizeof number, "\r\x1b[K[%3zu%%] ", step * 100 / steps);
        line += number;
        line += std::string(step * 30 / steps, '#');
      }
    } else if (kind < 95) {
      // A blank line: only the newline below is added.
      line.clear();
    } else {
      // Colour changes in the middle of words.
      for (std::size_t i = 0, n = 3 + random.below(10); i < n; ++i) {
        line += random.pick(colours);
        words(1 + random.below(3), 15, 10);
        line += "\x1b[0m ";
      }
    }
    line += '\n';
    // The loop runs only while out is below kCorpusSize, so room is at least 1. room - 1 dots plus
    // the newline then fill it exactly.
    if (out.size() + line.size() > kCorpusSize) {
      // Pad the last line so the corpus is exactly kCorpusSize bytes.
      std::size_t room = kCorpusSize - out.size();
      out.append(room - 1, '.');
      out += '\n';
      break;
    }
    out += line;
  }
  return out;
}

// What a reader of the master sees of `text` written to a slave in its
// default (cooked) output mode: ONLCR turns each line feed into CR LF.
std::string through_onlcr(std::string_view text) {
  // Reserves an estimate of one extra byte per 16; the string still grows if lines are shorter.
  // Example: "a\nb\n" becomes "a\r\nb\r\n".
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// These are the exact bytes a reader of the master gets from `seq 1 5000000` in cooked mode. Each
// number is followed by CR LF, the CR coming from ONLCR.
std::string seq_output() {
  std::string out;
  out.reserve(44u << 20);
  char number[16];
  for (int i = 1; i <= kSeqLast; ++i) {
    // snprintf returns the count of characters written, so the append takes the number and CR LF
    // without the terminating NUL.
    int n = std::snprintf(number, sizeof number, "%d\r\n", i);
    out.append(number, static_cast<std::size_t>(n));
  }
  return out;
}

// Writes the corpus to `path` unless the file there already holds it.
bool ensure_corpus_file(const std::string& path, const std::string& corpus) {
  {
    // Reads the whole existing file and compares it with the corpus, so an unchanged file is not
    // rewritten on later runs.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (existing == corpus) return true;
    }
  }
  // Writes under a temporary name and renames it over the path, so the path holds either the old
  // file or the complete new one. Returns false if the write or the rename fails.
  std::string temporary = path + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(corpus.data(), static_cast<std::streamsize>(corpus.size()));
  out.close();
  return out && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Processes.

struct Child {
  // A pid of -1 and a master of -1 mean the child is already reaped and the master closed;
  // kill_and_reap and read_flood reset both fields to these values.
  pid_t pid = -1;
  int master = -1;
};

// Builds pointers into the strings of argv with a trailing null, as execvp needs. argv must
// outlive the result, which is why callers pass their own copy.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (std::string& word : argv) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv on the slave of a new pseudo-terminal of the given size, in
// the kernel's default termios (cooked, echo, ONLCR), as the session leader
// with the slave as its controlling terminal.
std::optional<Child> spawn_in_pty(std::vector<std::string> argv, uint16_t rows, uint16_t cols) {
  // The winsize fields are rows, then columns, then the pixel sizes, which are left at zero.
  winsize size{rows, cols, 0, 0};
  std::vector<char*> args = c_argv(argv);
  int master = -1;
  // No termios is passed, so the slave starts with the kernel's defaults. The expected outputs,
  // with their ONLCR CR LF, depend on that.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    std::perror("forkpty");
    return std::nullopt;
  }
  // Exit status 127 when the program cannot be executed; callers see this as a failed child
  // status.
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // The master was made close-on-exec just above, so children spawned later do not inherit it.
  return Child{pid, master};
}

int wait_exit(pid_t pid) {
  int status = 0;
  // Retries waitpid when a signal interrupts it; on any other failure the status stays 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Sends SIGKILL and then reaps, so no zombie is left. The fields are reset, so a second call does
// nothing.
void kill_and_reap(Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    wait_exit(child.pid);
    child.pid = -1;
  }
  if (child.master >= 0) ::close(child.master);
  child.master = -1;
}

// Runs argv to its end with standard input and output on /dev/null;
// returns its standard output when `capture`.
std::optional<std::string> run_command(std::vector<std::string> argv, bool capture = false) {
  // Without capture, standard output goes to /dev/null like standard error. With capture it goes
  // into a pipe whose O_CLOEXEC ends close at exec in the child, apart from the descriptor
  // duplicated onto standard output.
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> args = c_argv(argv);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(capture ? pipe_fds[1] : null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  std::string out;
  // Reads to end of file before waiting, so a child with more output than the pipe holds is not
  // left blocked while the parent waits for it.
  if (capture) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  int status = wait_exit(pid);
  // A nonzero exit or death by a signal gives nullopt, which callers treat as the command failing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool have_program(const char* name) {
  // `command -v` exits nonzero when the name is not found, and run_command turns that into
  // nullopt.
  return run_command({"sh", "-c", std::string("command -v ") + name}).has_value();
}

// ---------------------------------------------------------------------------
// Relays.

enum class Relay { bare, wrapper, script, tmux_detached, tmux_attached };

const char* relay_name(Relay relay) {
  switch (relay) {
    case Relay::bare: return "bare";
    case Relay::wrapper: return "wrapper";
    case Relay::script: return "script";
    case Relay::tmux_detached: return "tmux detached";
    case Relay::tmux_attached: return "tmux attached";
  }
  return "?";
}

// Options and discovered facts that every section reads. main makes wrapper, echo, shim and work
// absolute and fills in the tmux configurations and trailers.
struct Setup {
  std::string wrapper;
  std::string echo;
  std::string shim;
  std::string work;
  std::string corpus_path;
  // main sets these from --rounds and --idle-seconds, never below 1.
  int rounds = 3;
  int idle_seconds = 10;
  // When set, the throughput section runs at this size only ("80x24").
  std::string only_size;
  // main sets these from whether `command -v` finds each program; available() drops the relays
  // they gate.
  bool have_script = false;
  bool have_tmux = false;
  // tmux configurations: a detached pane stays after its command ends so
  // that it can be respawned; an attached session ends with its command.
  std::string tmux_detached_conf;
  std::string tmux_attached_conf;
  // Per exact relay, its own output around a child that prints nothing.
  std::map<Relay, std::string> trailers;
};

// Each tmux server gets its own socket under the work directory, so servers for different sections
// and sizes stay apart.
std::string tmux_socket(const Setup& setup, const std::string& name) {
  return setup.work + "/tmux-" + name + ".sock";
}

// argv that runs `payload` inside `relay` in the harness's pseudo-terminal.
std::vector<std::string> relayed(const Setup& setup, Relay relay,
                                 const std::vector<std::string>& payload) {
  // tmux_detached gets an empty argv. Its runs go through TmuxServer rather than the harness's
  // pseudo-terminal, and no caller here spawns that relay.
  std::vector<std::string> argv;
  switch (relay) {
    case Relay::bare:
      return payload;
    case Relay::wrapper:
      argv.push_back(setup.wrapper);
      argv.insert(argv.end(), payload.begin(), payload.end());
      return argv;
    case Relay::script:
      // script with -q -f -e -c and /dev/null as its typescript: quiet, flushing after each write,
      // returning the child's exit status, and saving nothing.
      return {"script", "-qfec", shell_join(payload), "/dev/null"};
    case Relay::tmux_attached:
      // The attached session runs in the harness's pseudo-terminal. Its configuration lacks
      // remain-on-exit, so it ends when its command ends.
      return {"tmux", "-S", tmux_socket(setup, "attached"), "-f", setup.tmux_attached_conf,
              "new-session", shell_join(payload)};
    case Relay::tmux_detached:
      break;
  }
  return {};
}

// What the relay itself adds after the child's output, when the relay must
// pass the child's bytes through unchanged: learnt from a run around `true`.
std::optional<std::string> exact_trailer(const Setup& setup, Relay relay) {
  // Only relays with an entry get byte-for-byte checking: bare, plus wrapper and script when their
  // run around `true` succeeded in main.
  auto found = setup.trailers.find(relay);
  if (found == setup.trailers.end()) return std::nullopt;
  return found->second;
}

// A tmux server with one detached session "bench" of a fixed size running an
// idle shell; runs are respawned into its pane.
struct TmuxServer {
  std::string socket;
  bool started = false;

  bool start(const Setup& setup, const std::string& name, uint16_t rows, uint16_t cols) {
    // Any socket left from an earlier run is removed before the server starts.
    socket = tmux_socket(setup, name);
    ::unlink(socket.c_str());
    // -x and -y fix the detached session's size, since no client gives it one.
    started = run_command({"tmux", "-S", socket, "-f", setup.tmux_detached_conf, "new-session",
                           "-d", "-s", "bench", "-x", std::to_string(cols), "-y",
                           std::to_string(rows), "/bin/sh"})
                  .has_value();
    if (!started) return false;
    std::optional<std::string> size =
        run_command({"tmux", "-S", socket, "display", "-p", "-t", "bench",
                     "#{pane_width}x#{pane_height}"},
                    true);
    std::string want = std::to_string(cols) + "x" + std::to_string(rows) + "\n";
    // A size mismatch is only reported; the server is still used.
    if (!size || *size != want) {
      say("  note: tmux pane is %s, not %s", size ? size->c_str() : "unknown\n", want.c_str());
    }
    return true;
  }
  std::optional<pid_t> server_pid() const {
    // The #{pid} format prints the server's process id, which the idle and memory sections sample
    // in /proc.
    std::optional<std::string> out = run_command({"tmux", "-S", socket, "display", "-p", "#{pid}"}, true);
    if (!out) return std::nullopt;
    return static_cast<pid_t>(std::atol(out->c_str()));
  }
  // Runs `shell_command` in the pane and waits until it has ended; returns
  // the seconds from the respawn to the end.
  std::optional<double> run(const std::string& shell_command) {
    // A counter shared by every server gives each run a fresh wait-for channel, so a signal left
    // over from one run cannot end the wait of another.
    static int channel_number = 0;
    std::string channel = "done" + std::to_string(++channel_number);
    Clock::time_point start = Clock::now();
    // The appended wait-for -S signals the channel when the payload ends, whatever its exit
    // status.
    std::string command = shell_command + "; tmux -S " + shell_quote(socket) + " wait-for -S " + channel;
    // respawn-pane -k kills whatever the pane runs, whether the idle shell or a finished run kept
    // by remain-on-exit, and then starts the command.
    if (!run_command({"tmux", "-S", socket, "respawn-pane", "-k", "-t", "bench", command})) {
      return std::nullopt;
    }
    if (!run_command({"tmux", "-S", socket, "wait-for", channel})) return std::nullopt;
    // The time includes starting the tmux clients for the respawn and the wait.
    return seconds_since(start);
  }
  void send_line(const std::string& line) {
    // -l sends the line as literal keys; Enter follows as a separate key.
    run_command({"tmux", "-S", socket, "send-keys", "-t", "bench", "-l", line});
    run_command({"tmux", "-S", socket, "send-keys", "-t", "bench", "Enter"});
  }
  void stop() {
    if (started) run_command({"tmux", "-S", socket, "kill-server"});
    started = false;
  }
};

// ---------------------------------------------------------------------------
// Reading the master.

// Whether a byte is printed text (outside every escape sequence), so that a
// keystroke's echo is found in a stream that a re-rendering relay decorates
// with cursor movement.
class GroundScanner {
 public:
  // The escape-sequence state persists across calls, so a sequence split between two reads is
  // still skipped. Bytes below 0x20 are never text; any byte from 0x20 up is, UTF-8 bytes
  // included.
  bool is_text(unsigned char c) {
    switch (state_) {
      case State::ground:
        if (c == 0x1b) {
          state_ = State::escape;
          return false;
        }
        return c >= 0x20;
      case State::escape:
        // CSI ('[') and the string introducers (']', 'P', '_', '^', 'X') get their own states. Any
        // other byte outside 0x20-0x2f is the escape's final byte.
        if (c == '[') {
          state_ = State::csi;
        } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          state_ = State::string;
        } else if (c < 0x20 || c > 0x2f) {
          state_ = State::ground;  // intermediates (0x20-0x2f) keep the escape open
        }
        return false;
      case State::csi:
        // A CSI ends at its final byte, 0x40 to 0x7e; the parameters and intermediates before it
        // are skipped.
        if (c >= 0x40 && c <= 0x7e) state_ = State::ground;
        return false;
      case State::string:
        // A string ends at BEL, or at ESC followed by a backslash, which string_escape checks.
        if (c == 0x07) state_ = State::ground;
        if (c == 0x1b) state_ = State::string_escape;
        return false;
      case State::string_escape:
        // An ESC not followed by a backslash returns to the string, so the string goes on.
        state_ = c == '\\' ? State::ground : State::string;
        return false;
    }
    return false;
  }

 private:
  enum class State { ground, escape, csi, string, string_escape };
  State state_ = State::ground;
};

// Waits up to `millis` for the master to be readable; false on timeout.
bool wait_readable(int fd, int millis) {
  // After EINTR the poll restarts with the full timeout, so the wait can run longer than millis.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, millis);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// One read of the master; 0 at its end (EIO once every slave is closed).
ssize_t read_master(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Any error other than EINTR is reported as 0, the same as end of file, so callers test a
    // single end condition.
    return 0;
  }
}

// Reads until `marker` has appeared in the text (escape sequences skipped)
// or `millis` have passed.
bool read_until_text(int fd, std::string_view marker, int millis) {
  GroundScanner scanner;
  std::string tail;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(millis);
  char buffer[65536];
  while (Clock::now() < deadline) {
    // The remaining time is rounded down to whole milliseconds and raised to at least 1. poll
    // therefore never gets 0, which would spin, or a negative value, which would wait forever.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (!wait_readable(fd, std::max(left, 1))) continue;
    ssize_t n = read_master(fd, buffer, sizeof buffer);
    // If the master ends before the marker appears, the marker can never come.
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(buffer[i]);
      if (!scanner.is_text(c)) continue;
      tail += static_cast<char>(c);
      // The tail holds only text bytes. Once it exceeds 4 x the marker length it is cut to the
      // last 2 x. For "<ready>" (7 bytes) it grows to 29 and drops to 14, still enough to catch a
      // marker split across reads.
      if (tail.size() > 4 * marker.size()) tail.erase(0, tail.size() - 2 * marker.size());
      if (tail.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

// Reads and drops whatever arrives for `millis`.
void drain(int fd, int millis) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(millis);
  char buffer[65536];
  while (Clock::now() < deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // Stops early when the master has ended; otherwise reads until the deadline.
    if (wait_readable(fd, std::max(left, 1)) && read_master(fd, buffer, sizeof buffer) <= 0) return;
  }
}

// ok is true exactly when problem is empty. seconds runs from the caller's start, taken before the
// spawn, to the master's end.
struct Flood {
  bool ok = false;
  double seconds = 0;
  uint64_t bytes = 0;
  // Steady-clock times of the first and last byte read.
  Clock::time_point first_byte{};
  Clock::time_point last_byte{};
  std::string problem;
};

// Reads the master as fast as possible until its end. With `expected`, every
// byte is compared: the child's output must arrive exactly, followed by
// exactly the relay's `trailer`.
Flood read_flood(Child& child, Clock::time_point start, const std::string* expected,
                 const std::string& trailer) {
  Flood flood;
  // Reads of 256 KiB, so a fast relay is drained in few calls.
  std::vector<char> buffer(1 << 18);
  std::string tail;
  // The offset of the first differing byte; once it is set, later reads are not compared.
  std::optional<uint64_t> mismatch;
  // The last bytes read, to tell a lost end of the output (a prefix of the
  // output, then the trailer) from corruption.
  std::string last_bytes;
  bool first = true;
  for (;;) {
    // kStallMillis without a byte counts as a hang. The child is killed and reaped, and the flood
    // returns without the exit-status and content checks below.
    if (!wait_readable(child.master, kStallMillis)) {
      flood.problem = "stalled";
      kill_and_reap(child);
      return flood;
    }
    ssize_t got = read_master(child.master, buffer.data(), buffer.size());
    if (got <= 0) break;
    auto n = static_cast<std::size_t>(got);
    flood.last_byte = Clock::now();
    if (first) flood.first_byte = flood.last_byte, first = false;
    if (expected != nullptr) {
      // in_payload is how much of this read falls within the expected output; the rest is a
      // trailer candidate. Example: with 10 expected bytes left and a 16-byte read, 10 bytes are
      // compared and 6 go to tail.
      std::size_t in_payload = 0;
      if (flood.bytes < expected->size()) {
        in_payload = std::min<std::size_t>(n, expected->size() - flood.bytes);
        // memcmp runs first and the byte loop only on a difference, so a matching read costs one
        // comparison.
        if (!mismatch && std::memcmp(buffer.data(), expected->data() + flood.bytes, in_payload) != 0) {
          for (std::size_t i = 0; i < in_payload; ++i) {
            if (buffer[i] != (*expected)[flood.bytes + i]) {
              mismatch = flood.bytes + i;
              break;
            }
          }
        }
      }
      // Appends at most the last 4096 bytes of each read, and cuts back to 4096 once the buffer
      // passes 8192. It therefore holds at least the last 4096 bytes read once that many have
      // arrived.
      last_bytes.append(buffer.data() + (n > 4096 ? n - 4096 : 0), std::min<std::size_t>(n, 4096));
      if (last_bytes.size() > 8192) last_bytes.erase(0, last_bytes.size() - 4096);
      // Bytes beyond the expected output go to tail, which stops growing once it holds 4096 bytes.
      if (tail.size() < 4096) tail.append(buffer.data() + in_payload, n - in_payload);
    }
    flood.bytes += n;
  }
  flood.seconds = seconds_since(start);
  // The child is reaped only after the master ends. A nonzero exit is a problem even when every
  // byte matched.
  int status = wait_exit(child.pid);
  child.pid = -1;
  ::close(child.master);
  child.master = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    flood.problem = "child status " + std::to_string(status);
  }
  if (expected != nullptr) {
    // kept is the total read minus the trailer's length: the part that should be the output.
    uint64_t kept = flood.bytes >= trailer.size() ? flood.bytes - trailer.size() : 0;
    // lost_end means the trailer arrived where the end of the output belonged. Example: 100
    // expected bytes, a 5-byte trailer and 90 bytes read give kept = 85. The trailer sits at 85-89
    // and the first mismatch at 85, which is at least 85, so the last 15 bytes were lost.
    bool lost_end = mismatch && *mismatch >= kept && kept < expected->size() &&
                    last_bytes.ends_with(trailer);
    if (lost_end) {
      flood.problem = "lost the last " + std::to_string(expected->size() - kept) +
                      " bytes of the output: the relay ended before relaying them";
    } else if (mismatch) {
      flood.problem = "content differs at byte " + std::to_string(*mismatch);
    } else if (flood.bytes < expected->size()) {
      flood.problem = "short by " + std::to_string(expected->size() - flood.bytes) + " bytes";
    } else if (tail != trailer) {
      flood.problem = std::to_string(tail.size()) + " bytes after the output, " +
                      std::to_string(trailer.size()) + " expected";
    }
  }
  flood.ok = flood.problem.empty();
  return flood;
}

// ---------------------------------------------------------------------------
// /proc.

std::string read_text(const std::string& path) {
  // Reads the whole file as text. A path that cannot be opened gives an empty string, so samples
  // of a process that has gone keep their defaults.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long status_field(const std::string& status, const char* name) {
  // Matches a field only at the start of a line, so callers prepend "\n" to cover the first line.
  // The value starts after the newline, the name and the colon (strlen + 2); atol skips the spaces
  // and stops at " kB". Example: "VmRSS:   3072 kB" gives 3072. Returns -1 when the field is
  // absent.
  std::size_t at = status.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + std::strlen(name) + 2);
}

struct CpuSample {
  // On-CPU time of the live threads (schedstat, nanoseconds).
  uint64_t run_ns = 0;
  // utime + stime of the whole process, dead threads included (clock ticks).
  uint64_t ticks = 0;
  // Context switches summed over the threads that are live at the sample.
  long voluntary = 0;
  long involuntary = 0;
  // The number of entries in /proc/<pid>/task at the sample.
  std::size_t threads = 0;
};

CpuSample sample_cpu(pid_t pid) {
  CpuSample sample;
  std::string base = "/proc/" + std::to_string(pid);
  // These are per-thread sums. A thread that ends between two samples drops out of run_ns and the
  // switch counts, while the process-wide ticks below keep its time.
  if (DIR* dir = ::opendir((base + "/task").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; every other entry is a thread id.
      if (entry->d_name[0] == '.') continue;
      std::string task = base + "/task/" + entry->d_name;
      // The first number in schedstat is the thread's time on CPU in nanoseconds.
      sample.run_ns += std::strtoull(read_text(task + "/schedstat").c_str(), nullptr, 10);
      std::string status = "\n" + read_text(task + "/status");
      sample.voluntary += std::max(0L, status_field(status, "voluntary_ctxt_switches"));
      sample.involuntary += std::max(0L, status_field(status, "nonvoluntary_ctxt_switches"));
      ++sample.threads;
    }
    ::closedir(dir);
  }
  // Fields 14 and 15 of stat, counted after the parenthesised command name.
  std::string stat = read_text(base + "/stat");
  // Fields are counted after the last ')' because the command name may contain spaces or
  // parentheses.
  std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // close + 2 skips the ')' and the space after it, so the first field read is field 3, the
    // state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Stops at field 15; fields 14 and 15 are utime and stime.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) sample.ticks += std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  return sample;
}

struct Memory {
  double rss_mib = NAN;
  double hwm_mib = NAN;
};

Memory sample_memory(pid_t pid) {
  std::string status = "\n" + read_text("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  long rss = status_field(status, "VmRSS");
  long hwm = status_field(status, "VmHWM");
  // Converts kB to MiB, so 3072 kB gives 3.0. A missing field leaves NAN, which prints as nan.
  if (rss >= 0) memory.rss_mib = static_cast<double>(rss) / 1024.0;
  if (hwm >= 0) memory.hwm_mib = static_cast<double>(hwm) / 1024.0;
  return memory;
}

// ---------------------------------------------------------------------------
// Sections.

struct Size {
  uint16_t rows;
  uint16_t cols;
  // Columns come first: {24, 80} prints as 80x24, the form --size takes.
  std::string name() const { return std::to_string(cols) + "x" + std::to_string(rows); }
};

// Rows, then columns. The first entry is the size used by every single-size section.
const Size kSizes[] = {{24, 80}, {50, 200}};

// Keeps the given order and drops script or either tmux relay when main did not find the program.
std::vector<Relay> available(const Setup& setup, std::vector<Relay> relays) {
  std::vector<Relay> out;
  for (Relay relay : relays) {
    bool tmux = relay == Relay::tmux_detached || relay == Relay::tmux_attached;
    if ((relay == Relay::script && !setup.have_script) || (tmux && !setup.have_tmux)) continue;
    out.push_back(relay);
  }
  return out;
}

// Each relay's list of per-round results, in rounds that start with a
// different relay each time so no relay always runs first or last.
template <typename Run>
std::map<Relay, std::vector<double>> alternate(const std::vector<Relay>& relays, int rounds,
                                               std::vector<std::map<Relay, double>>& per_round,
                                               Run run) {
  // Rotates the starting relay each round: with relays A B C, round 0 runs A B C, round 1 runs B C
  // A and round 2 runs C A B. A failed run is absent from that round's map and from the relay's
  // list.
  std::map<Relay, std::vector<double>> results;
  for (int round = 0; round < rounds; ++round) {
    std::map<Relay, double> this_round;
    for (std::size_t i = 0; i < relays.size(); ++i) {
      Relay relay = relays[(i + static_cast<std::size_t>(round)) % relays.size()];
      std::optional<double> value = run(relay);
      if (value) {
        results[relay].push_back(*value);
        this_round[relay] = *value;
      }
    }
    per_round.push_back(this_round);
  }
  return results;
}

// Median over rounds of (relay's value / bare value of the same round).
double paired_ratio(const std::vector<std::map<Relay, double>>& rounds, Relay relay) {
  // Pairs each relay's value with the bare value of the same round, so drift between rounds
  // cancels. Rounds missing either value, or with a bare value of 0, are skipped. Example: bare
  // 2.0 s and wrapper 2.5 s give 1.25 for that round.
  std::vector<double> ratios;
  for (const auto& round : rounds) {
    auto bare = round.find(Relay::bare);
    auto other = round.find(relay);
    if (bare != round.end() && other != round.end() && bare->second > 0) {
      ratios.push_back(other->second / bare->second);
    }
  }
  return median(ratios);
}

struct Goals {
  int met = 0;
  int missed = 0;
  // Prints a printf-style message after MET or MISSED. The format attribute counts the implicit
  // this as argument 1.
  void check(bool ok, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

void Goals::check(bool ok, const char* format, ...) {
  std::printf("  goal %s: ", ok ? "MET   " : "MISSED");
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
  // Increments whichever counter the outcome selects.
  ++(ok ? met : missed);
}

void throughput_section(const Setup& setup, const std::string& corpus_expected,
                        const std::string& seq_expected, Goals& goals) {
  say("\n== 1. Output throughput: median of %d alternated rounds; ratio = time / bare time "
      "(lower is better)\n",
      setup.rounds);
  // expected points at the exact relayed bytes, with ONLCR applied. with_attached_tmux is false
  // for seq, so only cat runs under attached tmux.
  struct Workload {
    const char* name;
    std::vector<std::string> payload;
    const std::string* expected;
    bool with_attached_tmux;
  };
  const Workload workloads[] = {
      {"cat corpus", {"cat", setup.corpus_path}, &corpus_expected, true},
      {"seq", {"seq", "1", std::to_string(kSeqLast)}, &seq_expected, false},
  };
  say("%-11s %-8s %-14s %9s %8s  %s\n", "workload", "size", "relay", "MB/s", "ratio", "relayed");
  for (const Size& size : kSizes) {
    if (!setup.only_size.empty() && setup.only_size != size.name()) continue;
    // One detached server per size, started at that size and stopped after both workloads.
    TmuxServer tmux;
    if (setup.have_tmux && !tmux.start(setup, "detached-" + size.name(), size.rows, size.cols)) {
      say("  note: the detached tmux server did not start\n");
    }
    for (const Workload& workload : workloads) {
      std::vector<Relay> wanted = {Relay::bare, Relay::wrapper, Relay::script};
      // tmux_detached joins only when this size's server started; tmux_attached also needs
      // have_tmux, which available() checks.
      if (tmux.started) wanted.push_back(Relay::tmux_detached);
      if (workload.with_attached_tmux) wanted.push_back(Relay::tmux_attached);
      std::vector<Relay> relays = available(setup, wanted);
      std::map<Relay, std::vector<uint64_t>> byte_counts;
      std::map<Relay, std::string> problems;
      std::vector<std::map<Relay, double>> rounds;
      auto times = alternate(relays, setup.rounds, rounds, [&](Relay relay) -> std::optional<double> {
        if (relay == Relay::tmux_detached) {
          // A detached tmux run is timed by TmuxServer::run and never read, so its byte count is
          // recorded as the expected size.
          std::optional<double> seconds = tmux.run(shell_join(workload.payload));
          if (seconds) byte_counts[relay].push_back(workload.expected->size());
          return seconds;
        }
        // The clock starts before the spawn, so each time includes the relay's start-up and exit.
        Clock::time_point start = Clock::now();
        std::optional<Child> child =
            spawn_in_pty(relayed(setup, relay, workload.payload), size.rows, size.cols);
        if (!child) return std::nullopt;
        // Only relays with a known trailer are compared byte for byte; the others are only
        // counted.
        std::optional<std::string> trailer = exact_trailer(setup, relay);
        Flood flood = read_flood(*child, start, trailer ? workload.expected : nullptr,
                                 trailer.value_or(""));
        byte_counts[relay].push_back(flood.bytes);
        if (!flood.ok) problems[relay] = flood.problem;
        // A stall discards the round's time. Other problems keep the time and are reported in the
        // relayed column.
        if (flood.problem == "stalled") return std::nullopt;
        return flood.seconds;
      });
      // MB/s divides the expected relayed size, in decimal megabytes, by the median time for every
      // relay, including the re-rendering relays whose own byte counts differ.
      auto mb = static_cast<double>(workload.expected->size()) / 1e6;
      for (Relay relay : relays) {
        double seconds = median(times[relay]);
        std::string relayed_note;
        if (exact_trailer(setup, relay)) {
          // The byte count shown is the first successful round's.
          relayed_note = problems.count(relay) ? "NOT EXACT: " + problems[relay]
                                               : "exact, " + std::to_string(byte_counts[relay].empty() ? 0 : byte_counts[relay].front()) + " bytes";
        } else if (relay == Relay::tmux_detached) {
          relayed_note = "not read (parsed by the server only)";
        } else {
          relayed_note = "re-rendered, " +
                         std::to_string(byte_counts[relay].empty() ? 0 : byte_counts[relay].front()) +
                         " bytes";
        }
        say("%-11s %-8s %-14s %9.1f %7.2fx  %s\n", workload.name, size.name().c_str(),
            relay_name(relay), mb / seconds, paired_ratio(rounds, relay), relayed_note.c_str());
      }
      // Goals are checked only when the wrapper produced at least one time.
      if (!times[Relay::wrapper].empty()) {
        double wrapper = paired_ratio(rounds, Relay::wrapper);
        if (setup.have_script) {
          double script = paired_ratio(rounds, Relay::script);
          // Both ratios are paired medians. The wrapper meets this goal at parity with script but
          // must beat tmux detached strictly below.
          goals.check(wrapper <= script, "%s %s: wrapper %.2fx at or ahead of script %.2fx",
                      workload.name, size.name().c_str(), wrapper, script);
        }
        if (tmux.started) {
          double tmux_ratio = paired_ratio(rounds, Relay::tmux_detached);
          goals.check(wrapper < tmux_ratio, "%s %s: wrapper %.2fx ahead of tmux detached %.2fx",
                      workload.name, size.name().c_str(), wrapper, tmux_ratio);
        }
        // Any recorded problem of the wrapper in any round, a nonzero exit included, misses this
        // goal.
        goals.check(!problems.count(Relay::wrapper), "%s %s: wrapper relays every byte exactly",
                    workload.name, size.name().c_str());
      }
    }
    tmux.stop();
  }
}

// Sends kKeystrokes single bytes one after another, each after the previous
// one's echo came back; returns the round trips in microseconds.
std::optional<std::vector<double>> keystroke_round_trips(const Setup& setup, Relay relay) {
  // Latency is measured only at 80x24.
  Size size = kSizes[0];
  std::optional<Child> child = spawn_in_pty(relayed(setup, relay, {setup.echo}), size.rows, size.cols);
  if (!child) return std::nullopt;
  std::vector<double> micros;
  // The echo program's "<ready>" must appear as text within 10 s before any keystroke is sent.
  bool ok = read_until_text(child->master, "<ready>", 10000);
  GroundScanner scanner;
  char buffer[4096];
  for (int i = 0; ok && i < kKeystrokes; ++i) {
    // Keys cycle through a to z, so each key differs from the one before it.
    const char key = static_cast<char>('a' + i % 26);
    Clock::time_point start = Clock::now();
    if (::write(child->master, &key, 1) != 1) ok = false;
    // Reads until this key appears as text. The scanner persists across keystrokes, so escape
    // sequences split across reads are followed.
    for (bool echoed = false; ok && !echoed;) {
      // Five seconds without output ends the run as a lost echo.
      if (!wait_readable(child->master, 5000)) {
        ok = false;
        break;
      }
      ssize_t n = read_master(child->master, buffer, sizeof buffer);
      if (n <= 0) ok = false;
      for (ssize_t k = 0; k < n; ++k) {
        auto c = static_cast<unsigned char>(buffer[k]);
        // Bytes inside escape sequences are ignored, so a sequence that happens to contain the
        // letter does not count as the echo.
        if (scanner.is_text(c) && c == static_cast<unsigned char>(key)) echoed = true;
      }
    }
    if (ok) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // A final 0x04 byte is sent and the master drained for up to 3 s before the kill, whether or not
  // the run succeeded.
  const char end = 0x04;
  if (::write(child->master, &end, 1) == 1) drain(child->master, 3000);
  kill_and_reap(*child);
  // One lost echo drops the whole run's samples.
  if (!ok) {
    say("  note: %s: echo lost after %zu keystrokes\n", relay_name(relay), micros.size());
    return std::nullopt;
  }
  return micros;
}

void latency_section(const Setup& setup, Goals& goals) {
  say("\n== 2. Keystroke round trip: %d single bytes through a raw-mode echo program at 80x24, "
      "%d alternated rounds pooled\n",
      kKeystrokes, setup.rounds);
  std::vector<Relay> relays =
      available(setup, {Relay::bare, Relay::wrapper, Relay::script, Relay::tmux_attached});
  std::map<Relay, std::vector<double>> samples;
  std::vector<std::map<Relay, double>> rounds;
  alternate(relays, setup.rounds, rounds, [&](Relay relay) -> std::optional<double> {
    // Every sample of every round is pooled for the median, p99 and max; only the round's median
    // feeds the paired ratio.
    std::optional<std::vector<double>> micros = keystroke_round_trips(setup, relay);
    if (!micros) return std::nullopt;
    samples[relay].insert(samples[relay].end(), micros->begin(), micros->end());
    return median(*micros);
  });
  say("%-14s %10s %10s %10s %12s\n", "relay", "median us", "p99 us", "max us", "median ratio");
  for (Relay relay : relays) {
    const std::vector<double>& s = samples[relay];
    say("%-14s %10.1f %10.1f %10.1f %11.2fx\n", relay_name(relay), median(s), percentile(s, 99),
        s.empty() ? NAN : *std::max_element(s.begin(), s.end()), paired_ratio(rounds, relay));
  }
  // The latency goals compare the pooled samples and need samples from both wrapper and script.
  if (!samples[Relay::wrapper].empty() && !samples[Relay::script].empty()) {
    const auto& w = samples[Relay::wrapper];
    const auto& s = samples[Relay::script];
    goals.check(median(w) <= median(s), "keystroke median: wrapper %.1f us at or below script %.1f us",
                median(w), median(s));
    goals.check(percentile(w, 99) <= percentile(s, 99),
                "keystroke p99: wrapper %.1f us no worse than script %.1f us", percentile(w, 99),
                percentile(s, 99));
  }
}

struct IdleSubject {
  Relay relay;
  std::optional<Child> child;
  pid_t pid = -1;
};

void idle_section(const Setup& setup, Goals& goals) {
  say("\n== 3. Idle cost: each relay around an idle shell, all at once, over %d s "
      "(per 10 s below)\n",
      setup.idle_seconds);
  Size size = kSizes[0];
  std::vector<IdleSubject> subjects;
  TmuxServer tmux;
  // All subjects run at the same time, so each is measured over the same interval. Bare and
  // attached tmux are not measured here.
  for (Relay relay : available(setup, {Relay::wrapper, Relay::script, Relay::tmux_detached})) {
    IdleSubject subject{relay, std::nullopt, -1};
    if (relay == Relay::tmux_detached) {
      // The tmux subject is the server process; the idle shell lives in its pane.
      if (!tmux.start(setup, "idle", size.rows, size.cols)) continue;
      std::optional<pid_t> pid = tmux.server_pid();
      if (!pid) continue;
      subject.pid = *pid;
    } else {
      // Wrapper and script each wrap an interactive /bin/sh in their own pseudo-terminal.
      subject.child = spawn_in_pty(relayed(setup, relay, {"/bin/sh"}), size.rows, size.cols);
      if (!subject.child) continue;
      subject.pid = subject.child->pid;
    }
    subjects.push_back(std::move(subject));
  }
  // Let start-up finish: the first snapshot, the prompt, the pool's threads.
  for (IdleSubject& subject : subjects) {
    if (subject.child) drain(subject.child->master, 300);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (IdleSubject& subject : subjects) {
    // A last short drain takes what arrived during the sleep, before the before-samples are taken.
    if (subject.child) drain(subject.child->master, 1);
  }
  std::vector<CpuSample> before;
  for (IdleSubject& subject : subjects) before.push_back(sample_cpu(subject.pid));
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(setup.idle_seconds));
  double seconds = seconds_since(start);
  // Scales every delta to a 10 s rate: a 20 s interval gives per_10s = 0.5.
  double per_10s = 10.0 / seconds;
  // Clock ticks per second for the stat times. At 100, a 3-tick delta is 30 ms before scaling.
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  say("%-14s %12s %14s %14s %12s %8s\n", "relay", "CPU ms", "CPU ms (ticks)", "voluntary cs",
      "involuntary", "threads");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    CpuSample after = sample_cpu(subjects[i].pid);
    // run_ns covers live threads only, while ticks is process-wide and coarse, so both columns are
    // shown.
    double cpu_ms = static_cast<double>(after.run_ns - before[i].run_ns) / 1e6 * per_10s;
    double tick_ms = static_cast<double>(after.ticks - before[i].ticks) * 1000.0 /
                     static_cast<double>(ticks_per_second) * per_10s;
    double voluntary = static_cast<double>(after.voluntary - before[i].voluntary) * per_10s;
    double involuntary = static_cast<double>(after.involuntary - before[i].involuntary) * per_10s;
    std::string threads = std::to_string(before[i].threads);
    // A thread count that changed during the interval prints as before->after, for example 3->4.
    if (after.threads != before[i].threads) threads += "->" + std::to_string(after.threads);
    say("%-14s %12.3f %14.1f %14.1f %12.1f %8s\n",
        subjects[i].relay == Relay::tmux_detached ? "tmux server" : relay_name(subjects[i].relay),
        cpu_ms, tick_ms, voluntary, involuntary, threads.c_str());
    if (subjects[i].relay == Relay::wrapper) {
      goals.check(cpu_ms <= 2.0, "idle CPU: wrapper %.3f ms per 10 s, at most 2 ms", cpu_ms);
      // What the behaviour needs: one thread woken per 100 ms tick of the
      // throttle, and per 2 s heartbeat three (the timer, the pool thread that
      // touches the file, the completion back on the session thread).
      double allowed = 100.0 + 3 * 5.0;
      // allowed is 115: 10 s / 100 ms gives 100 throttle wake-ups, and 10 s / 2 s gives 5
      // heartbeats of 3 wake-ups each.
      goals.check(voluntary <= allowed,
                  "idle wake-ups: wrapper %.0f voluntary switches per 10 s, at most %.0f "
                  "(100 ms throttle tick, 2 s heartbeat)",
                  voluntary, allowed);
    }
  }
  for (IdleSubject& subject : subjects) {
    if (subject.child) kill_and_reap(*subject.child);
  }
  tmux.stop();
}

// Types `cat corpus; echo <marker>` into the shell and waits for the marker;
// the marker is typed with quotes inside so its echo does not match.
bool flood_shell(Child& child, int number) {
  // For number 2 the shell receives FLOOD''2DONE and echo prints FLOOD2DONE. The terminal's echo
  // of the typed line still shows the quotes, so only the command's output matches.
  std::string line = "cat \"$MORVIK_BENCH_CORPUS\"; echo FLOOD''" +
                     std::to_string(number) + "DONE\n";
  if (::write(child.master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  // Waits up to kStallMillis for the marker in the text, with escape sequences skipped.
  return read_until_text(child.master, "FLOOD" + std::to_string(number) + "DONE", kStallMillis);
}

void memory_section(const Setup& setup, Goals& goals) {
  say("\n== 4. Memory: resident set (VmRSS) and its peak (VmHWM), MiB, around an idle shell at "
      "80x24, then after each of two 64 MiB floods\n");
  Size size = kSizes[0];
  say("%-14s %9s %9s %10s %10s %10s %10s\n", "relay", "idle rss", "idle hwm", "1: rss",
      "1: hwm", "2: rss", "2: hwm");
  ::setenv("MORVIK_BENCH_CORPUS", setup.corpus_path.c_str(), 1);
  // The corpus path reaches the typed command through MORVIK_BENCH_CORPUS, set just above before
  // any relay here starts, so the path needs no quoting in the line; the variable is unset when
  // the section ends.
  for (Relay relay : available(setup, {Relay::wrapper, Relay::script, Relay::tmux_detached})) {
    Memory idle, first, second;
    bool ok = true;
    if (relay == Relay::tmux_detached) {
      TmuxServer tmux;
      if (!tmux.start(setup, "memory", size.rows, size.cols)) continue;
      std::optional<pid_t> pid = tmux.server_pid();
      // The idle sample is taken one second after the server starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (pid) idle = sample_memory(*pid);
      // The idle shell itself runs the floods, as typed into the pane.
      for (int n = 1; pid && n <= 2 && ok; ++n) {
        std::string channel = "flood" + std::to_string(n);
        // The flood runs in the pane's shell, which signals its own channel when cat ends; memory
        // is sampled 300 ms later.
        tmux.send_line("cat \"$MORVIK_BENCH_CORPUS\"; tmux -S " + shell_quote(tmux.socket) +
                       " wait-for -S " + channel);
        ok = run_command({"tmux", "-S", tmux.socket, "wait-for", channel}).has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (n == 1 ? first : second) = sample_memory(*pid);
      }
      tmux.stop();
    } else {
      std::optional<Child> child = spawn_in_pty(relayed(setup, relay, {"/bin/sh"}), size.rows, size.cols);
      if (!child) continue;
      drain(child->master, 1000);
      idle = sample_memory(child->pid);
      // The floods are typed into the relayed shell. A failed flood stops the sequence and leaves
      // the later samples NAN.
      for (int n = 1; n <= 2 && ok; ++n) {
        ok = flood_shell(*child, n);
        drain(child->master, 300);
        (n == 1 ? first : second) = sample_memory(child->pid);
      }
      kill_and_reap(*child);
    }
    // Failed floods are flagged at the end of the row; missing samples print as nan.
    say("%-14s %9.2f %9.2f %10.2f %10.2f %10.2f %10.2f%s\n",
        relay == Relay::tmux_detached ? "tmux server" : relay_name(relay), idle.rss_mib,
        idle.hwm_mib, first.rss_mib, first.hwm_mib, second.rss_mib, second.hwm_mib,
        ok ? "" : "  (a flood failed)");
    // Three goals apply to the wrapper only: idle resident size, the lifetime peak after both
    // floods, and growth between the two floods.
    if (relay == Relay::wrapper) {
      goals.check(idle.rss_mib <= 4.0, "idle memory: wrapper %.2f MiB resident, at most 4 MiB",
                  idle.rss_mib);
      goals.check(second.hwm_mib <= 8.0, "peak memory: wrapper %.2f MiB after floods, at most 8 MiB",
                  second.hwm_mib);
      // A page or two of allocator noise is not growth.
      goals.check(second.rss_mib <= first.rss_mib + 0.25 && second.hwm_mib <= first.hwm_mib + 0.25,
                  "no growth from flood to flood: rss %.2f -> %.2f, hwm %.2f -> %.2f MiB",
                  first.rss_mib, second.rss_mib, first.hwm_mib, second.hwm_mib);
    }
  }
  ::unsetenv("MORVIK_BENCH_CORPUS");
}

void snapshot_section(const Setup& setup, const std::string& corpus_expected, Goals& goals) {
  say("\n== 5. Snapshot rewrites while `cat` floods the wrapper (every ftruncate of the "
      "snapshot file counted by an LD_PRELOAD shim; in-place time = its lseek to ftruncate)\n");
  say("%-8s %10s %10s %12s %14s %14s\n", "size", "flood s", "rewrites", "rewrites/s",
      "median us", "max us");
  for (const Size& size : kSizes) {
    // One log and one wrapper run per size; the log file is removed after that size is measured.
    std::string log_path = setup.work + "/truncate-" + size.name() + ".log";
    TruncateLog* log = TruncateLog::create(log_path);
    // A log that cannot be created ends the whole section, so any remaining size is skipped.
    if (log == nullptr) {
      say("  note: cannot create %s\n", log_path.c_str());
      return;
    }
    ::setenv("LD_PRELOAD", setup.shim.c_str(), 1);
    ::setenv(kTruncateLogVariable, log_path.c_str(), 1);
    // LD_PRELOAD and the log variable were set just above and are unset right after this spawn.
    // Only the wrapper and its children load the shim; no later child of the harness does.
    Clock::time_point start = Clock::now();
    // The pause lets start-up's first snapshot happen before the flood.
    std::optional<Child> child = spawn_in_pty(
        {setup.wrapper, "/bin/sh", "-c", "sleep 0.5; exec cat \"$0\"", setup.corpus_path},
        size.rows, size.cols);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv(kTruncateLogVariable);
    if (!child) return;
    // The flood is read as in the throughput runs, against the relayed corpus and the wrapper's
    // trailer, so its first and last byte times bound the count.
    Flood flood = read_flood(*child, start, &corpus_expected,
                             exact_trailer(setup, Relay::wrapper).value_or(""));
    int64_t from = monotonic_ns(flood.first_byte);
    int64_t to = monotonic_ns(flood.last_byte);
    std::vector<double> durations;
    // The shim's counter may pass the table's capacity; only the stored entries are read.
    uint64_t count = std::min<uint64_t>(log->count.load(), TruncateLog::capacity);
    for (uint64_t i = 0; i < count; ++i) {
      const TruncateLog::Entry& entry = log->entries[i];
      // Only truncations that end between the first and the last byte read are counted.
      if (entry.end_ns >= from && entry.end_ns <= to) {
        durations.push_back(static_cast<double>(entry.duration_ns) / 1e3);
      }
    }
    double flood_seconds = static_cast<double>(to - from) / 1e9;
    // Truncations per second of flood: 30 in 3.0 s gives 10.0, which meets the goal of at most 11.
    double rate = static_cast<double>(durations.size()) / flood_seconds;
    say("%-8s %10.2f %10zu %12.1f %14.1f %14.1f%s\n", size.name().c_str(), flood_seconds,
        durations.size(), rate, median(durations),
        durations.empty() ? NAN : *std::max_element(durations.begin(), durations.end()),
        flood.ok ? "" : ("  (" + flood.problem + ")").c_str());
    // Exactness is the throughput section's goal; here only the pace counts.
    goals.check(!durations.empty() && rate <= 11.0,
                "snapshot rewrites under a flood at %s: %.1f per second, about ten",
                size.name().c_str(), rate);
    TruncateLog::destroy(log);
    ::unlink(log_path.c_str());
  }
}

// Everything the relay writes around a child that writes nothing; nullopt if
// the run fails.
std::optional<std::string> output_around_true(const Setup& setup, Relay relay) {
  // Spawned at 80x24 with `true` as the payload, so everything read is the relay's own output.
  std::optional<Child> child = spawn_in_pty(relayed(setup, relay, {"true"}), kSizes[0].rows,
                                            kSizes[0].cols);
  if (!child) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Reads until the master ends or 10 s pass without output.
  while (wait_readable(child->master, 10000)) {
    ssize_t n = read_master(child->master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  kill_and_reap(*child);
  return out;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, so the printed form is unambiguous: CR LF prints as \x0d\x0a
    // and a backslash as \x5c.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// Returns exit code 2 for a usage error.
int usage() {
  std::fprintf(stderr,
               "usage: wrapper_bench --wrapper PATH --echo PATH --shim PATH --work DIR\n"
               "                     [--rounds N] [--idle-seconds S] [--size COLSxROWS] [SECTION...]\n"
               "sections: throughput latency idle memory snapshot (default: all)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value, or "" when the option is the last argument.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--wrapper") {
      setup.wrapper = value();
    } else if (arg == "--echo") {
      setup.echo = value();
    } else if (arg == "--shim") {
      setup.shim = value();
    } else if (arg == "--work") {
      setup.work = value();
    } else if (arg == "--rounds") {
      // atoi gives 0 for text that is not a number, and 0 is raised to 1.
      setup.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--idle-seconds") {
      setup.idle_seconds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--size") {
      setup.only_size = value();
    } else if (arg.starts_with("-")) {
      return usage();
    } else {
      sections.push_back(arg);
    }
  }
  // The four paths are required; every other option has a default.
  if (setup.wrapper.empty() || setup.echo.empty() || setup.shim.empty() || setup.work.empty()) {
    return usage();
  }
  // Sections always run in the order below, whatever order they were named in: "memory throughput"
  // runs throughput first.
  if (sections.empty()) sections = {"throughput", "latency", "idle", "memory", "snapshot"};
  auto wants = [&](const char* name) {
    return std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  ::signal(SIGPIPE, SIG_IGN);
  ::mkdir(setup.work.c_str(), 0755);
  // The wrapper looks a relative program up in the home directory and PATH,
  // so every path handed to a relay is made absolute.
  for (std::string* path : {&setup.wrapper, &setup.echo, &setup.shim, &setup.work}) {
    // realpath fails for a path that does not exist, which is why the work directory is created
    // just above.
    char* absolute = ::realpath(path->c_str(), nullptr);
    if (absolute == nullptr) {
      std::fprintf(stderr, "wrapper_bench: %s: %s\n", path->c_str(), std::strerror(errno));
      return 1;
    }
    *path = absolute;
    // realpath's result is allocated with malloc, so it is freed once copied.
    std::free(absolute);
  }

  // One environment for every relay and child.
  if (std::getenv("MORVIK_TMPDIR") == nullptr) {
    // A MORVIK_TMPDIR already in the environment is kept. Otherwise a private tmp directory under
    // the work directory is created and exported.
    std::string tmp = setup.work + "/tmp";
    ::mkdir(tmp.c_str(), 0700);
    ::setenv("MORVIK_TMPDIR", tmp.c_str(), 1);
  }
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("PS1", "$ ", 1);
  ::unsetenv("ENV");
  ::unsetenv("TMUX");

  // The settings above are in place before any child starts: a fixed TERM, a UTF-8 locale, /bin/sh
  // with a plain prompt, no ENV startup file and no inherited TMUX variable.
  setup.have_script = have_program("script");
  setup.have_tmux = have_program("tmux");
  if (!setup.have_script) say("note: util-linux script not found; its column is left out\n");
  if (!setup.have_tmux) say("note: tmux not found; its column is left out\n");
  setup.tmux_detached_conf = setup.work + "/tmux-detached.conf";
  setup.tmux_attached_conf = setup.work + "/tmux-attached.conf";
  // The detached configuration keeps a pane after its command ends so TmuxServer can respawn it.
  // Both configurations turn the status line off, so the pane gets every row.
  std::ofstream(setup.tmux_detached_conf) << "set -g status off\nset -g remain-on-exit on\n";
  std::ofstream(setup.tmux_attached_conf) << "set -g status off\n";

  // Bare output is checked with an empty trailer. The tmux relays get no entry and are never
  // compared byte for byte.
  setup.trailers[Relay::bare] = "";
  for (Relay relay : available(setup, {Relay::wrapper, Relay::script})) {
    std::optional<std::string> trailer = output_around_true(setup, relay);
    if (!trailer) {
      say("note: %s did not run around `true`; its output is not checked\n", relay_name(relay));
      continue;
    }
    say("%s adds \"%s\" after the output\n", relay_name(relay), printable(*trailer).c_str());
    setup.trailers[relay] = *trailer;
  }

  setup.corpus_path = setup.work + "/corpus.txt";
  std::string corpus = generate_corpus();
  if (!ensure_corpus_file(setup.corpus_path, corpus)) {
    std::fprintf(stderr, "cannot write %s\n", setup.corpus_path.c_str());
    return 1;
  }
  // This is what a reader of the master must see from the cat workload; the raw corpus string is
  // dropped right after.
  std::string corpus_expected = through_onlcr(corpus);
  corpus = std::string();

  say("wrapper benchmarks: %s, MORVIK_TMPDIR=%s, %ld processors\n", setup.wrapper.c_str(),
      std::getenv("MORVIK_TMPDIR"), ::sysconf(_SC_NPROCESSORS_ONLN));
  Goals goals;
  // seq_output() builds the expected seq bytes only when the throughput section runs; the
  // temporary lives for the whole call.
  if (wants("throughput")) throughput_section(setup, corpus_expected, seq_output(), goals);
  if (wants("latency")) latency_section(setup, goals);
  if (wants("idle")) idle_section(setup, goals);
  if (wants("memory")) memory_section(setup, goals);
  if (wants("snapshot")) snapshot_section(setup, corpus_expected, goals);
  say("\nwrapper goals: %d met, %d missed\n", goals.met, goals.missed);
  // Returns 0 even when goals are missed; the summary line above carries the result.
  return 0;
}
