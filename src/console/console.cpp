/*
 * Draws message boxes and a progress box as rows of character cells or, when the platform keeps no
 * full screen, passes the same text to its line operations. Rows are laid out by lay_line and
 * written by put_cells, which also hands back the cells it covers. A message box keeps those cells
 * in a local Box and restores them before its function returns; the progress box keeps them in
 * Screen, from the title of pass 1 until restore_progress_area. Both summaries share Screen's
 * summary_row, which the scan summary resets, so it has to come before the index summary.
 */
#include "console/console.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "messages/messages.h"
#include "observer/observer.h"

namespace vuk {

namespace {

// The box covers columns 20 to 59, centred in 80, and the message window inside it is 40 - 2 * 3 =
// 34 characters wide.
constexpr int kBoxColumn = 20;
constexpr int kBoxTop = 3;
constexpr int kBoxWidth = 40;
constexpr int kMessageMargin = 3;
// Leaves a window of 40 - 2 * 7 = 26 characters, exactly the length of kPressSpace. A longer
// prompt would be broken, and only its first line shown.
constexpr int kPromptMargin = 7;
constexpr int kNoticeRows = 10;    // so at most 5 message lines
constexpr int kQuestionRows = 12;  // so at most 8 message lines

constexpr uint8_t kFullBlock = 219;
constexpr uint8_t kLowerHalf = 220;
constexpr uint8_t kUpperHalf = 223;
constexpr uint8_t kTopLeft = 201;
constexpr uint8_t kTopRight = 187;
constexpr uint8_t kBottomLeft = 200;
constexpr uint8_t kBottomRight = 188;
constexpr uint8_t kDoubleLine = 205;
constexpr uint8_t kDoubleBar = 186;

// The frame covers columns 10 to 69 and rows 2 to 11. kFrameWidth + 1 and kFrameRows have to agree
// with the 61 by 10 cells of Screen::progress_save.
constexpr int kFrameColumn = 10;
constexpr int kFrameTop = 2;
constexpr int kFrameWidth = 60;
constexpr int kFrameRows = 10;
constexpr int kTitleColumn = 29;
constexpr int kTitleRow = 4;
// Lies inside the title, which spans columns 29 to 52: its words end at column 45 and its padding
// blanks the rest. Writing a new title therefore wipes the count of the pass before, at most five
// digits in columns 47 to 51.
constexpr int kCountColumn = 47;
constexpr int kCountRow = 4;
constexpr int kSummaryColumn = 14;
constexpr int kFirstSummaryRow = 6;

constexpr size_t kPutTextMax = 256;

using BoxRow = std::array<ScreenCell, kBoxWidth + 1>;

// Foreground and background colours exchanged; intensity and blink stay.
uint8_t exchange_colours(uint8_t a) {
  // For example 0x1F becomes 0x79: the intensity bit 0x08 stays, foreground 7 moves up to 0x70 and
  // background 1 moves down to 0x01.
  return static_cast<uint8_t>((a & 0x88) | ((a & 0x07) << 4) | ((a & 0x70) >> 4));
}

// Draws and later restores the rows of one box, saving what was under them.
// Save rows start as ending cells, so a row that was drawn only in part
// gives back only what it covered.
template <int Rows>
class Box {
 public:
  explicit Box(Platform& p) : platform_(p) {}

  bool full() const { return drawn_ == Rows; }
  void draw(const ScreenCell* cells) {
    // Rows beyond the last are dropped silently, which keeps save_ from being indexed past its
    // end.
    if (full()) return;
    platform_.put_cells(kBoxColumn, kBoxTop + drawn_, cells, save_[drawn_].data());
    ++drawn_;
  }
  void restore() {
    for (int i = 0; i < drawn_; ++i) {
      save_[i][kBoxWidth] = ScreenCell{};
      platform_.put_cells(kBoxColumn, kBoxTop + i, save_[i].data(), nullptr);
    }
    // A second restore then writes no rows.
    drawn_ = 0;
    platform_.refresh();
  }

