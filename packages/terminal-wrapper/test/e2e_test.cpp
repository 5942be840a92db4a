// The built wrapper program, driven from the outside through a real
// pseudo-terminal: its command line, the child it starts, the session's
// snapshot file, resizes, the relay of bytes, the user's terminal settings,
// the safe handling of the shared snapshot directory and its ending on signals.
#include "support/pty_harness.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

namespace morvik::e2e {
namespace {

namespace fs = std::filesystem;

// The wrapper's path comes from the build; SetUp skips every test when that file is not
// executable.
const std::string kWrapper = MORVIK_WRAPPER_PATH;

// The snapshot before the child has written anything or started a command.
const std::string kFirstSnapshot = "---\ncwd: ''\ncurrent_command: ''\nlast_commands: []\n---\n\n";

// A child that waits silently for one line and then exits with code 0.
const std::vector<std::string> kWaitForLine = {"sh", "-c", "IFS= read -r line"};

// What the wrapper writes after the child has ended, raw mode already off.
std::string session_end(const std::string& status) {
  // Tests compare it with ends_with, so these bytes must be the very last the wrapper writes to
  // the terminal.
  return "\r\n\x1b[?25hProcess exited with status: " + status + "\n";
}
const std::string kCleanExit = "ExitStatus { code: 0, signal: None }";

// Skips the closing marker's five bytes plus the blank line after it; on kFirstSnapshot the first
// match is the "\n---\n" after "[]", so the text is empty. No marker also gives an empty string.
std::string screen_text(const std::string& snapshot) {
  const auto end = snapshot.find("\n---\n");
  return end == std::string::npos ? std::string() : snapshot.substr(end + 6);
}

// One EXPECT per field, so a failure names the flag set, control characters or speed that the
// wrapper left changed.
void expect_same_attributes(const termios& before, const termios& after) {
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
  EXPECT_EQ(cfgetispeed(&before), cfgetispeed(&after));
  EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
}

// Canonical input, echo and signal generation all off: the state the wrapper puts the user's
// terminal in while a session runs.
bool raw_mode(const termios& settings) {
  return (settings.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// lstat, not stat, so a dangling symlink or a link left at a path still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the sticky, setuid and setgid bits so 01777 can be compared; a failed lstat leaves the
// zeroed struct and gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Splits a NUL-separated block such as /proc/<pid>/environ: "A=1\0B=2\0" gives ["A=1", "B=2"], the
// trailing NUL adding no empty entry. Sorted, so the order the variables were passed in does not
// matter.
std::vector<std::string> split_env(const std::string& block) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < block.size()) {
    auto end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Each test gets its own temporary directory, holding the home directory and, through
// MORVIK_TMPDIR, the snapshot directory.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kWrapper.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the wrapper program is not built: " << kWrapper;
    }
    fs::create_directory(home_);
  }

  // Where the wrapper keeps its snapshots, under the directory that MORVIK_TMPDIR names.
  std::string terminals() const { return tmp_ / ".terminals"; }
  // Keyed by p.pid(), which is the wrapper's own pid: the harness execs the wrapper directly.
  std::string snapshot_path(pid_t pid) const {
    return terminals() + "/" + std::to_string(pid) + ".txt";
  }
  // "<missing>" never equals an expected snapshot, so pollers keep waiting and failure messages
  // show that the file was absent.
  std::string snapshot(const PtyProcess& p) const {
    return read_file(snapshot_path(p.pid())).value_or("<missing>");
  }

  // A small fixed environment, so the child's environment can be predicted exactly in
  // ChildStartState.
  std::vector<std::string> environment() const {
    return {"HOME=" + home_, "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color",
            "SHELL=/bin/sh", "MORVIK_TMPDIR=" + tmp_.path()};
  }

  // argv[0] is the wrapper's path; the child's command and arguments follow unchanged.
  Launch wrapper(const std::vector<std::string>& command) const {
    Launch launch;
    launch.path = kWrapper;
    launch.argv = {kWrapper};
    launch.env = environment();
    launch.argv.insert(launch.argv.end(), command.begin(), command.end());
    return launch;
  }

  void expect_first_snapshot(const PtyProcess& p) const {
    EXPECT_TRUE(wait_until([&] { return snapshot(p) == kFirstSnapshot; })) << snapshot(p);
  }

