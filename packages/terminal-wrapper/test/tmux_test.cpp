// The wrapper's emulated screen against a real terminal: tmux runs bash inside
// the wrapper in a detached pane of fixed size, and after each command the
// screen text of the snapshot file must read like tmux's own capture of the
// pane, wrapped lines joined, apart from trailing blanks.
#include "support/pty_harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace morvik::e2e {
namespace {

const std::string kWrapper = MORVIK_WRAPPER_PATH;

// Trailing blanks of every line and empty lines at the end do not count.
std::string without_trailing_blanks(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string out;
  std::size_t kept = 0;
  while (std::getline(lines, line)) {
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
    if (!line.empty()) kept = out.size();
  }
  out.resize(kept);
  return out;
}

std::string screen_text(const std::string& snapshot) {
  const auto end = snapshot.find("\n---\n");
  return end == std::string::npos ? std::string() : snapshot.substr(end + 6);
}

// A tmux server of its own on a private socket, killed with its panes at the end.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  // The server is usually gone already, with the last pane.
  ~Tmux() { run_capture({"sh", "-c", "tmux -S \"$0\" kill-server 2>/dev/null", socket_}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  Captured run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    return run_capture(args);
  }

 private:
  std::string socket_;
};

TEST(Tmux, SnapshotScreenMatchesTmuxPane) {
  if (::access(kWrapper.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the wrapper program is not built: " << kWrapper;
  }
  if (run_capture({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";

  TempDir tmp;
  const std::string home = tmp / "home";
  std::filesystem::create_directory(home);
  Tmux tmux(tmp / "tmux.sock");
  const std::string pane = "e2e";
  // A clean, fixed environment for bash; "exec" keeps the pane's pid the
  // wrapper's, which names the snapshot file.
  const std::string command = "exec env -i HOME=" + home + " PATH=/usr/bin:/bin TERM=screen " +
                              "MORVIK_TMPDIR=" + tmp.path() + " 'PS1=$ ' " + kWrapper +
                              " bash --norc --noprofile";
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", pane, "-x", "80", "-y", "24", command}).status, 0);
  const auto pid_text = tmux.run({"display-message", "-p", "-t", pane, "#{pane_pid}"}).out;
  const std::string snapshot_path = tmp / ".terminals/" + std::to_string(std::stoi(pid_text)) + ".txt";

  auto snapshot_screen = [&] {
    return without_trailing_blanks(screen_text(read_file(snapshot_path).value_or("")));
  };
  auto tmux_screen = [&] {
    return without_trailing_blanks(tmux.run({"capture-pane", "-p", "-J", "-t", pane}).out);
  };
  ASSERT_TRUE(wait_until([&] { return snapshot_screen().starts_with("$"); }))
      << read_file(snapshot_path).value_or("<missing>");

  const char* commands[] = {
      "seq 1 12",
      // One output line over three rows.
      "printf 'x%.0s' $(seq 1 200); echo",
      // A command line that itself wraps while it is typed.
      "echo the quick brown fox jumps over the lazy dog and keeps running along the edge of "
      "this pane",
      // Exactly one row wide: filled to the margin but not wrapped.
      "printf '%080d\\n' 7",
      "printf 'a\\tb\\tc\\n'",
      "printf '%0170d\\n' 9",
  };
  for (const char* line : commands) {
    SCOPED_TRACE(line);
    ASSERT_EQ(tmux.run({"send-keys", "-t", pane, "-l", line}).status, 0);
    ASSERT_EQ(tmux.run({"send-keys", "-t", pane, "Enter"}).status, 0);
    std::string ours;
    std::string theirs;
    EXPECT_TRUE(wait_until([&] {
      ours = snapshot_screen();
      theirs = tmux_screen();
      return ours == theirs && ours.find("$ " + std::string(line) + "\n") != std::string::npos &&
             ours.ends_with("\n$\n");
    })) << "snapshot:\n"
        << ours << "\ntmux:\n"
        << theirs;
  }

  // Narrower and lower: both rewrap what they show, and the top rows leave.
  ASSERT_EQ(tmux.run({"resize-window", "-t", pane, "-x", "60", "-y", "16"}).status, 0);
  ASSERT_EQ(tmux.run({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}).out,
            "60x16\n");
  std::string ours;
  std::string theirs;
  EXPECT_TRUE(wait_until([&] {
    ours = snapshot_screen();
    theirs = tmux_screen();
    return ours == theirs && !ours.starts_with("6\n");
  })) << "snapshot:\n"
      << ours << "\ntmux:\n"
      << theirs;

  ASSERT_EQ(tmux.run({"send-keys", "-t", pane, "-l", "exit"}).status, 0);
  ASSERT_EQ(tmux.run({"send-keys", "-t", pane, "Enter"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(snapshot_path); }));
}

}  // namespace
}  // namespace morvik::e2e