 private:
  Platform& platform_;
  std::array<BoxRow, Rows> save_{};
  int drawn_ = 0;
};

// Lays message lines (margin 3, border given) into the box, leaving room for
// the rows still to come after them.
template <int Rows>
void draw_message_lines(Box<Rows>& box, const char* message, uint8_t attr, uint8_t border,
                        int rows_after, int rows_before) {
  const char* rest = message;
  int lines = 0;
  BoxRow cells;
  // Text that needs more lines than this is cut off, so that the closing rows still find room in
  // the box. An empty message lays no line.
  while (rest && *rest != 0 && lines < Rows - rows_before - rows_after) {
    rest = lay_line(rest, attr, cells.data(), kBoxWidth, kMessageMargin, border);
    box.draw(cells.data());
    ++lines;
  }
}

const char* plural(unsigned n, const char* one, const char* more) { return n == 1 ? one : more; }

// Writes one summary line at the next summary row.
void summary_line(Screen& s, const char* line) {
  if (s.observer) s.observer->summary_line(line);
  if (!s.platform.full_screen()) {
    s.platform.line_summary(line);
  } else {
    put_text(s, kSummaryColumn, s.summary_row, line, s.colours[5]);
  }
  ++s.summary_row;
}

}  // namespace

// The caller provides width + 1 cells. Text that fits the window between the margins, or has no
// gap to widen, is copied as it stands; other text is broken at a space and its gaps are widened
// towards the right margin. To lay a whole message, call again with the returned pointer until it
// points at the terminating zero.
const char* lay_line(const char* text, uint8_t attribute, ScreenCell* cells, int width, int margin,
                     uint8_t border) {
  if (width < 0) width = 0;
  for (int i = 0; i < width; ++i) cells[i] = ScreenCell{' ', attribute};
  cells[width] = ScreenCell{};
  if (border != 0 && width > 0) {
    cells[0].ch = border;
    cells[width - 1].ch = border;
  }
  if (!text) return nullptr;

  const int w = width - 2 * margin;
  // Without a window the text comes back unmoved, so a loop on the result would make no progress.
  if (w <= 0 || margin < 0) return text;
  ScreenCell* window = cells + margin;
  auto put = [&](int at, char c) { window[at].ch = static_cast<uint8_t>(c); };

  int count = 0;
  for (int i = 0; i < w && text[i] != 0; ++i)
    if (text[i] == ' ') ++count;
  // Looks at no more than w + 1 characters, which is enough to tell whether the text fits.
  const bool short_text = strnlen(text, static_cast<size_t>(w) + 1) <= static_cast<size_t>(w);

  auto copy_plainly = [&]() -> const char* {
    for (int i = 0; i < w; ++i) {
      // The terminating zero is laid too, as a cell of character 0. It takes a nonzero attribute
      // to keep that cell from counting as the ending cell.
      put(i, text[i]);
      if (text[i] == 0) return text + i;
    }
    return text + w;
  };
  if (short_text || count == 0) return copy_plainly();

  // The text runs past the window, so text[0..w] are all characters.
  int brk = w;
  while (text[brk] != ' ') --brk;  // a space lies among the first w characters
  --count;
  int k = brk;
  while (k > 0 && text[k - 1] == ' ') {
    --k;
    --count;
  }
  // No gap is left inside the line, so a word may be cut: with w = 10, "aaa bbbbbbbbb" gives "aaa
  // bbbbbb" and then "bbb".
  if (count <= 0) return copy_plainly();

  // The gaps are widened from the left by per_gap blanks each, at least one, until spare - 1 are
  // used. With w = 12, "aa bb cc ddddd" breaks at k = 8, so spare is 4 and per_gap 2: the first
  // gap gets 2 blanks, the second 1, and 11 columns are filled.
  const int spare = w - k;
  const int per_gap = spare / count;
  int at = 0;
  int inserted = 0;
  for (int i = 0; i < k; ++i) {
    put(at++, text[i]);
    if (text[i] != ' ') continue;
    for (int this_gap = 0;;) {
      if (inserted >= spare - 1) break;
      put(at++, ' ');
      ++inserted;
      if (++this_gap >= per_gap) break;
    }
  }
  const char* next = text + k;
  while (*next == ' ') ++next;
  return next;
}

void show_notice(Screen& s, const char* message) {
  if (!message) message = "";
  s.shown.emplace_back(message);
  if (s.observer) s.observer->notice(message);
  Platform& p = s.platform;
  if (!p.full_screen()) {
    p.line_notice(message);
    return;
  }
  // Drops keys typed before the box appeared, so that none of them dismisses a notice not yet
  // seen.
  p.flush_keys();
  const uint8_t band = s.colours[5];
  const uint8_t attr = exchange_colours(band);

  Box<kNoticeRows> box(p);
  BoxRow cells;
  // Without text lay_line only fills the row and sets its borders; the margin has no effect.
  lay_line(nullptr, attr, cells.data(), kBoxWidth, 1, kFullBlock);
  for (int i = 1; i <= kBoxWidth - 2; ++i) cells[i].ch = kUpperHalf;
  box.draw(cells.data());
  lay_line(nullptr, attr, cells.data(), kBoxWidth, kMessageMargin, kFullBlock);
  box.draw(cells.data());
  // The 3 and 2 have to match the rows drawn after and before this call. Were they too small, a
  // long message would fill the box and the prompt row would be dropped.
  draw_message_lines(box, message, attr, kFullBlock, 3, 2);
  lay_line(nullptr, attr, cells.data(), kBoxWidth, kMessageMargin, kFullBlock);
  box.draw(cells.data());
  lay_line(msg::kPressSpace, attr, cells.data(), kBoxWidth, kPromptMargin, kFullBlock);
  for (int i = 2; i <= kBoxWidth - 3; ++i) cells[i].attr = band;
  box.draw(cells.data());
  lay_line(nullptr, attr, cells.data(), kBoxWidth, 1, kFullBlock);
  for (int i = 1; i <= kBoxWidth - 2; ++i) cells[i].ch = kLowerHalf;
  box.draw(cells.data());
  p.refresh();

  for (;;) {
    uint16_t k = p.read_key();
    if (k == kKeySpace || k == kKeyEsc) break;
    p.beep();
  }
  box.restore();
}

bool ask_yes_no(Screen& s, const char* message) {
  if (!message) message = "";
  s.shown.emplace_back(message);
  Platform& p = s.platform;
  if (!p.full_screen()) {
    bool answer = p.line_question(message);
    // Told only after the answer, which it is given; a notice is reported before it is shown.
    if (s.observer) s.observer->question(message, answer);
    return answer;
  }
  p.flush_keys();
  const uint8_t attr = s.colours[6];

  Box<kQuestionRows> box(p);
  BoxRow cells;
  auto edge = [&](uint8_t left, uint8_t right) {
    lay_line(nullptr, attr, cells.data(), kBoxWidth, 1, 0);
    cells[0].ch = left;
    for (int i = 1; i <= kBoxWidth - 2; ++i) cells[i].ch = kDoubleLine;
    cells[kBoxWidth - 1].ch = right;
    box.draw(cells.data());
  };
  edge(kTopLeft, kTopRight);
  lay_line(nullptr, attr, cells.data(), kBoxWidth, kMessageMargin, kDoubleBar);
  box.draw(cells.data());
  draw_message_lines(box, message, attr, kDoubleBar, 2, 2);
  lay_line(nullptr, attr, cells.data(), kBoxWidth, kMessageMargin, kDoubleBar);
  box.draw(cells.data());
  edge(kBottomLeft, kBottomRight);
  p.refresh();

  bool answer;
  for (;;) {
    uint16_t k = p.read_key();
    if (k == 'Y' || k == 'y') {
      answer = true;
      break;
    }
    // Esc counts as no. Enter is no answer: like other keys it beeps and the wait goes on.
    if (k == 'N' || k == 'n' || k == kKeyEsc) {
      answer = false;
      break;
    }
    p.beep();
  }
  box.restore();
  if (s.observer) s.observer->question(message, answer);
  return answer;
}

// Text past 256 characters is cut, and null is not accepted. Nothing is refreshed here, so that a
// caller can write several pieces and refresh once.
void put_text(Screen& s, int column, int row, const char* text, uint8_t attribute) {
  std::array<ScreenCell, kPutTextMax + 1> cells{};
  size_t n = 0;
  for (; n < kPutTextMax && text[n] != 0; ++n) cells[n] = ScreenCell{static_cast<uint8_t>(text[n]), attribute};
  cells[n] = ScreenCell{};
  s.platform.put_cells(column, row, cells.data(), nullptr);
}

// Draw it once per run: a second call would save the frame itself over the screen cells kept in
// progress_save.
void draw_progress_frame(Screen& s) {
  const uint8_t attr = s.colours[5];
  char top[kFrameWidth + 1];
  char bottom[kFrameWidth + 1];
  top[0] = static_cast<char>(kTopLeft);
  bottom[0] = static_cast<char>(kBottomLeft);
  for (int i = 1; i < kFrameWidth - 1; ++i) top[i] = bottom[i] = static_cast<char>(kDoubleLine);
  top[kFrameWidth - 1] = static_cast<char>(kTopRight);
  bottom[kFrameWidth - 1] = static_cast<char>(kBottomRight);
  top[kFrameWidth] = bottom[kFrameWidth] = 0;

  std::array<ScreenCell, kFrameWidth + 1> cells;
  for (int i = 0; i < kFrameRows; ++i) {
    const char* text = i == 0 ? top : i == kFrameRows - 1 ? bottom : nullptr;
    // The top and bottom strings fill all 60 columns at margin 0, so they take no border; the rows
    // between have no text and get a bar at each end.
    lay_line(text, attr, cells.data(), kFrameWidth, 0, text ? 0 : kDoubleBar);
    s.platform.put_cells(kFrameColumn, kFrameTop + i, cells.data(), s.progress_save[i].data());
  }
  s.progress_drawn = true;
}

void show_pass_title(Screen& s, int pass) {
  const char* title = pass == 1 ? msg::kPass1Title : pass == 2 ? msg::kPass2Title : msg::kPass3Title;
  if (s.observer) s.observer->pass_started(pass);
  if (!s.platform.full_screen()) {
    std::string t(title);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    s.platform.line_pass_title(t.c_str());
    return;
  }
  if (pass == 1) draw_progress_frame(s);
  put_text(s, kTitleColumn, kTitleRow, title, s.colours[23]);
  s.platform.refresh();
}

void show_progress_count(Screen& s, uint16_t count) {
  s.last_count_shown = count;
  if (!s.platform.full_screen()) {
    s.platform.line_progress_count(count);
    return;
  }
  char digits[8];
  std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(count));
  put_text(s, kCountColumn, kCountRow, digits, s.colours[23]);
  s.platform.refresh();
}

