/*
 * Checks what the user sees and what the host file layer answers. Box, frame and summary tests
 * draw through a RunState onto a screen held in memory, with the keys queued beforehand, and
 * compare pictures taken before, during and after a box. Layout, code page and wildcard tests call
 * plain functions with tables of inputs and results, while the file tests work in temporary
 * directories. The line mode tests run their body in a forked child, since standard streams and
 * signals belong to the whole process; the child's output and exit status are what comes back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/memory_platform.h"
#include "terminal/terminal.h"
#include "context/state.h"
#include "host/host.h"
#include "messages/messages.h"
#include "support/fixtures.h"
#include "text/cp437.h"

namespace vuk {
namespace {

using test::TempDir;

using ScreenCells = std::vector<ScreenCell>;

// Rows are laid end to end, so a cell is found at row * kScreenColumns + column. The text and cell
// helpers and the tests that index a picture directly rely on this order.
ScreenCells snapshot(const MemoryPlatform& p) {
  ScreenCells s;
  for (const auto& row : p.screen) s.insert(s.end(), row, row + kScreenColumns);
  return s;
}

// Every cell different, so that a restore that puts back the wrong cell shows.
void fill_pattern(MemoryPlatform& p) {
  // Row 3, column 20 gets letter (21 + 20) % 26 = 15, a 'P', and attribute 1 + 23 = 0x18. The
  // attribute is never 0, and neighbouring cells differ in both letter and attribute.
  for (int row = 0; row < kScreenRows; ++row)
    for (int col = 0; col < kScreenColumns; ++col)
      p.screen[row][col] = ScreenCell{static_cast<uint8_t>('A' + (row * 7 + col) % 26),
                                      static_cast<uint8_t>(1 + (row + col) % 0x7F)};
}

// Takes a picture of the screen each time a box waits for a key.
struct WatchingPlatform : MemoryPlatform {
  // One picture for each key read, oldest first. A box is gone again when its call returns, so its
  // look can be checked only here.
  std::vector<ScreenCells> at_key;
  uint16_t read_key() override {
    // The picture must come before the key is handed over, while the box is still on the screen.
    at_key.push_back(snapshot(*this));
    return MemoryPlatform::read_key();
  }
  // A zero cell, such as the one that ends a laid text, reads as a blank. The run must lie inside
  // the picture, as nothing checks the index.
  std::string text(const ScreenCells& s, int row, int column, int count) const {
    std::string out;
    for (int i = 0; i < count; ++i) {
      uint8_t c = s[row * kScreenColumns + column + i].ch;
      out += c == 0 ? ' ' : static_cast<char>(c);
    }
    return out;
  }
  ScreenCell cell(const ScreenCells& s, int row, int column) const { return s[row * kScreenColumns + column]; }
};

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Lays the whole text in rows of width with margin; each row's window,
// character 0 shown as a blank, trailing blanks dropped.
std::vector<std::string> lay_all(const char* text, int width = 40, int margin = 3) {
  std::vector<std::string> rows;
  // One cell more than the row: lay_line's callers here give it width + 1 cells, and the tests
  // below look at the cell after the row too.
  std::vector<ScreenCell> cells(width + 1);
  const char* rest = text;
  // lay_line hands back where the next row starts, and the ending zero stops the loop. The limit
  // of 20 rows ends it even if the text does not advance.
  while (*rest != 0 && rows.size() < 20) {
    rest = lay_line(rest, 0x07, cells.data(), width, margin, 0);
    std::string s;
    for (int i = margin; i < width - margin; ++i) s += cells[i].ch == 0 ? ' ' : static_cast<char>(cells[i].ch);
    rows.push_back(rtrim(s));
  }
  return rows;
}

TEST(Problems, EachRowIsFoundByItsOwnTextAndNoOther) {
  // vuk tells how a run ended by finding the printed line in the table: two
  // rows with one text, or a row out of its place, would name the wrong one.
  for (size_t i = 0; i < std::size(kProblems); ++i) {
    const ProblemRow& row = kProblems[i];
    EXPECT_EQ(static_cast<size_t>(row.problem), i);
    EXPECT_EQ(&problem_row(row.problem), &row);
    EXPECT_EQ(find_problem(row.text), &row) << row.text;
    const std::string text = row.text;
    // One character more or one less must find nothing, so the lookup takes the whole text and not
    // a beginning of it.
    EXPECT_EQ(find_problem(text + " "), nullptr) << row.text;
    EXPECT_EQ(find_problem(text.substr(0, text.size() - 1)), nullptr) << row.text;
  }
  EXPECT_EQ(find_problem(""), nullptr);
  EXPECT_EQ(find_problem(msg::kPass1Title), nullptr);
  EXPECT_STREQ(msg::kNoRoom, problem_row(Problem::kNoRoom).text);
}

// The window is 40 - 2 * 3 = 34 cells. "Error: Temporary workfile not" is 29 characters with three
// gaps; each gap gets one more blank, which makes 32. A word longer than the window is cut at cell
// 34, and blanks at a break do not start the next row.
TEST(LayLine, LaysAndSpreadsLines) {
  const std::string a30(30, 'a');
  const std::string exact = "aaaa bbbb cccc dddd eeee ffff gggg";  // 34 characters, 6 gaps
  struct Case {
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {msg::kWorkfileNotFound, {"Error:  Temporary  workfile  not", "found."}},
      {msg::kNoRoom, {"Not  enough room on disk for this", "operation."}},
      {msg::kTooManyTexts, {"Error: too many texts in textbase.", "Additional  texts  will  not  be", "included."}},
      {msg::kTooManyKeywords, {"Too many keywords"}},
      {"", {}},
      {std::string(40, 'x'), {std::string(34, 'x'), std::string(6, 'x')}},
      {exact + "   next", {exact, "next"}},
      {std::string(34, 'y'), {std::string(34, 'y')}},
      // The spaces before the break space use up the only gap: copied plainly.
      {a30 + "  bbbbbbbbbb", {a30 + "  bb", "bbbbbbbb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lay_all(c.text.c_str()), c.rows) << c.text;
}

TEST(LayLine, WidenedLineKeepsLastCellBlankAndNextStartsAtWord) {
  ScreenCell cells[41];
  const char* text = msg::kWorkfileNotFound;
  const char* rest = lay_line(text, 0x70, cells, 40, 3, 219);
  // The blank at the break is skipped, so the next call starts right at a word.
  EXPECT_STREQ(rest, "found.");
  // 32 cells used of the 34-cell window.
  EXPECT_EQ(cells[3 + 31].ch, 't');
  EXPECT_EQ(cells[3 + 32].ch, ' ');
  EXPECT_EQ(cells[3 + 33].ch, ' ');
}

TEST(LayLine, ShortTextEndsWithZeroCellAndFillsRow) {
  ScreenCell cells[41];
  const char* text = msg::kTooManyKeywords;
  const char* rest = lay_line(text, 0x70, cells, 40, 3, 219);
  // The result points at the ending zero and not past it; that is what lets a loop such as the one
  // in lay_all stop.
  EXPECT_EQ(rest, text + std::strlen(text));
  EXPECT_EQ(cells[0], (ScreenCell{219, 0x70}));
  EXPECT_EQ(cells[39], (ScreenCell{219, 0x70}));
  EXPECT_EQ(cells[1], (ScreenCell{' ', 0x70}));
  EXPECT_EQ(cells[3].ch, 'T');
  // The text has 17 characters, so its zero lands in window cell 17, and plain blanks follow from
  // cell 18 to the border.
  EXPECT_EQ(cells[3 + 17], (ScreenCell{0, 0x70}));  // the text's zero, shown blank
  EXPECT_EQ(cells[3 + 18], (ScreenCell{' ', 0x70}));
  EXPECT_EQ(cells[40], (ScreenCell{}));
}

TEST(LayLine, NoTextGivesBorderedBlankRow) {
  ScreenCell cells[61];
  // Null gives a row with border and blanks and comes back as null, so a caller can draw empty box
  // rows with the same function.
  EXPECT_EQ(lay_line(nullptr, 0x1E, cells, 60, 0, 186), nullptr);
  EXPECT_EQ(cells[0], (ScreenCell{186, 0x1E}));
  EXPECT_EQ(cells[30], (ScreenCell{' ', 0x1E}));
  EXPECT_EQ(cells[59], (ScreenCell{186, 0x1E}));
  EXPECT_EQ(cells[60], (ScreenCell{}));
}

// RunState is built on the platform, so p has to be declared before r. A box opened with no keys
// queued still returns, which several tests use when the answer does not matter.
struct Console : ::testing::Test {
  WatchingPlatform p;
  RunState r{p};
  void SetUp() override { colour_box(0x1E); }
  // A fresh config whose notice boxes take colour.
  void colour_box(uint8_t colour) {
    // All colours are 7 but three, so that a wrong slot shows. Slot 5 is the notice colour, the
    // 0x1F of slot 6 is expected on question boxes, and the 0x4F of slot 23 on the pass title and
    // its count.
    r.configure(test::make_config("", "LAW", 'a', [&](ParamBlock& b) {
      b.colours.fill(7);
      b.colours[5] = colour;
      b.colours[6] = 0x1F;
      b.colours[23] = 0x4F;
    }));
  }
};

TEST_F(Console, NoticeBoxLayout) {
  fill_pattern(p);
  const ScreenCells before = snapshot(p);
  p.keys = {kKeySpace};
  show_notice(r, msg::kWorkfileNotFound);
  ASSERT_EQ(p.at_key.size(), 1u);
  const ScreenCells& s = p.at_key[0];

  // The box is 40 cells wide from column 20. Its rows are the top edge at 3, a blank, the two text
  // rows, a blank, the key prompt at 8 and the bottom edge at 9; each text row less moves the last
  // three up by one.
  EXPECT_EQ(p.text(s, 3, 20, 40), "\xDB" + std::string(38, '\xDF') + "\xDB");
  EXPECT_EQ(p.text(s, 4, 20, 40), "\xDB" + std::string(38, ' ') + "\xDB");
  EXPECT_EQ(p.text(s, 5, 20, 40), "\xDB  Error:  Temporary  workfile  not    \xDB");
  EXPECT_EQ(p.text(s, 6, 20, 40), "\xDB  found." + std::string(30, ' ') + "\xDB");
  EXPECT_EQ(p.text(s, 7, 20, 40), "\xDB" + std::string(38, ' ') + "\xDB");
  EXPECT_EQ(p.text(s, 8, 20, 40), "\xDB      Press spacebar to continue      \xDB");
  EXPECT_EQ(p.text(s, 9, 20, 40), "\xDB" + std::string(38, '\xDC') + "\xDB");
  for (int row = 3; row <= 9; ++row)
    for (int col = 20; col < 60; ++col) {
      // The prompt's 36 cells keep the configured colour, while the rest of the box, borders
      // included, has foreground and background exchanged.
      bool band = row == 8 && col >= 22 && col <= 57;
      EXPECT_EQ(p.cell(s, row, col).attr, band ? 0x1E : 0x69) << row << "," << col;
    }
  // Nothing outside the box.
  for (int row = 0; row < kScreenRows; ++row)
    for (int col = 0; col < kScreenColumns; ++col) {
      if (row < 3 || row > 9 || col < 20 || col > 59) {
        ASSERT_EQ(p.cell(s, row, col), before[row * kScreenColumns + col]) << row << "," << col;
      }
    }

  // The key has closed the box, and every cell it covered must be back, attribute included.
  EXPECT_EQ(snapshot(p), before);
  // The run state also keeps the texts of the notices it has shown.
  EXPECT_EQ(r.shown, std::vector<std::string>{msg::kWorkfileNotFound});
}

// The low three bits of foreground and background change places, while bits 3 and 7 stay where
// they are. 0x1E has background 1 and foreground 6 with bit 3 set, which gives 0x69; 0x9F has both
// high bits set and gives 0xF9.
TEST_F(Console, NoticeAttributeExchangesColours) {
  struct Case {
    uint8_t colour, box;
  } cases[] = {{0x1E, 0x69}, {0x07, 0x70}, {0x9F, 0xF9}};
  for (const auto& c : cases) {
    // The platform lives through all the cases, so old pictures must go or index 0 would show the
    // first case again.
    p.at_key.clear();
    colour_box(c.colour);
    show_notice(r, "x");
    ASSERT_EQ(p.at_key.size(), 1u);
    EXPECT_EQ(p.cell(p.at_key[0], 3, 20).attr, c.box);
    EXPECT_EQ(p.cell(p.at_key[0], 7, 30).attr, c.colour);  // the band (one message line)
  }
}

TEST_F(Console, NoticeKeys) {
  // F1, Enter and 'x' beep and the box stays; the space closes it. The 'z' must still be queued
  // afterwards, which shows that no key is read beyond the closing one.
  p.keys = {kKeyF1, kKeyEnter, 'x', kKeySpace, 'z'};
  show_notice(r, msg::kTooManyKeywords);
  EXPECT_EQ(p.beeps, 3);
  EXPECT_EQ(p.keys.size(), 1u);

  p.beeps = 0;
  p.keys = {kKeyEsc, 'z'};
  show_notice(r, msg::kTooManyKeywords);
  EXPECT_EQ(p.beeps, 0);
  EXPECT_EQ(p.keys.size(), 1u);
}

TEST_F(Console, BoxesFlushTypedAheadKeys) {
  // Neither of these keys may answer the question: the 'n' that comes after the flush has to
  // decide, or the result would be yes.
  p.typed_ahead = {kKeySpace, 'y'};
  p.keys = {'n'};
  EXPECT_FALSE(ask_yes_no(r, msg::kInputDamaged));
  EXPECT_GE(p.flushes, 1);
}

TEST_F(Console, EmptyMessageBoxes) {
  show_notice(r, "");
  ASSERT_EQ(p.at_key.size(), 1u);
  // With no text rows the prompt moves up to row 6 and the bottom edge to row 7. Row 8 still has
  // the untouched screen's blank with attribute 7.
  EXPECT_EQ(p.text(p.at_key[0], 6, 27, 26), msg::kPressSpace);
  EXPECT_EQ(p.cell(p.at_key[0], 7, 21).ch, 0xDC);
  EXPECT_EQ(p.cell(p.at_key[0], 8, 21), (ScreenCell{' ', 7}));

  ask_yes_no(r, "");
  ASSERT_EQ(p.at_key.size(), 2u);
  // A question box has no prompt row, so without text its bottom edge is at row 6, where 200 is
  // the lower left corner.
  EXPECT_EQ(p.cell(p.at_key[1], 6, 20).ch, 200);
  EXPECT_EQ(p.cell(p.at_key[1], 7, 20), (ScreenCell{' ', 7}));
}

TEST_F(Console, QuestionBoxLayout) {
  fill_pattern(p);
  const ScreenCells before = snapshot(p);
  p.keys = {'y'};
  EXPECT_TRUE(ask_yes_no(r, msg::kMayNotBeEnoughRoom));
  ASSERT_EQ(p.at_key.size(), 1u);
  const ScreenCells& s = p.at_key[0];
  const std::vector<std::string> lines = lay_all(msg::kMayNotBeEnoughRoom);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Warning:  There may not be enough");
  // Text starts at row 5 and a blank row follows it, so four lines fill rows 5 to 8, row 9 is
  // blank and the bottom edge is at row 10.
  const int bottom = 6 + static_cast<int>(lines.size());

  EXPECT_EQ(p.text(s, 3, 20, 40), "\xC9" + std::string(38, '\xCD') + "\xBB");
  EXPECT_EQ(p.text(s, 4, 20, 40), "\xBA" + std::string(38, ' ') + "\xBA");
  for (size_t i = 0; i < lines.size(); ++i) {
    // The margin of 3 counts the border cell, so two blanks stand between border and text. lay_all
    // dropped the trailing blanks, and the resize puts them back up to the inner width of 38.
    std::string row = "  " + lines[i];
    row.resize(38, ' ');
    EXPECT_EQ(p.text(s, 5 + static_cast<int>(i), 20, 40), "\xBA" + row + "\xBA");
  }
  EXPECT_EQ(p.text(s, bottom - 1, 20, 40), "\xBA" + std::string(38, ' ') + "\xBA");
  EXPECT_EQ(p.text(s, bottom, 20, 40), "\xC8" + std::string(38, '\xCD') + "\xBC");
  // Unlike a notice, a question uses its configured colour unchanged and over the whole box.
  for (int row = 3; row <= bottom; ++row)
    for (int col = 20; col < 60; ++col) ASSERT_EQ(p.cell(s, row, col).attr, 0x1F) << row << "," << col;
  EXPECT_EQ(p.cell(s, bottom + 1, 20), before[(bottom + 1) * kScreenColumns + 20]);
  EXPECT_EQ(snapshot(p), before);
}

// Both cases of y and n answer, and Esc means no. Any other key in the table, the space among
// them, beeps and waits on: 'Q', F1, 'y' gives two beeps and then yes.
TEST_F(Console, QuestionKeys) {
  struct Case {
    std::vector<uint16_t> keys;
    bool answer;
    int beeps;
  } cases[] = {
      {{'y'}, true, 0},     {{'Y'}, true, 0},          {{'n'}, false, 0},
      {{'N'}, false, 0},    {{kKeyEsc}, false, 0},     {{'Q', kKeyF1, 'y'}, true, 2},
      {{kKeySpace, 'n'}, false, 1},
  };
  for (const auto& c : cases) {
    p.beeps = 0;
    p.keys.assign(c.keys.begin(), c.keys.end());
    EXPECT_EQ(ask_yes_no(r, msg::kInputDamaged), c.answer) << c.keys[0];
    EXPECT_EQ(p.beeps, c.beeps) << c.keys[0];
    // Nothing may be left over, so the answering key was the last one of the case.
    EXPECT_TRUE(p.keys.empty());
  }
}

TEST_F(Console, ProgressFrameAndTitles) {
  fill_pattern(p);
  const ScreenCells before = snapshot(p);
  // The first title also draws the frame, after keeping what was under it for
  // restore_progress_area.
  show_pass_title(r, 1);
  EXPECT_TRUE(r.progress_drawn);
  EXPECT_EQ(p.row_text(2, 10, 60), "\xC9" + std::string(58, '\xCD') + "\xBB");
  // Row 4 holds the title, so it is left out here and checked by itself below.
  for (int row = 3; row <= 10; ++row)
    if (row != 4) {
      EXPECT_EQ(p.row_text(row, 10, 60), "\xBA" + std::string(58, ' ') + "\xBA");
    }
  EXPECT_EQ(p.row_text(11, 10, 60), "\xC8" + std::string(58, '\xCD') + "\xBC");
  EXPECT_EQ(p.screen[2][10].attr, 0x1E);
  EXPECT_EQ(p.screen[7][40].attr, 0x1E);
  EXPECT_EQ(p.row_text(4, 29, 24), msg::kPass1Title);
  EXPECT_EQ(p.screen[4][29].attr, 0x4F);
  EXPECT_EQ(p.screen[1][10], before[1 * kScreenColumns + 10]);
  EXPECT_EQ(p.screen[2][9], before[2 * kScreenColumns + 9]);

  // A count is written from column 47 without wiping what a longer one left: 9 over 10 changes the
  // first digit and leaves the 0, hence "90 ". This does not show while counts grow within a pass.
  show_progress_count(r, 10);
  show_progress_count(r, 9);
  EXPECT_EQ(p.row_text(4, 47, 3), "90 ");
  EXPECT_EQ(p.screen[4][47].attr, 0x4F);
  show_progress_count(r, 65535);
  EXPECT_EQ(p.row_text(4, 47, 6), "65535 ");
  // The title is padded to 24 cells, columns 29 to 52, and so wipes the old count in columns 47 to
  // 51. Without the padding the 0 below would be followed by digits of 65535.
  show_pass_title(r, 3);
  EXPECT_EQ(p.row_text(4, 29, 24), "Pass 3 - writing        ");
  EXPECT_EQ(p.row_text(4, 45, 8), std::string(8, ' '));
  show_progress_count(r, 0);
  EXPECT_EQ(p.row_text(4, 47, 2), "0 ");
  show_pass_title(r, 2);
  EXPECT_EQ(p.row_text(4, 29, 24), msg::kPass2Title);
  EXPECT_EQ(p.row_text(2, 10, 1), "\xC9");  // the frame was not drawn again

  // A box over the frame gives it back unchanged.
  const ScreenCells with_frame = snapshot(p);
  ask_yes_no(r, msg::kDeleteBackup);
  EXPECT_EQ(snapshot(p), with_frame);

  // Gives back the cells under the frame, title and count included, as they were before the first
  // title.
  restore_progress_area(r);
  EXPECT_EQ(snapshot(p), before);
}

// With no frame drawn there is nothing kept to put back, and writing anyway would spoil the
// screen.
TEST_F(Console, RestoreWithoutFrameWritesNothing) {
  restore_progress_area(r);
  EXPECT_EQ(p.cell_writes, 0);
}

TEST_F(Console, ScanSummaryLines) {
  struct Case {
    // The number of texts includes the tools: 40 with 3 tools reads as 37 texts. The word "plus"
    // stays up to 999 texts and 99 tools and goes when either number gets longer, which the last
    // three cases check on both sides. With no tools the wording changes to "input texts scanned".
    uint16_t texts, tools, damaged;
    std::vector<std::string> lines;
  } cases[] = {
      {40, 3, 0, {"37 texts, plus 3 tools (guidelines, filters, etc.)"}},
      {1250, 12, 0, {"1238 texts, 12 tools (guidelines, filters, etc.)"}},
      {1, 0, 0, {"1 input text scanned."}},
      {0, 0, 1, {"0 input texts scanned.", "1 damaged text encountered."}},
      {2, 1, 5, {"1 text, plus 1 tool (guidelines, filters, etc.)", "5 damaged texts encountered."}},
      {999 + 99, 99, 0, {"999 texts, plus 99 tools (guidelines, filters, etc.)"}},
      {999 + 100, 100, 0, {"999 texts, 100 tools (guidelines, filters, etc.)"}},
      {1000 + 99, 99, 0, {"1000 texts, 99 tools (guidelines, filters, etc.)"}},
  };
  for (const auto& c : cases) {
    // Each case needs its own screen and state, since summary_row moves on with every line
    // printed.
    MemoryPlatform mp;
    RunState rs(mp);
    rs.configure(test::make_config("", "LAW", 'a', [](ParamBlock& b) { b.colours.fill(0x1E); }));
    show_scan_summary(rs, {c.texts, c.tools, c.damaged});
    for (size_t i = 0; i < 2; ++i) {
      // A case with one line expects the second row blank, so a stray damaged line would show.
      std::string want = i < c.lines.size() ? c.lines[i] : "";
      EXPECT_EQ(rtrim(mp.row_text(6 + static_cast<int>(i), 14, 56)), want) << c.texts;
    }
    EXPECT_EQ(mp.screen[6][14].attr, 0x1E);
    // summary_row is the next free row, 7 after one line and 8 after two; the index summary goes
    // on from there.
    EXPECT_EQ(rs.summary_row, 6 + c.lines.size());
  }
}

TEST_F(Console, IndexSummaryLines) {
  show_scan_summary(r, {40, 0, 0});  // one line: row 6
  // The numbers are purged texts, purged tools and damaged texts. A number of zero prints no line,
  // as the missing tool line in the second half shows.
  show_index_summary(r, {2, 1, 3});
  EXPECT_EQ(rtrim(p.row_text(7, 14, 56)), "2 purged texts restored and keyworded `rgn_purged'");
  EXPECT_EQ(rtrim(p.row_text(8, 14, 56)), "1 purged tool restored.");
  EXPECT_EQ(rtrim(p.row_text(9, 14, 56)), "3 damaged texts repaired and keyworded `rgn_damaged'");

  MemoryPlatform mp;
  RunState rs(mp);
  show_scan_summary(rs, {5, 0, 1});  // rows 6 and 7
  // Here a blank row parts the two summaries, while the three lines above follow the scan line
  // directly.
  show_index_summary(rs, {1, 0, 1});  // a blank row 8, then rows 9 and 10
  EXPECT_EQ(rtrim(mp.row_text(8, 14, 56)), "");
  EXPECT_EQ(rtrim(mp.row_text(9, 14, 56)), "1 purged text restored and keyworded `rgn_purged'");
  EXPECT_EQ(rtrim(mp.row_text(10, 14, 56)), "1 damaged text repaired and keyworded `rgn_damaged'");
}

TEST(Cp437, FrameBlocksAndLetters) {
  struct Case {
    uint8_t ch;
    char32_t u;
  } cases[] = {{201, U'╔'}, {205, U'═'}, {187, U'╗'}, {186, U'║'}, {200, U'╚'}, {188, U'╝'},
               {219, U'█'}, {220, U'▄'}, {223, U'▀'}, {0, U' '},   {'A', U'A'},  {130, U'é'},
               {142, U'Ä'}, {154, U'Ü'}, {225, U'ß'}, {164, U'ñ'}};
  for (const auto& c : cases) EXPECT_EQ(cp437_to_unicode(c.ch), c.u) << int(c.ch);
  // Starts at 1 because 0 and 32 both show as a blank, and the way back can give only one of them.
  for (int ch = 1; ch < 256; ++ch)
    EXPECT_EQ(unicode_to_cp437(cp437_to_unicode(static_cast<uint8_t>(ch))), ch) << ch;
  // A character the code page does not have gives -1, which no byte value can be mistaken for.
  EXPECT_EQ(unicode_to_cp437(U'€'), -1);
}

TEST(DosWildcard, Rules) {
  // Name and extension are matched apart and without regard to case. A '?' may stand for nothing
  // at the end of its part, so "LA?.VUK" takes "LA.VUK", but not before another character, so
  // "L?W.VUK" refuses "LW.VUK". A '*' takes the rest of its part and whatever the pattern has
  // after it there is ignored: "L*W.VUK" takes "LAX.VUK". Names that do not fit eight and three
  // characters with one dot never match, whatever the pattern.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "LAW.VUK", true},      {"*.*", "README", true},        {"*", "README", true},
      {"*", "LAW.VUK", false},       {"LAW.$??", "LAW.$01", true},   {"LAW.$??", "LAW.$1", true},
      {"LAW.$??", "LAW.$", true},    {"LAW.$??", "LAW.$012", false}, {"law.vuk", "LAW.VUK", true},
      {"LA?.VUK", "LAW.VUK", true},  {"LA?.VUK", "LA.VUK", true},    {"L?W.VUK", "LW.VUK", false},
      {"L*W.VUK", "LAX.VUK", true},  {"*.VUK", "LONGNAME1.VUK", false},
      {"????????.???", "ABCDEFGH.XYZ", true},                         {"*.*", "A.B.C", false},
      {"LAW.VUK", "LAW.VUKX", false}, {"LAW", "LAW", true},          {"LAW", "LAW.VUK", false},
      {"*.*", ".VUK", false},        {"LAW.VUK", "LAW.TIX", false},  {"LAW._??", "LAW.$01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dos_wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(FileLayerFind, ListsOrdinaryFilesThatMatch) {
  TempDir dir;
  for (const char* name : {"LAW.VUK", "law.tix", "LAW.$01", "LAW._02", "LONGNAME1.VUK", "LAW.VUKX", ".LAW.VUK", "OTHER.VUK"})
    test::write_file(dir / name, {1, 2, 3});
  // Both names fit LAW.* but are no ordinary files, so the listing must leave them out.
  std::filesystem::create_directory(dir / "LAW.DIR");
  std::filesystem::create_symlink(dir / "LAW.VUK", dir / "LAW.LNK");

  FileLayer files;
  auto all = [&](const std::string& pattern) {
    std::vector<ListedName> found;
    EXPECT_TRUE(files.find(pattern, found)) << pattern;
    std::vector<std::string> names;
    for (const ListedName& n : found) names.push_back(n.name);
    return names;
  };
  // Patterns come with the DOS separator, here after a host path with slashes, and find has to
  // take both.
  std::string dos_dir = dir.str() + "\\";
  // Names come in byte order: '$' before 'V' before '_', and capitals before small letters.
  EXPECT_EQ(all(dos_dir + "LAW.*"), (std::vector<std::string>{"LAW.$01", "LAW.VUK", "LAW._02", "law.tix"}));
  EXPECT_EQ(all(dos_dir + "LAW.$??"), std::vector<std::string>{"LAW.$01"});
  EXPECT_EQ(all(dos_dir + "*.VUK"), (std::vector<std::string>{"LAW.VUK", "OTHER.VUK"}));
  // No match is still a success with an empty list; only a directory that cannot be read makes
  // find fail.
  EXPECT_EQ(all(dos_dir + "NONE.*"), std::vector<std::string>{});

  std::vector<ListedName> found;
  ASSERT_TRUE(files.find(dos_dir + "LAW.VUK", found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, FileKind::regular);
  EXPECT_EQ(found[0].size, 3);

  // A directory that is not there cannot be listed: that is no empty directory.
  EXPECT_FALSE(files.find(dos_dir + "MISSING\\*.*", found));
  EXPECT_TRUE(found.empty());
}

TEST(FileLayerFind, ListsThroughTheListingAndItsFaults) {
  TempDir dir;
  for (const char* name : {"LAW.VUK", "LAW.TIX", "OTHER.VUK"}) test::write_file(dir / name, {1});
  const std::string dos_dir = dir.str() + "\\";
  struct Case {
    const char* name;
    std::string pattern;
    // With three files in the directory a full listing makes 1 + 3 = 4 calls. A fault at call 3
    // hits the second name, and the listing stops there and gives no names at all, not even one
    // already found.
    long fail_at;       // the listing call made to fail, counting from 1; 0 for none
    bool found;         // what find answers
    size_t names;       // how many names it gives
    long list_calls;    // listing calls made: the directory, then each name in it
  } cases[] = {
      {"no fault", dos_dir + "LAW.*", 0, true, 2, 4},
      {"the directory", dos_dir + "LAW.*", 1, false, 0, 1},
      {"a name in it", dos_dir + "LAW.*", 3, false, 0, 3},
      {"no name (the current directory)", "", 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    FileLayer files;
    long calls = 0;
    // Only list operations are counted, as the && skips the increment for others. Counting starts
    // at 1, so a fail_at of 0 never fails.
    files.faults.fail_if = [&](FileOp op, const std::string&) { return op == FileOp::list && ++calls == c.fail_at; };
    // The old entry must be gone afterwards, on success and on failure alike, so callers may reuse
    // a vector.
    std::vector<ListedName> found = {ListedName{"STALE"}};
    EXPECT_EQ(files.find(c.pattern, found), c.found) << c.name;
    EXPECT_EQ(found.size(), c.names) << c.name;
    EXPECT_EQ(calls, c.list_calls) << c.name;
  }
}

TEST(HostDrive, MissingDirectoryMeasuresItsParent) {
  TempDir dir;
  // Several levels are missing, so the measure has to climb to the nearest directory that exists.
  const std::string missing = dir.str() + "/no/such/dir";
  EXPECT_TRUE(host_same_drive(dir.str(), missing));
  EXPECT_GT(host_free_space(missing), 0u);
  EXPECT_GT(host_block_size(missing), 0u);
  EXPECT_EQ(host_block_size(missing), host_block_size(dir.str()));
  EXPECT_EQ(make_line_platform()->block_size(missing), host_block_size(dir.str()));
  EXPECT_TRUE(host_same_drive("/proc", "/proc/self"));
  // On Linux /proc is a file system of its own, so it never shares a drive with the temporary
  // directory.
  EXPECT_FALSE(host_same_drive(dir.str(), "/proc"));
}

// Runs body in a child whose standard input reads input and whose standard
// output is captured; kills it after a few seconds.
struct ChildResult {
  std::string output;
  // Stays -1 if the pipes could not be made, and is -1 too when the child was ended by a signal.
  int status = -1;
};

// A gtest failure inside body stays in the child, so a body reports by its return value and its
// output. The input is written in one go before any output is read, so it must be short enough for
// the pipe to hold.
ChildResult run_child(const std::string& input, const std::function<int()>& body) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  std::fflush(stdout);  // nothing buffered may be printed twice
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    // While the child itself held the writing end of its input, it would never see the end of that
    // input.
    close(in[1]);
    close(out[0]);
    close(out[1]);
    int rc = body();
    std::fflush(stdout);
    // Leaves without the exit handlers and static destructors copied from the test process. That
    // skips flushing too, hence the fflush before it.
    _exit(rc);
  }
  close(in[0]);
  // The read below reports the end of output only once every writing end is closed, this copy
  // included.
  close(out[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  ChildResult res;
  // One deadline for the whole run, so a child that keeps printing cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

TEST(LineMode, QuestionReadsLines) {
  struct Case {
    // The first letter of a line decides. An empty line or another word asks again, so "maybe", ""
    // and "N" print the question three times. The end of input counts as no, and a last line
    // without a newline still counts.
    std::string input;
    int answer;
    int asked;
  } cases[] = {{"y\n", 1, 1}, {"Yes please\n", 1, 1}, {"n\n", 0, 1}, {"", 0, 1},
               {"maybe\n\nN\n", 0, 3}, {"what\nyes", 1, 2}};
  for (const auto& c : cases) {
    ChildResult res = run_child(c.input, [] {
      dup2(1, 2);  // the questions go to standard error
      auto platform = make_line_platform();
      RunState r(*platform);
      return ask_yes_no(r, msg::kInputDamaged) ? 1 : 0;
    });
    EXPECT_EQ(res.status, c.answer) << c.input;
    std::string want;
    for (int i = 0; i < c.asked; ++i) want += std::string(msg::kInputDamaged) + "\n";
    EXPECT_EQ(res.output, want) << c.input;
  }
}

TEST(LineMode, QuestionsGoToStandardErrorAndEverythingElseToStandardOutput) {
  TempDir dir;
  const std::string err = (dir / "err").string();
  ChildResult res = run_child("y\n", [&] {
    // Opened in the child, so the test process keeps its own standard error.
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    auto platform = make_line_platform();
    RunState r(*platform);
    show_pass_title(r, 1);
    show_progress_count(r, 4);
    bool yes = ask_yes_no(r, msg::kInputDamaged);
    show_notice(r, msg::kPossibleInputError);
    platform->shutdown();
    return yes ? 1 : 0;
  });
  EXPECT_EQ(res.status, 1);
  // The count pending before the question is printed before it.
  EXPECT_EQ(res.output, "Pass 1 - scanning\n4\n" + std::string(msg::kPossibleInputError) + "\n");
  auto bytes = vuk::test::read_file(dir / "err");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(msg::kInputDamaged) + "\n");
}

TEST(LineMode, AStopSaysSoInOneLine) {
  ChildResult res = run_child("", [] {
    auto platform = make_line_platform();
    RunState r(*platform);
    show_pass_title(r, 2);
    // A SIGINT would end the child by default; the platform has to catch it and turn it into a
    // stop.
    raise(SIGINT);
    // The stop must last over repeated polls, yet its message may be printed once only.
    for (int i = 0; i < 3; ++i)
      if (platform->poll_escape() == 0) return 3;
    platform->shutdown();
    return 0;
  });
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.output, "Pass 2 - indexing\n" + std::string(msg::kStoppedBySignal) + "\n");
}

TEST(LineMode, PrintsTitlesFinalCountsSummariesAndNotices) {
  ChildResult res = run_child("", [] {
    auto platform = make_line_platform();
    RunState r(*platform);
    show_pass_title(r, 1);
    // Counts are held back and only the last one is printed, when something else comes: 40 calls
    // give the single line "40".
    for (uint16_t i = 1; i <= 40; ++i) show_progress_count(r, i);
    show_scan_summary(r, {40, 3, 1});
    show_pass_title(r, 2);
    for (uint16_t i = 1; i <= 7; ++i) show_progress_count(r, i);
    // The notice pushes out the pending 7. The 8 after it is a new pending count and gets a line
    // of its own before the summary.
    show_notice(r, msg::kPossibleInputError);
    show_progress_count(r, 8);
    show_index_summary(r, {2, 0, 0});
    show_pass_title(r, 3);
    show_progress_count(r, 5);
    restore_progress_area(r);
    platform->shutdown();
    return 0;
  });
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.output,
            "Pass 1 - scanning\n40\n37 texts, plus 3 tools (guidelines, filters, etc.)\n"
            "1 damaged text encountered.\nPass 2 - indexing\n7\nWarning: possible error in input file\n8\n"
            "2 purged texts restored and keyworded `rgn_purged'\nPass 3 - writing\n5\n");
}

TEST(LineMode, MissingParameterFile) {
  TempDir dir;
  int in = open("/dev/null", O_RDONLY);
  ASSERT_GE(in, 0);
  ChildResult res = run_child("", [&] {
    // The null device takes the place of the input pipe, and execl then replaces the child with
    // the real program. The 99 is reached only if it could not be started.
    dup2(in, 0);
    execl(VUKREGEN_BINARY, VUKREGEN_BINARY, dir.str().c_str(), static_cast<char*>(nullptr));
    return 99;
  });
  close(in);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.output, "Error: Temporary workfile not found.\n");
}

TEST(LineMode, StopSignalEndsWaitingQuestionAndPolls) {
  ChildResult res = run_child("", [] {
    auto platform = make_line_platform();
    // Return values 3 and 4 tell which poll went wrong, and 1 would mean the question was answered
    // yes after the stop.
    if (platform->poll_escape() != 0) return 3;
    raise(SIGTERM);
    if (platform->poll_escape() == 0) return 4;
    RunState r(*platform);
    return ask_yes_no(r, msg::kInputDamaged) ? 1 : 0;
  });
  EXPECT_EQ(res.status, 0);
}

}  // namespace
}  // namespace vuk
