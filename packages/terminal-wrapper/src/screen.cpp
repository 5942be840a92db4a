// The emulated screen: libvterm's state layer parses the output and reports
// what it draws through callbacks; this file keeps the resulting cells in its
// own grid (main and alternate screen, no scrollback, no colours) and renders
// the displayed one as plain text. The virtual screen bundles that grid with
// the snapshot file, the command history and the throttle, and rewrites the
// file in place. Where the file lives and when output arrives is decided by
// the session, not here.
#include "screen.h"

#include "utf8.h"

#include <fcntl.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "fd_io.h"

namespace morvik {

namespace {

// A character with its combining characters, as libvterm hands them to
// putglyph: at most VTERM_MAX_CHARS_PER_CELL code points, zero-terminated when
// fewer. All zero is the empty cell, so clearing is a memset.
struct Cell {
  uint32_t chars[VTERM_MAX_CHARS_PER_CELL];
  int8_t width;
};
static_assert(std::is_trivially_copyable_v<Cell>);

bool is_empty(const Cell& cell) { return cell.chars[0] == 0; }

// One screen buffer. Rows are reached through a map from screen row to
// storage row, so a full-width scroll rotates the map instead of moving
// cells. What belongs to a row (its continuation mark and its extent) is kept
// per storage row and therefore follows its row through every rotation.
// Columns before the extent hold the row's cells; those at and after it are
// empty whatever their stale bytes say. Clearing a row's tail only lowers the
// extent, and a glyph drawn past the extent blanks the gap first, so scrolls
// and erases cost nothing per cell and rendering stops at the extent.
class Grid {
 public:
  Grid(int rows, int cols)
      : cols_(cols),
        cells_(static_cast<size_t>(rows) * static_cast<size_t>(cols)),
        storage_row_(static_cast<size_t>(rows)),
        meta_(static_cast<size_t>(rows)) {
    for (int r = 0; r < rows; ++r) storage_row_[static_cast<size_t>(r)] = r;
  }

  Cell* row(int r) {
    return &cells_[static_cast<size_t>(storage_row_[static_cast<size_t>(r)]) *
                   static_cast<size_t>(cols_)];
  }
  const Cell* row(int r) const { return const_cast<Grid*>(this)->row(r); }

  bool continued(int r) const { return meta(r).continued; }
  void set_continued(int r, bool continued) { meta(r).continued = continued; }

  int extent(int r) const { return meta(r).extent; }

  // Blanks the stale columns of row r, so that all its cells can be copied.
  void materialize(int r) {
    RowMeta& m = meta(r);
    if (m.extent < cols_) {
      std::memset(static_cast<void*>(row(r) + m.extent), 0,
                  sizeof(Cell) * static_cast<size_t>(cols_ - m.extent));
      m.extent = cols_;
    }
  }

  // The per-glyph path works on storage rows: the cells of row `storage`,
  // ready for a glyph covering [col, end_col), end_col <= cols.
  int storage_row(int r) const { return storage_row_[static_cast<size_t>(r)]; }
  Cell* storage_cells(int storage) {
    return cells_.data() + static_cast<size_t>(storage) * static_cast<size_t>(cols_);
  }
  int& storage_extent(int storage) { return meta_[static_cast<size_t>(storage)].extent; }
  Cell* cells_for_glyph(int storage, int col, int end_col) {
    Cell* cells = storage_cells(storage);
    RowMeta& m = meta_[static_cast<size_t>(storage)];
    if (m.extent < col) [[unlikely]] {
      std::memset(static_cast<void*>(cells + m.extent), 0,
                  sizeof(Cell) * static_cast<size_t>(col - m.extent));
    }
    if (m.extent < end_col) m.extent = end_col;
    return cells;
  }