  // The child of kWaitForLine is given its line; the session ends normally.
  void finish_session(PtyProcess& p) const {
    // A carriage return, as a key press sends; the child's terminal in its default mode turns it
    // into the newline that read waits for.
    p.type("\r");
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running; output: " << p.output();
    EXPECT_EQ(describe_status(*status), "exited 0") << p.errors();
    EXPECT_TRUE(p.output().ends_with(session_end(kCleanExit))) << p.output();
    // A normal ending removes the session's snapshot file.
    EXPECT_FALSE(exists(snapshot_path(p.pid())));
  }

  // Start-up failed: status 1, an error report naming `about`, nothing on the
  // terminal and its settings untouched.
  void expect_startup_failure(PtyProcess& p, const std::string& about) {
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running; output: " << p.output();
    EXPECT_EQ(describe_status(*status), "exited 1");
    EXPECT_TRUE(p.errors().starts_with("Error: ")) << p.errors();
    EXPECT_NE(p.errors().find(about), std::string::npos) << p.errors();
    EXPECT_EQ(p.output(), "");
    expect_same_attributes(p.initial_attributes(), p.attributes());
  }

  // Declared before home_, whose initialiser reads it; swapping the two would build home_ from an
  // unconstructed directory.
  TempDir tmp_;
  std::string home_ = tmp_ / "home";
};

// argv[0] is replaced so the usage text must name the program as invoked. No .terminals directory
// appears: usage is checked before anything is created.
TEST_F(Wrapper, UsageWithoutExecutable) {
  Launch launch = wrapper({});
  launch.argv = {"morvik_terminal_wrapper"};
  PtyProcess p(launch);
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_status(*status), "exited 1");
  EXPECT_EQ(p.errors(),
            "Usage: morvik_terminal_wrapper <executable> [args...]\n"
            "Example: morvik_terminal_wrapper /bin/zsh\n");
  EXPECT_EQ(p.output(), "");
  EXPECT_FALSE(exists(terminals()));
  expect_same_attributes(p.initial_attributes(), p.attributes());
}

// An absolute path is reported with its errno, a bare name with the PATH search; "--help" shows
// that the wrapper parses no options of its own.
TEST_F(Wrapper, SpawnFailures) {
  struct Case {
    const char* name;
    std::string executable;
    std::string report;
  };
  const Case cases[] = {
      {"absolute path missing", "/nope",
       "Error: Unable to spawn /nope because it doesn't exist on the filesystem or is not "
       "executable (ENOENT: No such file or directory)\n"},
      {"bare name not in PATH", "no-such-program-e2e",
       "Error: Unable to spawn no-such-program-e2e because it doesn't exist on the filesystem "
       "and was not found in PATH\n"},
      {"leading hyphen is an executable, not an option", "--help",
       "Error: Unable to spawn --help because it doesn't exist on the filesystem and was not "
       "found in PATH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess p(wrapper({c.executable}));
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_status(*status), "exited 1");
    EXPECT_EQ(p.errors(), c.report);
    EXPECT_EQ(p.output(), "");
    expect_same_attributes(p.initial_attributes(), p.attributes());
    // A failed start-up takes its snapshot file with it.
    EXPECT_TRUE(fs::is_directory(terminals()));
    EXPECT_FALSE(exists(snapshot_path(p.pid())));
  }
}

// The wrapper itself exits 0 whatever the child did; the child's code or signal appears only in
// the final line.
TEST_F(Wrapper, ChildExitStatusInFinalLine) {
  // Found in the home directory; a leading hyphen does not make it an option.
  write_file(home_ + "/-e2e-child", "#!/bin/sh\nexit 5\n", 0755);
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string status;
  };
  const Case cases[] = {
      {"clean exit", {"sh", "-c", "exit 0"}, kCleanExit},
      {"exit code 3", {"sh", "-c", "exit 3"}, "ExitStatus { code: 3, signal: None }"},
      {"killed by a signal", {"sh", "-c", "kill -KILL $$"},
       "ExitStatus { code: 1, signal: Some(\"Killed\") }"},
      {"leading hyphen", {"-e2e-child"}, "ExitStatus { code: 5, signal: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess p(wrapper(c.command));
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running; output: " << p.output();
    EXPECT_EQ(describe_status(*status), "exited 0");
    EXPECT_TRUE(p.output().ends_with(session_end(c.status))) << p.output();
    EXPECT_EQ(p.errors(), "");
    EXPECT_FALSE(exists(snapshot_path(p.pid())));
    expect_same_attributes(p.initial_attributes(), p.attributes());
  }
}

