// The cost of one snapshot rewrite of a full 200x50 screen, and of its two
// renderings (frontmatter and screen text) on their own: the work the
// throttle's worker does at most ten times a second under a flood. The
// screen holds every kind of cell the corpus has (ASCII, accented and
// non-Latin letters, wide characters, colours) and the history is full.
//
// Usage: wrapper_snapshot_bench [iterations]; the file goes to
// $MORVIK_TMPDIR (or /tmp) and is removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "screen.h"
#include "shell_integration.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kRows = 50;
constexpr uint16_t kCols = 200;

// 50 rows of exactly 200 columns each, written the way a program's output
// reaches the wrapper (CR LF between rows, colours in between).
std::string full_screen() {
  const char* const narrow[] = {"build ", "café ", "Ελλάδα ", "мир ", "naïve ", "src/main.c:12 "};
  const char* const wide[] = {"日本", "漢字", "한국", "表示"};
  std::string out;
  for (int row = 0; row < kRows; ++row) {
    if (row) out += "\r\n";
    int col = 0;
    for (int i = 0; col < kCols; ++i) {
      if (i % 7 == 3 && col + 4 <= kCols) {
        out += "\x1b[1;3" + std::to_string(i % 8) + "m";
        out += wide[(row + i) % 4];
        out += "\x1b[0m";
        col += 4;
        continue;
      }
      std::string word = narrow[(row * 3 + i) % 6];
      // Every narrow word above is as many columns as it has code points.
      int width = 0;
      for (unsigned char c : word) width += (c & 0xC0) != 0x80;
      if (col + width > kCols) {
        out.append(static_cast<std::size_t>(kCols - col), '.');
        break;
      }
      out += word;
      col += width;
    }
  }
  return out;
}

struct Stats {
  double median;
  double p99;
};

template <typename F>
Stats time_micros(int iterations, F work) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    Clock::time_point start = Clock::now();
    work();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(micros.size())));
  return {micros[micros.size() / 2], micros[std::max<std::size_t>(rank, 1) - 1]};
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const char* dir = std::getenv("MORVIK_TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/snapshot-bench-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  ::unlink(path.c_str());

  auto history = morvik::make_shared_locked<morvik::CommandHistory>();
  history->with([](morvik::CommandHistory& h) {
    for (int i = 0; i < 6; ++i) {
      h.record_preexec("/home/user/projects/service-" + std::to_string(i),
                       "make -j8 test FILTER='suite " + std::to_string(i) + "' 2>&1 | tee log");
    }
  });
  const std::string screen_bytes = full_screen();

  // The throttle's worker is never run: only the direct rewrite is timed.
  asio::io_context context;
  morvik::Result<morvik::VirtualScreen> screen =
      morvik::VirtualScreen::create(context.get_executor(), kRows, kCols, fd, history);
  if (!screen) {
    std::fprintf(stderr, "cannot create the virtual screen: %s\n", screen.error().report().c_str());
    return 1;
  }
  screen->feed(screen_bytes);
  morvik::EmulatedScreen emulated(kRows, kCols);
  emulated.feed(screen_bytes);
  std::size_t text_size = emulated.text().size();

  bool failed = false;
  Stats text = time_micros(iterations, [&] { (void)emulated.text(); });
  Stats frontmatter = time_micros(iterations, [&] {
    history->with([](const morvik::CommandHistory& h) { (void)morvik::generate_frontmatter(h); });
  });
  Stats rewrite = time_micros(iterations, [&] { failed |= !screen->write_to_file().ok(); });
  if (failed) {
    std::fprintf(stderr, "a rewrite failed\n");
    return 1;
  }

  std::printf("%-36s %10s %10s\n", "200x50 snapshot, full screen", "median us", "p99 us");
  std::printf("%-36s %10.1f %10.1f\n", "screen text (render only)", text.median, text.p99);
  std::printf("%-36s %10.1f %10.1f\n", "frontmatter (render only)", frontmatter.median,
              frontmatter.p99);
  std::printf("%-36s %10.1f %10.1f\n", "write_to_file (whole rewrite)", rewrite.median, rewrite.p99);
  std::printf("(screen text %zu bytes, %d iterations each)\n", text_size, iterations);
  bool met = rewrite.median < 1000.0;
  std::printf("  goal %s: one rewrite of a 200x50 screen %.1f us, well under a millisecond\n",
              met ? "MET   " : "MISSED", rewrite.median);
  return 0;
}
