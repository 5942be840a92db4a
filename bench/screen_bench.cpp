// Feed throughput of the emulated screen in 8192-byte chunks (what one read
// of the pseudo-terminal returns), beside libvterm's state layer with empty
// callbacks on the same bytes: the floor that the grid adds its cost to.
// Also the cost of taking the text of a full 50 x 200 screen.
//
// Inputs are generated deterministically: "realistic" mixes line lengths,
// SGR colour sequences, UTF-8 (accents, box drawing, a combining mark) and
// double-width characters; "ascii" is printable ASCII lines.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "screen.h"

namespace {

// A 50 x 200 screen is what every benchmark here builds; all input goes to the screen or to
// libvterm in kChunk pieces.
constexpr uint16_t kRows = 50;
constexpr uint16_t kCols = 200;
// 4 << 20 is 4 MiB. The generators stop after the first line that reaches it, so each input ends
// up slightly longer.
constexpr size_t kInputBytes = 4 << 20;
constexpr size_t kChunk = 8192;

// xorshift32: the same input on every run and machine.
struct Random {
  // Every Random starts from this same nonzero state, so each generator yields the same bytes on
  // every run.
  uint32_t state = 2463534242u;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Modulo reduction: below(10) yields 0 to 9.
  uint32_t below(uint32_t n) { return next() % n; }
};

std::string realistic_output() {
  static const char* const words[] = {
      "total",  "drwxr-xr-x", "src",     "build",   "README.md", "-rw-r--r--",
      "main",   "caf\xc3\xa9", "\xc3\xbc" "ber",   "na\xc3\xafve", "\xe2\x9c\x93",
      "\xe4\xb8\xad\xe6\x96\x87", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // wide
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80",                             // box drawing
      "e\xcc\x81",                                                         // combining
      "1234",   "ok",         "error:",  "warning", "->",        "|"};
  static const char* const colours[] = {"\x1b[0m",    "\x1b[1;32m", "\x1b[31m",
                                        "\x1b[1;34m", "\x1b[38;5;208m",
                                        "\x1b[38;2;10;200;30m", "\x1b[7m"};
  Random random;
  std::string out;
  out.reserve(kInputBytes + 512);
  while (out.size() < kInputBytes) {
    // Mostly short lines, some long enough to wrap twice.
    const uint32_t kind = random.below(10);
    // Kinds 0-5 (60%) aim under 60 bytes, 6-8 (30%) aim at 60 to 199, and 9 (10%) aims at 200 to
    // 499, which wraps once or twice at 200 columns.
    const uint32_t target = kind < 6 ? random.below(60) : kind < 9 ? 60 + random.below(140)
                                                                   : 200 + random.below(300);
    size_t line = 0;
    // One line in four starts with a coloured prompt.
    if (random.below(4) == 0) out += "\x1b[1;32m$\x1b[0m ";
    // The target is a lower bound in bytes, not columns: the line ends with the first word that
    // reaches it, so multibyte words make it narrower on screen.
    while (line < target) {
      // One word in five is preceded by a colour change.
      if (random.below(5) == 0) out += colours[random.below(std::size(colours))];
      const std::string_view word = words[random.below(std::size(words))];
      out += word;
      out += ' ';
      line += word.size() + 1;
    }
    // Every line resets attributes and ends in CR LF, as a slave in cooked output mode would pass
    // a line feed on.
    out += "\x1b[0m\r\n";
  }
  return out;
}

std::string ascii_output() {
  Random random;
  std::string out;
  out.reserve(kInputBytes + 512);
  while (out.size() < kInputBytes) {
    // Lines of 0 to 119 characters, each drawn from the 95 printable ASCII codes 0x20 to 0x7e.
    const uint32_t length = random.below(120);
    for (uint32_t i = 0; i < length; ++i) out += static_cast<char>(' ' + random.below(95));
    out += "\r\n";
  }
  return out;
}

// Both inputs are built on the first call and kept for the process. Each benchmark calls this
// before its timed loop, so generation is never timed. A which of 0 means realistic; any other
// value means ascii.
const std::string& input(int which) {
  static const std::string realistic = realistic_output();
  static const std::string ascii = ascii_output();
  return which == 0 ? realistic : ascii;
}

template <class Feed>
void feed_in_chunks(const std::string& bytes, Feed&& feed) {
  // The last chunk may be shorter; substr clamps it to the bytes that are left.
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    feed(std::string_view(bytes).substr(at, kChunk));
  }
}