  void clear_cells(int r, int start_col, int end_col) {
    RowMeta& m = meta(r);
    if (end_col >= m.extent) {
      m.extent = std::min(m.extent, start_col);
    } else if (start_col < end_col) {
      std::memset(static_cast<void*>(row(r) + start_col), 0,
                  sizeof(Cell) * static_cast<size_t>(end_col - start_col));
    }
  }

  // Rows [start, end) move up by `by` rows (down when negative); the rows
  // that come in at the other end are blank and unmarked.
  void rotate_rows(int start, int end, int by) {
    auto first = storage_row_.begin() + start;
    auto last = storage_row_.begin() + end;
    if (by > 0) {
      std::rotate(first, first + by, last);
      for (int r = end - by; r < end; ++r) clear_row(r);
    } else {
      std::rotate(first, last + by, last);
      for (int r = start; r < start - by; ++r) clear_row(r);
    }
  }

  void clear_row(int r) {
    clear_cells(r, 0, cols_);
    set_continued(r, false);
  }

 private:
  struct RowMeta {
    int extent = 0;
    bool continued = false;
  };
  RowMeta& meta(int r) {
    return meta_[static_cast<size_t>(storage_row_[static_cast<size_t>(r)])];
  }
  const RowMeta& meta(int r) const { return const_cast<Grid*>(this)->meta(r); }

  int cols_;
  std::vector<Cell> cells_;
  std::vector<int> storage_row_;
  std::vector<RowMeta> meta_;
};

// C0 and C1 controls and DEL. libvterm 0.1.4 passes a C1 control that arrives
// UTF-8 encoded to putglyph as a glyph of width -1; the screen text never
// holds a control character.
bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// Length of a trailing multi-byte sequence that the decoder is still waiting
// for, counted the way libvterm 0.1.4's decoder counts lead bytes (including
// its obsolete 5- and 6-byte forms); 0 when the bytes end on a boundary.
size_t incomplete_utf8_tail(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t k = 1; k <= 6 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(bytes[n - k]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = 0;
    if (c >= 0xC0 && c < 0xE0) {
      need = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      need = 3;
    } else if (c >= 0xF0 && c < 0xF8) {
      need = 4;
    } else if (c >= 0xF8 && c < 0xFC) {
      need = 5;
    } else if (c >= 0xFC && c < 0xFE) {
      need = 6;
    }
    return need > k ? k : 0;
  }
  return 0;
}

// Keeps input that corrupts libvterm 0.1.4's memory away from it, carrying
// its parse state from one chunk to the next:
// - a CSI sequence with more than 16 arguments: the parser writes them past
//   its argument array, so separators beyond the 15th are dropped (the
//   arguments run together, as later libvterm versions do);
// - a CSI argument of many digits overflows a signed long: digits beyond the
//   9th are dropped, which leaves a number larger than any screen;
// - a C1 control written in UTF-8 (U+0080 to U+009F) is drawn with the width
//   -1, moving the caret off the screen where the next tab-stop set writes
//   outside its table: it becomes U+FFFD.
// A CSI sequence starts with ESC "[" in any state, strings included, also
// after intermediates or high bytes between the two, and keeps collecting
// arguments across C0 controls and DEL, as the parser does.
// - REP (CSI "b") repeats the last glyph by stepping the caret by that glyph's
//   width, so it never ends when that width is 0 (nothing printed since the
//   state was created, or a zero-width character): the positions of REP's
//   final bytes are reported, and the screen feeds each one only when it is
//   safe.
// Remove once a libvterm without these faults is required.
class InputGuard {
 public:
  // Returns `in`, or `out` holding the guarded copy of `in`. rep_finals()
  // then lists the offsets in the returned text of REP's final bytes.
  std::string_view apply(std::string_view in, std::string& out);
  const std::vector<size_t>& rep_finals() const { return rep_finals_; }

 private:
  enum class State : uint8_t { text, escape, csi_leader, csi_args };
  static constexpr int max_separators = 15;
  static constexpr int max_digits = 9;