// /proc/$$/environ holds the environment given at exec, so later changes by the shell do not show;
// the files land in $HOME, where the child starts.
TEST_F(Wrapper, ChildStartState) {
  // The child records what it was started with; "$$" is the child itself.
  const std::string script =
      "cat /proc/$$/environ > \"$HOME/environ\"; readlink /proc/$$/cwd > \"$HOME/cwd\"; "
      "tr '\\0' '\\n' < /proc/$$/cmdline > \"$HOME/argv\"";
  // The expected SHELL when none is passed: the account's login shell if it is executable,
  // otherwise /bin/sh.
  const passwd* account = ::getpwuid(::getuid());
  std::string login_shell = "/bin/sh";
  if (account != nullptr && ::access(account->pw_shell, X_OK) == 0) login_shell = account->pw_shell;

  std::vector<std::string> own = environment();
  std::erase_if(own, [](const std::string& e) { return e.starts_with("SHELL="); });
  own.push_back("MORVIK_SPAWNED_BY_EXTENSION_ID=ext-42");
  // Spaces, a tab, a newline and quotes must pass through byte for byte; split_env splits only on
  // NUL, so this stays one entry.
  own.push_back("E2E_ODD= a\tb\nc 'd\" ");

  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> expected;
  };
  auto with = [&](const std::string& extra) {
    auto env = own;
    env.push_back(extra);
    return env;
  };
  const Case cases[] = {
      {"SHELL passed unchanged", with("SHELL=/opt/e2e/no-such-shell"),
       with("SHELL=/opt/e2e/no-such-shell")},
      {"SHELL added when missing", own, with("SHELL=" + login_shell)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous case are removed so they cannot satisfy this case's checks.
    for (const char* name : {"/environ", "/cwd", "/argv"}) fs::remove(home_ + name);
    Launch launch = wrapper({"sh", "-c", script});
    launch.env = c.env;
    // The wrapper runs in "/", yet the child must start in HOME; canonical because readlink
    // reports the resolved path.
    launch.cwd = "/";
    PtyProcess p(launch);
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(p.output().ends_with(session_end(kCleanExit))) << p.output() << p.errors();

    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(split_env(read_file(home_ + "/environ").value_or("")), expected);
    EXPECT_EQ(read_file(home_ + "/cwd"), fs::canonical(home_).string() + "\n");
    // argv[0] is the executable as given, not the path found along PATH.
    EXPECT_EQ(read_file(home_ + "/argv"), "sh\n-c\n" + script + "\n");
  }
}

TEST_F(Wrapper, SnapshotFollowsTheSession) {
  // The same bytes that the child's printf writes, used to find the moment they reach the
  // terminal.
  const std::string preexec = "\x1b]9998;preexec;/tmp;make\x07";
  PtyProcess p(wrapper({"sh", "-c",
                        "IFS= read -r a; echo hello; IFS= read -r b; "
                        "printf '\\033]9998;preexec;/tmp;make\\007'; IFS= read -r c"}));
  expect_first_snapshot(p);

  p.type("\r");
  ASSERT_TRUE(p.wait_output("hello")) << p.output();
  // The throttle publishes output within about 100 ms; the window is generous.
  EXPECT_TRUE(wait_until([&] { return screen_text(snapshot(p)).ends_with("hello"); },
                         milliseconds(2000)))
      << snapshot(p);

  // A command start is published before its bytes reach the terminal.
  p.type("\r");
  // No waiting after this: the frontmatter must already hold the event. last_commands stays empty
  // because no command was current before.
  ASSERT_TRUE(p.wait_output(preexec)) << p.output();
  EXPECT_TRUE(snapshot(p).starts_with(
      "---\ncwd: /tmp\ncurrent_command: make\nlast_commands: []\n---\n\n"))
      << snapshot(p);

  finish_session(p);
  // The screen text printed earlier is still in the relayed output.
  EXPECT_NE(p.output().find("hello"), std::string::npos);
}