void BM_EmulatedScreenFeed(benchmark::State& state) {
  const std::string& bytes = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Construction is paused out. Only the feeding, and the destruction of the screen when the
    // iteration ends, fall inside the timing.
    state.PauseTiming();
    auto screen = std::make_unique<morvik::EmulatedScreen>(kRows, kCols);
    state.ResumeTiming();
    feed_in_chunks(bytes, [&](std::string_view chunk) { screen->feed(chunk); });
    benchmark::DoNotOptimize(screen.get());
  }
  // Recording bytes per iteration lets the report show throughput in bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(state.range(0) == 0 ? "realistic" : "ascii");
}

int ignore_putglyph(VTermGlyphInfo*, VTermPos, void*) { return 1; }
int ignore_movecursor(VTermPos, VTermPos, int, void*) { return 1; }
int ignore_scrollrect(VTermRect, int, int, void*) { return 1; }
int ignore_moverect(VTermRect, VTermRect, void*) { return 1; }
int ignore_erase(VTermRect, int, void*) { return 1; }
int ignore_settermprop(VTermProp, VTermValue*, void*) { return 1; }

// Only the state layer is set up, with callbacks that do nothing. The measured cost is therefore
// libvterm's parsing and state tracking alone.
const VTermStateCallbacks empty_callbacks = {
    .putglyph = ignore_putglyph,
    .movecursor = ignore_movecursor,
    .scrollrect = ignore_scrollrect,
    .moverect = ignore_moverect,
    .erase = ignore_erase,
    .initpen = nullptr,
    .setpenattr = nullptr,
    .settermprop = ignore_settermprop,
    .bell = nullptr,
    .resize = nullptr,
    .setlineinfo = nullptr,
};

void BM_VTermStateFloor(benchmark::State& state) {
  const std::string& bytes = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    VTerm* vt = vterm_new(kRows, kCols);
    // The input is decoded as UTF-8, which both generated inputs are.
    vterm_set_utf8(vt, 1);
    VTermState* vts = vterm_obtain_state(vt);
    vterm_state_set_callbacks(vts, &empty_callbacks, nullptr);
    // A hard reset before timing resumes makes every iteration start from the same state.
    vterm_state_reset(vts, 1);
    state.ResumeTiming();
    feed_in_chunks(bytes, [&](std::string_view chunk) {
      vterm_input_write(vt, chunk.data(), chunk.size());
    });
    // Freeing the terminal is paused out, so only vterm_input_write is timed.
    state.PauseTiming();
    vterm_free(vt);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(state.range(0) == 0 ? "realistic" : "ascii");
}

void BM_EmulatedScreenText(benchmark::State& state) {
  morvik::EmulatedScreen screen(kRows, kCols);
  const std::string& bytes = input(static_cast<int>(state.range(0)));
  // The first 64 KiB is far more than 50 lines, so the screen is full before text() is timed.
  screen.feed(std::string_view(bytes).substr(0, 64 * 1024));
  // DoNotOptimize keeps the returned text from being discarded unevaluated.
  for (auto _ : state) benchmark::DoNotOptimize(screen.text());
  state.SetLabel(state.range(0) == 0 ? "realistic, 50x200" : "ascii, 50x200");
}

}  // namespace

// Arg 0 selects the realistic input and Arg 1 the ASCII one, through input().
BENCHMARK(BM_EmulatedScreenFeed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VTermStateFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmulatedScreenText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