  State state_ = State::text;
  bool leader_ = false;
  std::vector<size_t> rep_finals_;
  int separators_ = 0;
  int digits_ = 0;
};

std::string_view InputGuard::apply(std::string_view in, std::string& out) {
  const size_t n = in.size();
  size_t copied = 0;
  bool changed = false;
  // Replaces in[at, at + length) by `with`.
  auto splice = [&](size_t at, size_t length, std::string_view with) {
    if (!changed) {
      out.clear();
      changed = true;
    }
    out.append(in.data() + copied, at - copied);
    out.append(with);
    copied = at + length;
  };
  // The next ESC and the next 0xC2 at or after the last search (n when
  // none), found with memchr and kept until passed, so that plain text costs
  // one fast scan.
  auto next_of = [&](char byte, size_t from) -> size_t {
    const void* hit = std::memchr(in.data() + from, byte, n - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - in.data()) : n;
  };
  size_t next_esc = 0;
  size_t next_c2 = 0;
  bool searched = false;
  rep_finals_.clear();
  for (size_t i = 0; i < n; ++i) {
    if (state_ == State::text) {
      if (!searched || next_esc < i) next_esc = next_of('\x1b', i);
      if (!searched || next_c2 < i) next_c2 = next_of('\xc2', i);
      searched = true;
      i = std::min(next_esc, next_c2);
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(in[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(in[i + 1]) >= 0x80) {
      splice(i, 2, "\xef\xbf\xbd");  // U+FFFD
      ++i;
      state_ = state_ == State::escape ? State::escape : State::text;
      continue;
    }
    const bool c0_or_del = (c < 0x20 && c != 0x1B) || c == 0x7F;
    switch (state_) {
      case State::text:
        if (c == 0x1B) state_ = State::escape;
        break;
      case State::escape:
        if (c == '[') {
          state_ = State::csi_leader;
          leader_ = false;
          separators_ = 0;
          digits_ = 0;
        } else if (c >= 0x30 && c < 0x7F) {
          // Only a final byte ends the escape: the parser keeps collecting
          // across intermediates (0x20 to 0x2F), controls and bytes of 0x80
          // and above, and still takes a later "[" as the start of a CSI.
          state_ = State::text;
        }
        break;
      case State::csi_leader:
        // Controls run without ending the sequence; a leader may follow them.
        if (c0_or_del) break;
        if (c >= 0x3C && c <= 0x3F) {  // "<", "=", ">", "?", as many as come
          leader_ = true;
          break;
        }
        state_ = State::csi_args;
        [[fallthrough]];
      case State::csi_args:
        if (c >= '0' && c <= '9') {
          if (digits_ == max_digits) {
            splice(i, 1, {});
          } else {
            ++digits_;
          }
        } else if (c == ';' || c == ':') {
          if (separators_ == max_separators) {
            splice(i, 1, {});
          } else {
            ++separators_;
            digits_ = 0;
          }
        } else if (c == 0x1B) {
          state_ = State::escape;
        } else if (!c0_or_del) {
          if (c == 'b' && !leader_) rep_finals_.push_back(changed ? out.size() + (i - copied) : i);
          state_ = State::text;
        }
        break;
    }
  }
  if (!changed) return in;
  out.append(in.data() + copied, n - copied);
  return out;
}

}  // namespace

struct EmulatedScreen::Impl {
  Impl(uint16_t rows_in, uint16_t cols_in)
      : rows(std::max<int>(rows_in, 1)),
        cols(std::max<int>(cols_in, 1)),
        vt(vterm_new(rows, cols)),
        grids{Grid(rows, cols), Grid(rows, cols)} {
    vterm_set_utf8(vt, 1);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &callbacks, this);
    vterm_state_reset(state, 1);
  }
  ~Impl() { vterm_free(vt); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Grid& grid() { return *active; }
  const Grid& grid() const { return *active; }

  void feed(std::string_view bytes);
  std::string text() const;

  bool in_rows(int r) const { return r >= 0 && r < rows; }

  // Callbacks of the state layer; `user` is the Impl.
  static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user);
  int put_glyph(VTermGlyphInfo* info, VTermPos pos);
  static int on_movecursor(VTermPos pos, VTermPos oldpos, int visible, void* user);
  static int on_scrollrect(VTermRect rect, int downward, int rightward, void* user);
  static int on_moverect(VTermRect dest, VTermRect src, void* user);
  static int on_erase(VTermRect rect, int selective, void* user);
  static int on_settermprop(VTermProp prop, VTermValue* val, void* user);
  static const VTermStateCallbacks callbacks;

  VTermRect clip(VTermRect rect) const {
    rect.start_row = std::clamp(rect.start_row, 0, rows);
    rect.end_row = std::clamp(rect.end_row, rect.start_row, rows);
    rect.start_col = std::clamp(rect.start_col, 0, cols);
    rect.end_col = std::clamp(rect.end_col, rect.start_col, cols);
    return rect;
  }
  bool full_width(const VTermRect& rect) const {
    return rect.start_col == 0 && rect.end_col == cols;
  }
  void erase_cells(const VTermRect& rect) {
    for (int r = rect.start_row; r < rect.end_row; ++r) {
      grid().clear_cells(r, rect.start_col, rect.end_col);
    }
  }

  int rows;
  int cols;
  VTerm* vt;
  VTermState* state = nullptr;
  Grid grids[2];
  // The screen being displayed: grids[0] (main) or grids[1] (alternate).
  Grid* active = &grids[0];

  // Automatic-wrap tracking. libvterm 0.1.4 has no line-continuation flag, so
  // the grid infers it: the last glyph drawn (row, first and end column) is
  // remembered until the cursor is reported somewhere else; a glyph drawn at
  // column 0 of the next row without such a report was wrapped there by the
  // terminal itself. The remembered row follows scrolls. Remove once the
  // state layer reports continuation itself (libvterm 0.2 and later).
  bool last_valid = false;
  int last_row = 0;
  int last_col = 0;
  int last_end = 0;
  // The caret already went on to the next row for a combining mark that was
  // attached back to the character at the margin (see on_putglyph).
  bool caret_wrapped = false;

  // libvterm 0.1.4 turns a UTF-8 sequence split across two input writes into
  // U+FFFD, so an incomplete trailing sequence waits here for the next chunk.
  // Remove once the decoder keeps its state across writes.
  std::string held;
  std::string joined;

  InputGuard guard;
  // The width libvterm repeats on REP: that of the last glyph it drew.
  int last_glyph_width = 0;
  std::string guarded;
};

const VTermStateCallbacks EmulatedScreen::Impl::callbacks = {
    .putglyph = &Impl::on_putglyph,
    .movecursor = &Impl::on_movecursor,
    .scrollrect = &Impl::on_scrollrect,
    .moverect = &Impl::on_moverect,
    .erase = &Impl::on_erase,
    .initpen = nullptr,
    .setpenattr = nullptr,
    .settermprop = &Impl::on_settermprop,
    .bell = nullptr,
    .resize = nullptr,
    .setlineinfo = nullptr,
};

int EmulatedScreen::Impl::on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  auto& s = *static_cast<Impl*>(user);
  // The common glyph: one narrow character without combining marks, not at
  // the start of a row that the previous glyph may have wrapped into.
  const uint32_t ch = info->chars[0];
  if (static_cast<unsigned>(pos.row) < static_cast<unsigned>(s.rows) &&
      static_cast<unsigned>(pos.col) < static_cast<unsigned>(s.cols) && !is_control(ch) &&
      info->width == 1 && info->chars[1] == 0 &&
      !(pos.col == 0 && s.last_valid && pos.row == s.last_row + 1)) [[likely]] {
    Grid& grid = *s.active;
    const int storage = grid.storage_row(pos.row);
    int& extent = grid.storage_extent(storage);
    Cell* row = grid.storage_cells(storage);
    // Within the row's written part, not over half of a wide character.
    if (extent >= pos.col && (pos.col == 0 || row[pos.col - 1].width != 2)) [[likely]] {
      Cell& cell = row[pos.col];
      cell = Cell{};
      cell.chars[0] = ch;
      cell.width = 1;
      if (extent == pos.col) extent = pos.col + 1;
      s.last_valid = true;
      s.caret_wrapped = false;
      s.last_row = pos.row;
      s.last_col = pos.col;
      s.last_end = pos.col + 1;
      s.last_glyph_width = 1;
      return 1;
    }
  }
  return s.put_glyph(info, pos);
}

int EmulatedScreen::Impl::put_glyph(VTermGlyphInfo* info, VTermPos pos) {
  Impl& s = *this;
  s.last_glyph_width = info->width;
  const uint32_t ch = info->chars[0];
  if (static_cast<unsigned>(pos.row) >= static_cast<unsigned>(s.rows) ||
      static_cast<unsigned>(pos.col) >= static_cast<unsigned>(s.cols) || is_control(ch)) {
    return 1;
  }
  Grid& grid = s.grid();
  const int width = info->width;
  const int advance = std::max(width, 1);
  if (s.last_valid && pos.col == 0 && pos.row == s.last_row + 1) [[unlikely]] {
    if (width == 0 && s.last_end >= s.cols) {
      // libvterm 0.1.4 does not attach a combining mark that starts a new
      // input write to a character left at the right margin: it wraps and
      // draws the mark alone. It belongs to that character. Remove once the
      // state layer combines across writes at the margin.
      s.caret_wrapped = true;
      if (s.last_col >= grid.extent(s.last_row)) return 1;  // erased meanwhile
      Cell& base = grid.row(s.last_row)[s.last_col];
      int n = 0;
      while (n < VTERM_MAX_CHARS_PER_CELL && base.chars[n] != 0) ++n;
      for (int i = 0; n < VTERM_MAX_CHARS_PER_CELL && i < VTERM_MAX_CHARS_PER_CELL &&
                      info->chars[i] != 0;
           ++i) {
        base.chars[n++] = info->chars[i];
      }
      return 1;
    }
    if (s.last_end + advance > s.cols) grid.set_continued(s.last_row, true);
  }

  const int end_col = std::min(pos.col + (width == 2 ? 2 : 1), s.cols);
  Cell* row = grid.cells_for_glyph(grid.storage_row(pos.row), pos.col, end_col);
  // Drawing over the second half of a double-width character removes it.
  if (pos.col > 0 && row[pos.col - 1].width == 2) [[unlikely]] row[pos.col - 1] = Cell{};
  Cell cell{};
  cell.chars[0] = ch;
  if (info->chars[1] != 0) [[unlikely]] {
    for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) {
      cell.chars[i] = info->chars[i];
    }
  }
  cell.width = static_cast<int8_t>(width);
  row[pos.col] = cell;
  if (width == 2 && pos.col + 1 < s.cols) [[unlikely]] row[pos.col + 1] = Cell{};