// Nothing is printed in this session, so only the heartbeat can change the file's modification
// time.
TEST_F(Wrapper, HeartbeatMovesModificationTimeWhileSilent) {
  PtyProcess p(wrapper(kWaitForLine));
  expect_first_snapshot(p);
  auto mtime = [&] {
    struct stat st {};
    ::stat(snapshot_path(p.pid()).c_str(), &st);
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  };
  const auto first = mtime();
  auto last = first;
  for (int advance = 0; advance < 2; ++advance) {
    ASSERT_TRUE(wait_until([&] { return mtime() > last; })) << "advance " << advance;
    last = mtime();
  }
  // Two touches after the one seen first lie at least one period apart; a
  // heartbeat that touched far more often than every 2 s would fail here.
  EXPECT_GE(last - first, std::chrono::milliseconds(1500));
  // The heartbeat touches the file but rewrites none of its content.
  EXPECT_EQ(snapshot(p), kFirstSnapshot);
  finish_session(p);
}

// Deleting the file mid-session only costs a warning at the end; the exit code and final line stay
// those of a normal end.
TEST_F(Wrapper, WarnsWhenSnapshotWasRemovedMeanwhile) {
  PtyProcess p(wrapper(kWaitForLine));
  expect_first_snapshot(p);
  ASSERT_EQ(::unlink(snapshot_path(p.pid()).c_str()), 0);
  p.type("\r");
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_status(*status), "exited 0");
  EXPECT_EQ(p.errors(),
            "Warning: Failed to cleanup virtual screen file: No such file or directory (os error "
            "2)\n");
  EXPECT_TRUE(p.output().ends_with(session_end(kCleanExit))) << p.output();
  EXPECT_FALSE(exists(snapshot_path(p.pid())));
}

// The harness starts the terminal at 24 rows and 80 columns; "stty size" prints rows then columns.
TEST_F(Wrapper, ResizeReachesChildAndSnapshot) {
  // "s" asks for the size; "d" draws a Z at row 40, column 110 (1-based).
  PtyProcess p(wrapper({"sh", "-c",
                        "stty -echo; while IFS= read -r l; do case $l in "
                        "q) exit 0;; d) printf '\\033[2J\\033[40;110HZ';; *) stty size;; esac; "
                        "done"}));
  expect_first_snapshot(p);
  p.type("s\r");
  ASSERT_TRUE(p.wait_output("24 80\r\n")) << p.output();

  p.resize(40, 120);
  // The child learns the size only once the wrapper has passed it on.
  ASSERT_TRUE(wait_until([&] {
    p.type("s\r");
    // Each attempt asks again and waits 200 ms; earlier "24 80" answers do not match, so only a
    // passed-on resize ends the loop.
    return p.wait_output("40 120\r\n", milliseconds(200));
  })) << p.output();

  p.type("d\r");
  // Row 40, column 110 means 39 lines above and 109 columns before the Z. At 80 columns the cursor
  // could not reach column 110, so this also shows the snapshot's screen took the new width.
  const std::string drawn = std::string(39, '\n') + std::string(109, ' ') + "Z";
  EXPECT_TRUE(wait_until([&] { return screen_text(snapshot(p)) == drawn; })) << snapshot(p);
  p.type("q\r");
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(p.output().ends_with(session_end(kCleanExit))) << p.output();
}

TEST_F(Wrapper, EndOfInputEndsCat) {
  // Standard input at end of file from the start; raw mode then goes to the
  // controlling terminal. Releasing the writer gives cat a line and EOF.
  Launch launch = wrapper({});
  launch.path = "/bin/sh";
  // "$0" is the wrapper's path, so sh replaces itself with the wrapper, running cat with /dev/null
  // as standard input.
  launch.argv = {"sh", "-c", "exec \"$0\" cat < /dev/null", kWrapper};
  PtyProcess p(launch);
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running; output: " << p.output();
  EXPECT_EQ(describe_status(*status), "exited 0");
  EXPECT_TRUE(p.output().ends_with(session_end(kCleanExit))) << p.output() << p.errors();
  EXPECT_EQ(p.errors(), "");
  expect_same_attributes(p.initial_attributes(), p.attributes());
}

