// vukregen on terminals of other sizes than its screen, resized during a
// run, and without colours.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/vterm_terminal.h"

namespace vuk {
namespace {

using namespace vuk::e2e;

// The first question of a run on the damaged textbase, over the progress
// frame, with its box at o.
void expect_damaged_input_question(const Terminal& t, Origin o) {
  const int r = o.row, c = o.column;
  EXPECT_EQ(t.text(r + 2, c + 10, 10), U"╔" + repeat(U'═', 9)) << "the progress frame";
  EXPECT_EQ(t.text(r + 3, c + 20, 40), U"╔" + repeat(U'═', 38) + U"╗");
  EXPECT_EQ(t.text(r + 5, c + 20, 40), U"║  Input file may be damaged.  Do you  ║");
  EXPECT_EQ(t.text(r + 6, c + 20, 40), U"║  want to continue [Y/N]?" + repeat(U' ', 13) + U"║");
  EXPECT_EQ(t.text(r + 8, c + 20, 40), U"╚" + repeat(U'═', 38) + U"╝");
}

// Nothing is drawn outside the columns and rows of the screen at o.
void expect_nothing_outside(const Terminal& t, Origin o) {
  for (int row = 0; row < t.rows(); ++row) {
    SCOPED_TRACE(row);
    const bool inside = row >= o.row && row < o.row + 25;
    if (!inside) {
      EXPECT_EQ(t.line(row), U"");
      continue;
    }
    EXPECT_EQ(t.text(row, 0, o.column), repeat(U' ', o.column));
    const int right = o.column + 80;
    EXPECT_EQ(t.text(row, right, t.columns() - right), repeat(U' ', t.columns() - right));
  }
}

TEST(TerminalSize, ARunFitsItsScreenToTheTerminal) {
  struct Case {
    int rows, columns;
    std::vector<std::string> env;
    const char* too_small;  // the line that says why, or nullptr for the full screen
  } cases[] = {
      {20, 60, {}, "vukregen: terminal 60 x 20, smaller than 80 x 25: line mode"},
      {24, 80, {}, "vukregen: terminal 80 x 24, smaller than 80 x 25: line mode"},
      {25, 80, {"COLUMNS=79"}, "vukregen: terminal 79 x 25, smaller than 80 x 25: line mode"},
      {25, 80, {}, nullptr},
      {50, 132, {}, nullptr},
      {30, 81, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
    EmptyDir dir;
    Terminal t(c.rows, c.columns);
    ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }, c.env));
    if (c.too_small) {
      // Line mode: the notice is a line and does not wait.
      EXPECT_EQ(t.wait_exit(), 0);
      std::u32string want(c.too_small, c.too_small + std::char_traits<char>::length(c.too_small));
      EXPECT_EQ(t.line(0), want);
      EXPECT_EQ(t.line(1), U"Error: Temporary workfile not found.");
      EXPECT_EQ(t.line(2), U"");
      EXPECT_FALSE(t.altscreen_ever);
      continue;
    }
    const Origin o = origin_of(t);
    ASSERT_TRUE(t.wait_for([&] { return notice_shown(t, o); })) << ascii(t.line(o.row + 8));
    EXPECT_TRUE(t.altscreen);
    expect_missing_parameter_notice(t, o);
    expect_nothing_outside(t, o);
    t.send(" ");
    EXPECT_EQ(t.wait_exit(), 0);
    expect_restored(t);
  }
}

TEST(TerminalSize, ATooSmallTerminalAsksItsQuestionsAsLines) {
  for (bool yes : {false, true}) {
    EmptyDir dir;
    write_damaged_textbase(dir.str());
    Terminal t(20, 60);
    ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
    ASSERT_TRUE(t.wait_for([&] { return t.line(2) == U"Input file may be damaged.  Do you want to continue [Y/N]?"; }))
        << ascii(t.line(0)) << "|" << ascii(t.line(1)) << "|" << ascii(t.line(2));
    EXPECT_EQ(t.line(0), U"vukregen: terminal 60 x 20, smaller than 80 x 25: line mode");
    EXPECT_EQ(t.line(1), U"Pass 1 - scanning");
    t.send(yes ? "y\r" : "n\r");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_FALSE(t.altscreen_ever);
    EXPECT_EQ(std::filesystem::exists(dir.str() + "/LAW.BAK"), yes);
  }
}