  s.last_valid = true;
  s.caret_wrapped = false;
  s.last_row = pos.row;
  s.last_col = pos.col;
  s.last_end = pos.col + advance;
  return 1;
}

int EmulatedScreen::Impl::on_movecursor(VTermPos pos, VTermPos, int, void* user) {
  auto& s = *static_cast<Impl*>(user);
  // libvterm reports the caret at the end of every run of text: right after
  // the last glyph, or on it while a wrap is pending at the right margin.
  // Only a report elsewhere is a real move.
  const bool after_last_glyph = pos.row == s.last_row && pos.col >= s.last_col &&
                                pos.col <= std::min(s.last_end, s.cols - 1);
  const bool at_wrapped_mark = s.caret_wrapped && pos.row == s.last_row + 1 && pos.col == 0;
  if (!after_last_glyph && !at_wrapped_mark) s.last_valid = false;
  return 1;
}

int EmulatedScreen::Impl::on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
  auto& s = *static_cast<Impl*>(user);
  rect = s.clip(rect);
  const int height = rect.end_row - rect.start_row;
  const int width = rect.end_col - rect.start_col;
  if (height == 0 || width == 0) return 1;
  Grid& grid = s.grid();
  const bool full = s.full_width(rect);
  const bool holds_last = s.last_valid && rect.start_row <= s.last_row && s.last_row < rect.end_row;

  if (std::abs(downward) >= height || std::abs(rightward) >= width) {
    s.erase_cells(rect);
    if (full) {
      for (int r = rect.start_row; r < rect.end_row; ++r) grid.set_continued(r, false);
      if (holds_last) s.last_valid = false;
    }
    return 1;
  }

  if (downward != 0) {
    if (full) {
      grid.rotate_rows(rect.start_row, rect.end_row, downward);
      if (holds_last) {
        s.last_row -= downward;
        if (s.last_row < rect.start_row || s.last_row >= rect.end_row) s.last_valid = false;
      }
    } else {
      for (int r = rect.start_row; r < rect.end_row; ++r) grid.materialize(r);
      const size_t bytes = sizeof(Cell) * static_cast<size_t>(width);
      if (downward > 0) {
        for (int r = rect.start_row; r < rect.end_row - downward; ++r) {
          std::memcpy(static_cast<void*>(grid.row(r) + rect.start_col),
                      grid.row(r + downward) + rect.start_col, bytes);
        }
        for (int r = rect.end_row - downward; r < rect.end_row; ++r) {
          grid.clear_cells(r, rect.start_col, rect.end_col);
        }
      } else {
        for (int r = rect.end_row - 1; r >= rect.start_row - downward; --r) {
          std::memcpy(static_cast<void*>(grid.row(r) + rect.start_col),
                      grid.row(r + downward) + rect.start_col, bytes);
        }
        for (int r = rect.start_row; r < rect.start_row - downward; ++r) {
          grid.clear_cells(r, rect.start_col, rect.end_col);
        }
      }
    }
  }

  if (rightward != 0) {
    const size_t kept = static_cast<size_t>(width - std::abs(rightward));
    for (int r = rect.start_row; r < rect.end_row; ++r) {
      grid.materialize(r);
      Cell* row = grid.row(r);
      if (rightward > 0) {
        std::memmove(static_cast<void*>(row + rect.start_col), row + rect.start_col + rightward,
                     sizeof(Cell) * kept);
        grid.clear_cells(r, rect.end_col - rightward, rect.end_col);
      } else {
        std::memmove(static_cast<void*>(row + rect.start_col - rightward), row + rect.start_col,
                     sizeof(Cell) * kept);
        grid.clear_cells(r, rect.start_col, rect.start_col - rightward);
      }
    }
  }
  return 1;
}