TEST_F(Wrapper, RelaysBytesExactly) {
  // 20 MiB of pseudo-random bytes from a fixed seed, written eight bytes per step; the size is a
  // multiple of eight, so every memcpy stays in range.
  std::string data(20u << 20, '\0');
  std::mt19937_64 random(20240607);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const auto word = random();
    std::memcpy(&data[i], &word, 8);
  }
  const std::string data_path = tmp_ / "data";
  write_file(data_path, data);
  // The child's terminal is raw, so the kernel passes every byte unchanged;
  // the child stays until it has been told that everything arrived.
  PtyProcess p(wrapper({"sh", "-c", "stty raw -echo; cat \"$0\"; head -c 1 > /dev/null", data_path}));
  ASSERT_TRUE(wait_until([&] { return p.output_size() >= data.size(); }, milliseconds(120000)))
      << "received " << p.output_size() << " of " << data.size() << " bytes";
  p.type("x");
  const auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_status(*status), "exited 0");

  const std::string out = p.output();
  const std::string end = session_end(kCleanExit);
  // Exactly the data plus the final line: the wrapper adds nothing before or inside the relayed
  // bytes.
  ASSERT_EQ(out.size(), data.size() + end.size());
  const auto mismatch = std::mismatch(data.begin(), data.end(), out.begin());
  EXPECT_EQ(mismatch.first, data.end()) << "first difference at byte " << (mismatch.first - data.begin());
  EXPECT_EQ(out.substr(data.size()), end);
}

// A child that prints a burst and exits at once: what it wrote still reaches
// the terminal before the final line, not cut off by the end of the session.
TEST_F(Wrapper, RelaysOutputWrittenRightBeforeTheChildExits) {
  const std::string data_path = tmp_ / "burst";
  std::string data;
  // 100000 numbered lines, 588895 bytes, whose order and completeness show in the comparison.
  for (int i = 1; i <= 100000; ++i) data += std::to_string(i) + "\n";
  write_file(data_path, data);
  // exec lets the session end the moment cat finishes writing; raw mode keeps the terminal from
  // turning each newline into a carriage return and newline.
  PtyProcess p(wrapper({"sh", "-c", "stty raw -echo; exec cat \"$0\"", data_path}));
  const auto status = p.wait_exit(milliseconds(60000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_status(*status), "exited 0");
  const std::string out = p.output();
  const std::string end = session_end(kCleanExit);
  ASSERT_TRUE(out.ends_with(end)) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
  EXPECT_EQ(out.size(), data.size() + end.size());
  EXPECT_TRUE(out.starts_with(data)) << "the relayed output differs from what the child wrote";
}

// The wrapper must clean up and then die by the same signal; after a hang-up the terminal is gone,
// so its settings are not compared.
TEST_F(Wrapper, EndsBySignalWithTerminalRestoredAndSnapshotRemoved) {
  struct Case {
    const char* name;
    int signal;
    bool hang_up;  // the terminal itself goes away instead of a kill
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"terminal closed", SIGHUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess p(wrapper({"sh", "-c", "echo ready; IFS= read -r line"}));
    ASSERT_TRUE(p.wait_output("ready")) << p.output();
    ASSERT_TRUE(exists(snapshot_path(p.pid())));
    // Raw mode is on before the signal, so restored settings prove the wrapper undid it.
    EXPECT_TRUE(raw_mode(p.attributes()));
    if (c.hang_up) {
      p.hang_up();
    } else {
      ASSERT_EQ(::kill(p.pid(), c.signal), 0);
    }
    const auto status = p.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_status(*status), "killed by signal " + std::to_string(c.signal));
    EXPECT_FALSE(exists(snapshot_path(p.pid())));
    if (!c.hang_up) expect_same_attributes(p.initial_attributes(), p.attributes());
  }
}

// Each umask runs against a fresh directory so the wrapper creates it; 0600 and 01777 must hold
// even with umask 0000 or 0077.
TEST_F(Wrapper, SnapshotIsPrivateWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(terminals());
    Launch launch = wrapper(kWaitForLine);
    launch.umask = mask;
    PtyProcess p(launch);
    expect_first_snapshot(p);
    EXPECT_EQ(mode_of(snapshot_path(p.pid())), 0600u);
    // Shared between the users of the machine, like /tmp.
    EXPECT_EQ(mode_of(terminals()), 01777u);
    finish_session(p);
  }
}