// Every cell of the screen in the terminal's own colours.
bool colourless(const Terminal& t) {
  for (int row = 0; row < t.rows(); ++row)
    for (int column = 0; column < t.columns(); ++column) {
      VTermScreenCell c = t.cell(row, column);
      if (!VTERM_COLOR_IS_DEFAULT_FG(&c.fg) || !VTERM_COLOR_IS_DEFAULT_BG(&c.bg)) return false;
    }
  return true;
}

TEST(TerminalSize, NoColorDrawsTheSameFramesAndTextWithoutColours) {
  // The screen as drawn with colours, for the comparison.
  std::vector<std::u32string> coloured;
  {
    EmptyDir dir;
    write_damaged_textbase(dir.str());
    Terminal t;
    ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
    ASSERT_TRUE(t.wait_for([&] { return question_shown(t, {}); }));
    for (int row = 0; row < t.rows(); ++row) coloured.push_back(t.line(row));
    VTermScreenCell cell = t.cell(5, 30);
    EXPECT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg) && cell.bg.indexed.idx == 4) << "blue background";
    EXPECT_FALSE(colourless(t));
    t.send("n");
    EXPECT_EQ(t.wait_exit(), 0);
  }
  for (const char* setting : {"NO_COLOR=", "NO_COLOR=1"}) {
    SCOPED_TRACE(setting);
    EmptyDir dir;
    write_damaged_textbase(dir.str());
    Terminal t;
    ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }, {setting}));
    ASSERT_TRUE(t.wait_for([&] { return question_shown(t, {}); }));
    expect_damaged_input_question(t, {});
    for (int row = 0; row < t.rows(); ++row) EXPECT_EQ(t.line(row), coloured[static_cast<size_t>(row)]) << row;
    EXPECT_TRUE(colourless(t));
    // The question box is 0x1F: its blue background as reverse video, its
    // bright white as bold; the progress frame, light grey on black, plain.
    VTermScreenCell box = t.cell(5, 30);
    EXPECT_TRUE(box.attrs.reverse);
    EXPECT_TRUE(box.attrs.bold);
    VTermScreenCell frame = t.cell(2, 10);
    EXPECT_FALSE(frame.attrs.reverse);
    EXPECT_FALSE(frame.attrs.bold);
    t.send("n");
    EXPECT_EQ(t.wait_exit(), 0);
    expect_restored(t);
  }
}

TEST(TerminalSize, AResizeDuringARunRedrawsTheScreen) {
  EmptyDir dir;
  write_damaged_textbase(dir.str());
  Terminal t(25, 80);
  ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
  ASSERT_TRUE(t.wait_for([&] { return question_shown(t, {}); }));
  expect_damaged_input_question(t, {});

  struct Size {
    int rows, columns;
  } sizes[] = {{50, 132}, {20, 60}, {30, 100}, {25, 80}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.columns) + " x " + std::to_string(s.rows));
    t.resize(s.rows, s.columns);
    const Origin o = origin_of(t);
    ASSERT_TRUE(t.wait_for([&] { return question_shown(t, o) && t.text(o.row + 2, o.column + 10, 1) == U"╔"; }));
    expect_damaged_input_question(t, o);
    if (s.rows >= 25 && s.columns >= 80) expect_nothing_outside(t, o);
  }

  // The run goes on where it was: yes runs it through.
  t.send("y");
  EXPECT_EQ(t.wait_exit(), 0);
  expect_restored(t);
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/LAW.BAK"));
}

}  // namespace
}  // namespace vuk