int EmulatedScreen::Impl::on_moverect(VTermRect dest, VTermRect src, void* user) {
  auto& s = *static_cast<Impl*>(user);
  dest = s.clip(dest);
  src = s.clip(src);
  const int height = std::min(dest.end_row - dest.start_row, src.end_row - src.start_row);
  const int width = std::min(dest.end_col - dest.start_col, src.end_col - src.start_col);
  if (height <= 0 || width <= 0) return 1;
  Grid& grid = s.grid();
  const bool whole_rows = s.full_width(dest) && s.full_width(src);
  auto move_row = [&](int i) {
    grid.materialize(dest.start_row + i);
    grid.materialize(src.start_row + i);
    std::memmove(static_cast<void*>(grid.row(dest.start_row + i) + dest.start_col),
                 grid.row(src.start_row + i) + src.start_col,
                 sizeof(Cell) * static_cast<size_t>(width));
    if (whole_rows) grid.set_continued(dest.start_row + i, grid.continued(src.start_row + i));
  };
  if (dest.start_row <= src.start_row) {
    for (int i = 0; i < height; ++i) move_row(i);
  } else {
    for (int i = height - 1; i >= 0; --i) move_row(i);
  }
  return 1;
}

int EmulatedScreen::Impl::on_erase(VTermRect rect, int, void* user) {
  auto& s = *static_cast<Impl*>(user);
  rect = s.clip(rect);
  s.erase_cells(rect);
  // A row whose end is erased no longer runs on into the next one.
  if (rect.end_col == s.cols) {
    for (int r = rect.start_row; r < rect.end_row; ++r) s.grid().set_continued(r, false);
  }
  return 1;
}