void show_scan_summary(Screen& s, const ScanCounts& counts) {
  s.scan_shown = counts;
  s.summary_row = kFirstSummaryRow;
  // counts.texts includes the tools: 120 texts with 20 tools are shown as 100 texts plus 20 tools.
  const unsigned texts = static_cast<uint16_t>(counts.texts - counts.tools);
  const unsigned tools = counts.tools;
  char line[128];
  if (tools != 0) {
    // Leaving out "plus" makes up for longer numbers. 999 texts and 99 tools give 52 characters,
    // columns 14 to 65, short of the frame's bar at column 69.
    const char* joiner = texts >= 1000 || tools >= 100 ? " " : " plus ";
    std::snprintf(line, sizeof line, msg::kTextsAndTools, static_cast<int>(texts),
                  plural(texts, "text", "texts"), joiner, static_cast<int>(tools),
                  plural(tools, "tool", "tools"));
  } else {
    std::snprintf(line, sizeof line, msg::kTextsScanned, static_cast<int>(texts),
                  plural(texts, "text", "texts"));
  }
  summary_line(s, line);
  if (counts.damaged != 0) {
    std::snprintf(line, sizeof line, msg::kDamagedEncountered, static_cast<int>(counts.damaged),
                  plural(counts.damaged, "text", "texts"));
    summary_line(s, line);
  }
  s.platform.refresh();
}