// elsewhere gets 01777, so its mode alone would pass; only its being a symlink can get it refused.
TEST_F(Wrapper, RefusesUnsafeSnapshotDirectory) {
  const std::string elsewhere = tmp_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool runs;
  };
  const Case cases[] = {
      {"symlink to a directory",
       [&] {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms(01777));
         fs::create_directory_symlink(elsewhere, terminals());
       },
       false},
      {"regular file", [&] { write_file(terminals(), "not a directory"); }, false},
      {"world-writable without sticky bit",
       [&] {
         fs::create_directory(terminals());
         fs::permissions(terminals(), fs::perms(0777));
       },
       false},
      {"private directory of the user",
       [&] {
         fs::create_directory(terminals());
         fs::permissions(terminals(), fs::perms(0755));
       },
       true},
      {"shared sticky directory",
       [&] {
         fs::create_directory(terminals());
         fs::permissions(terminals(), fs::perms(01777));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(terminals());
    fs::remove_all(elsewhere);
    c.plant();
    PtyProcess p(wrapper(kWaitForLine));
    if (c.runs) {
      expect_first_snapshot(p);
      finish_session(p);
    } else {
        expect_startup_failure(p, ".terminals");
      // Nothing was created through the symlink.
      if (fs::exists(elsewhere)) {
        EXPECT_TRUE(fs::is_empty(elsewhere));
      }
    }
  }
}

// Something already lies at the snapshot path when the wrapper starts; it is
// planted between fork and exec, once the wrapper's pid is known.
struct Planted {
  // The plant receives the snapshot path and the temporary directory that holds the victim file.
  const char* name;
  void (*plant)(const std::string& path, const std::string& dir);
  bool runs;
  bool needs_root;
};

// Prints the case name in gtest failure messages instead of raw bytes.
void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class PlantedSnapshot : public Wrapper, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedSnapshot, OnlyOwnRegularFileIsReused) {
  const Planted& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // A shared sticky directory that the wrapper accepts, so only the planted entry decides the
  // outcome.
  fs::create_directory(terminals());
  fs::permissions(terminals(), fs::perms(01777));
  const std::string victim = tmp_ / "victim";
  write_file(victim, "precious\n");

  Launch launch = wrapper(kWaitForLine);
  // Runs between fork and exec, where the pid is already the wrapper's, since exec keeps it.
  launch.before_exec = [&](pid_t pid) { c.plant(snapshot_path(pid), tmp_.path()); };
  PtyProcess p(launch);
  if (c.runs) {
    // Taken over and truncated: nothing of the old content is left.
    expect_first_snapshot(p);
    finish_session(p);
  } else {
    expect_startup_failure(p, std::to_string(p.pid()) + ".txt");
    // symlink_status so a symlink is not followed; only a planted regular file is read back
    // unchanged.
    if (fs::is_regular_file(fs::symlink_status(snapshot_path(p.pid())))) {
      EXPECT_EQ(read_file(snapshot_path(p.pid())), "precious\n");
    }
  }
  // Nothing is written through the planted path.
  EXPECT_EQ(read_file(victim), "precious\n");
  // The victim keeps 0644, so no chmod to 0600 went through the link.
  EXPECT_EQ(mode_of(victim), 0644u);
  // The dangling symlink's target must not have been created through it.
  EXPECT_FALSE(exists(tmp_ / "absent"));
}

// StaleFileOfTheUser is the only case the wrapper runs with; every other plant must stop it at
// start-up.
const Planted kPlanted[] = {
    {"SymlinkToFile",
     [](const std::string& path, const std::string& dir) {
       fs::create_symlink(dir + "/victim", path);
     },
     false, false},
    {"DanglingSymlink",
     [](const std::string& path, const std::string& dir) {
       fs::create_symlink(dir + "/absent", path);
     },
     false, false},
    {"Directory", [](const std::string& path, const std::string&) { fs::create_directory(path); },
     false, false},
    // Opening a FIFO for writing would wait for a reader forever.
    {"Fifo", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); },
     false, false},
    {"FileOfAnotherUser",
     [](const std::string& path, const std::string&) {
       write_file(path, "precious\n", 0644);
       // Giving the file to another owner needs root, hence needs_root; a failed chown throws.
       if (::chown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
     },
     false, true},
    {"StaleFileOfTheUser",
     [](const std::string& path, const std::string&) {
       // 4096 bytes; expect_first_snapshot's exact match shows the file was truncated, not just
       // overwritten at its start.
       write_file(path, std::string(4096, 's'), 0644);
     },
     true, false},
};

// Each test is named after its case, as in PlantedSnapshot.OnlyOwnRegularFileIsReused/Fifo.
INSTANTIATE_TEST_SUITE_P(Wrapper, PlantedSnapshot, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvik::e2e