int EmulatedScreen::Impl::on_settermprop(VTermProp prop, VTermValue* val, void* user) {
  auto& s = *static_cast<Impl*>(user);
  if (prop == VTERM_PROP_ALTSCREEN) {
    s.active = &s.grids[val->boolean ? 1 : 0];
    s.last_valid = false;
  }
  return 1;
}

void EmulatedScreen::Impl::feed(std::string_view bytes) {
  if (!held.empty()) {
    joined.assign(held);
    joined.append(bytes);
    held.clear();
    bytes = joined;
  }
  const size_t tail = incomplete_utf8_tail(bytes);
  const size_t ready = bytes.size() - tail;
  if (ready > 0) {
    const std::string_view safe = guard.apply(bytes.substr(0, ready), guarded);
    size_t start = 0;
    for (size_t final_at : guard.rep_finals()) {
      vterm_input_write(vt, safe.data() + start, final_at - start);
      // An unused final byte ends the sequence without an action.
      vterm_input_write(vt, last_glyph_width > 0 ? "b" : "z", 1);
      start = final_at + 1;
    }
    vterm_input_write(vt, safe.data() + start, safe.size() - start);
  }
  held.assign(bytes.substr(ready));
}

std::string EmulatedScreen::Impl::text() const {
  const Grid& g = grid();
  std::string out;
  out.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols + 1));
  bool continues = false;
  for (int r = 0; r < rows; ++r) {
    const Cell* row = g.row(r);
    int next_col = 0;
    bool wrote = false;
    const int extent = g.extent(r);
    for (int c = 0; c < extent; ++c) {
      const Cell& cell = row[c];
      if (is_empty(cell)) continue;
      out.append(static_cast<size_t>(c - next_col), ' ');
      if (cell.chars[0] < 0x80) {
        out.push_back(static_cast<char>(cell.chars[0]));
      } else {
        append_utf8(out, cell.chars[0]);
      }
      for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        append_utf8(out, cell.chars[i]);
      }
      wrote = true;
      if (cell.width == 2) {
        next_col = c + 2;
        ++c;
      } else {
        next_col = c + 1;
      }
    }
    if (continues && !wrote) out.push_back('\n');
    if (g.continued(r)) {
      continues = true;
    } else {
      out.push_back('\n');
      continues = false;
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

EmulatedScreen::EmulatedScreen(uint16_t rows, uint16_t cols)
    : impl_(std::make_unique<Impl>(rows, cols)) {}

EmulatedScreen::~EmulatedScreen() = default;

void EmulatedScreen::feed(std::string_view bytes) { impl_->feed(bytes); }

std::string EmulatedScreen::text() const { return impl_->text(); }

void EmulatedScreen::resize(uint16_t rows, uint16_t cols) {
  const std::string old_text = impl_->text();
  // Each replayed row starts at the first column: "\r\n", not a bare "\n",
  // which would leave every row starting where the previous one ended.
  std::string replay;
  replay.reserve(old_text.size() + old_text.size() / 8);
  for (char c : old_text) {
    if (c == '\n') replay.push_back('\r');
    replay.push_back(c);
  }
  impl_ = std::make_unique<Impl>(rows, cols);
  impl_->feed(replay);
}

uint16_t EmulatedScreen::rows() const { return static_cast<uint16_t>(impl_->rows); }

uint16_t EmulatedScreen::cols() const { return static_cast<uint16_t>(impl_->cols); }

// ---------------------------------------------------------------------------

class SnapshotFile {
 public:
  explicit SnapshotFile(int fd) : fd_(fd) {}
  ~SnapshotFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

Status seek_to_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) == static_cast<off_t>(-1)) return Error::last_os();
  return {};
}