void show_index_summary(Screen& s, const IndexCounts& counts) {
  s.index_shown = counts;
  // A blank row sets these lines off from the scan summary unless all three are due. The scan uses
  // at most rows 6 and 7, so three lines take 8 to 10, and a blank with two lines ends at 10 too,
  // above the bottom edge in row 11.
  if (counts.purged_restored == 0 || counts.tools_restored == 0 || counts.damaged_repaired == 0) ++s.summary_row;
  char line[128];
  if (counts.purged_restored != 0) {
    std::snprintf(line, sizeof line, msg::kPurgedRestored, static_cast<int>(counts.purged_restored),
                  plural(counts.purged_restored, "text", "texts"));
    summary_line(s, line);
  }
  if (counts.tools_restored != 0) {
    std::snprintf(line, sizeof line, msg::kToolsRestored, static_cast<int>(counts.tools_restored),
                  plural(counts.tools_restored, "tool", "tools"));
    summary_line(s, line);
  }
  if (counts.damaged_repaired != 0) {
    std::snprintf(line, sizeof line, msg::kDamagedRepaired, static_cast<int>(counts.damaged_repaired),
                  plural(counts.damaged_repaired, "text", "texts"));
    summary_line(s, line);
  }
  s.platform.refresh();
}

void restore_progress_area(Screen& s) {
  for (int i = 0; i < kFrameRows; ++i) {
    // If the frame was never drawn, each saved row still begins with an ending cell, and nothing
    // is written.
    s.progress_save[i][kFrameWidth] = ScreenCell{};
    s.platform.put_cells(kFrameColumn, kFrameTop + i, s.progress_save[i].data(), nullptr);
  }
  s.platform.refresh();
}

}  // namespace vuk