Status truncate_to(int fd, size_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return {};
}

// One rewrite of the snapshot file, taking the history, screen and file
// locks one after another, never two at once. With `keep_going` every step is
// attempted whatever failed before (the throttled job); otherwise the first
// failure ends the rewrite. Returns the first failure either way.
Status rewrite_snapshot(const Shared<CommandHistory>& history,
                        const Shared<EmulatedScreen>& screen, const Shared<SnapshotFile>& file,
                        bool keep_going) {
  const std::string frontmatter =
      history->with([](const CommandHistory& h) { return generate_frontmatter(h); });
  const std::string text = screen->with([](const EmulatedScreen& s) { return s.text(); });
  return file->with([&](SnapshotFile& f) -> Status {
    Status first;
    // True when the rewrite stops here.
    auto stops = [&](Status status) {
      if (!status.ok() && first.ok()) first = std::move(status);
      return !first.ok() && !keep_going;
    };
    const int fd = f.fd();
    if (stops(seek_to_start(fd))) return first;
    if (stops(write_all_fd(fd, frontmatter))) return first;
    if (stops(write_all_fd(fd, "\n"))) return first;
    if (stops(write_all_fd(fd, text))) return first;
    (void)stops(truncate_to(fd, frontmatter.size() + 1 + text.size()));
    return first;
  });
}

constexpr std::chrono::nanoseconds snapshot_period = std::chrono::milliseconds(100);

}  // namespace

VirtualScreen::VirtualScreen(Shared<EmulatedScreen> screen, Shared<SnapshotFile> file,
                             Shared<CommandHistory> history, Throttle throttle)
    : screen_(std::move(screen)),
      file_(std::move(file)),
      history_(std::move(history)),
      throttle_(std::move(throttle)) {}

Result<VirtualScreen> VirtualScreen::create(asio::any_io_executor executor, uint16_t rows,
                                            uint16_t cols, int fd,
                                            Shared<CommandHistory> history) {
  auto file = make_shared_locked<SnapshotFile>(fd);
  auto screen = make_shared_locked<EmulatedScreen>(rows, cols);
  VirtualScreen virtual_screen(std::move(screen), std::move(file), std::move(history),
                               Throttle(std::move(executor), snapshot_period));
  if (Status status = virtual_screen.write_to_file(); !status) {
    return std::move(status).take_error();
  }
  return virtual_screen;
}

Status VirtualScreen::write_to_file() const {
  return rewrite_snapshot(history_, screen_, file_, false);
}

void VirtualScreen::feed(std::string_view bytes) const {
  screen_->with([bytes](EmulatedScreen& s) { s.feed(bytes); });
  schedule_snapshot();
}

void VirtualScreen::schedule_snapshot() const {
  // The job holds the screen, file and history but not the throttle, so a
  // pending job never keeps the queue open. Its errors are dropped: the next
  // job starts again from scratch.
  throttle_.schedule([screen = screen_, file = file_, history = history_] {
    (void)rewrite_snapshot(history, screen, file, true);
  });
}

void VirtualScreen::resize(uint16_t rows, uint16_t cols) const {
  screen_->with([rows, cols](EmulatedScreen& s) { s.resize(rows, cols); });
  schedule_snapshot();
}

}  // namespace morvik
