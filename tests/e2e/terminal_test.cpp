// The program in a pseudo-terminal, with libvterm as the screen: notices,
// questions, keys and signals at the screen's own size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>

#include "console/console.h"
#include "console/platform.h"
#include "context/state.h"
#include "e2e/vterm_terminal.h"
#include "messages/messages.h"
#include "support/fixtures.h"
#include "terminal/terminal.h"

namespace vuk {
namespace {

using namespace vuk::e2e;

// The empty directory makes the run end in a notice. Any key sent before the box is complete could
// be lost or misjudged, so the test waits for notice_shown first. Exit status 0 shows that this
// notice counts as a normal end.
TEST(Terminal, MissingParameterFileNotice) {
  EmptyDir dir;
  Terminal t;
  ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
  ASSERT_TRUE(t.wait_for([&] { return notice_shown(t); }));
  EXPECT_TRUE(t.altscreen);
  EXPECT_FALSE(t.cursor_visible);
  expect_missing_parameter_notice(t);

  t.send("\x1bOP");  // F1 beeps, the box stays
  ASSERT_TRUE(t.wait_for([&] { return t.bells >= 1; }));
  // The bell can arrive before later output, so the screen is fed for another 100 ms. Without this
  // the check could pass on a box that the child is about to remove.
  t.pump(100);
  EXPECT_TRUE(notice_shown(t));

  t.send(" ");
  EXPECT_EQ(t.wait_exit(), 0);
  expect_restored(t);
}

TEST(Terminal, EscClosesNoticeAtOnce) {
  EmptyDir dir;
  Terminal t;
  ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
  ASSERT_TRUE(t.wait_for([&] { return notice_shown(t); }));
  // A lone Esc is also the first byte of sequences such as the F1 one above. The program has to
  // settle that nothing follows it, and must close the box without a beep.
  t.send("\x1b");
  EXPECT_EQ(t.wait_exit(), 0);
  EXPECT_EQ(t.bells, 0);
  expect_restored(t);
}

TEST(Terminal, StopSignalsEndTheRun) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    EmptyDir dir;
    Terminal t;
    ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
    ASSERT_TRUE(t.wait_for([&] { return notice_shown(t); }));
    t.signal(sig);
    // wait_exit gives 128 plus the signal number for a child killed by a signal, so an uncaught
    // SIGTERM would read 143. Status 0 therefore means the program caught the signal and left by
    // itself.
    EXPECT_EQ(t.wait_exit(), 0) << sig;
    if (sig != SIGHUP) expect_restored(t);
  }
}

// A question box on the terminal platform, in a child of this test: its
// answer is the exit status (11 yes, 10 no).
void ask_in_child() {
  auto platform = make_platform();
  // Status 50 keeps a failed screen start apart from the answers 10 and 11. The child leaves by
  // _exit throughout, since returning would make start end it with 127.
  if (!platform->full_screen()) _exit(50);
  RunState r(*platform);
  r.configure(test::make_config("", "LAW", 'a', [](ParamBlock& b) {
    // Entry 6 is the question box's colour and the rest are 7, so a box drawn with the wrong entry
    // shows. In 0x1F the high digit 1 is blue as a PC background, which the terminal numbers 4;
    // the parent checks for that 4.
    b.colours.fill(7);
    b.colours[6] = 0x1F;
  }));
  bool yes = ask_yes_no(r, msg::kInputDamaged);
  // _exit runs no destructors, so the terminal has to be given back by hand before it, or
  // expect_restored would fail in the parent.
  platform->shutdown();
  _exit(yes ? 11 : 10);
}

TEST(Terminal, QuestionBoxAnswers) {
  // In "Qy" the Q is no answer: it beeps once and leaves the question open, and the y then gives
  // 11. Esc counts as no.
  struct Case {
    const char* keys;
    int status;
    int bells;
  } cases[] = {{"n", 10, 0}, {"y", 11, 0}, {"Qy", 11, 1}, {"\x1b", 10, 0}};
  for (const auto& c : cases) {
    Terminal t;
    ASSERT_TRUE(t.start(ask_in_child));
    ASSERT_TRUE(t.wait_for([&] { return question_shown(t); }));
    EXPECT_EQ(t.text(3, 20, 40), U"╔" + repeat(U'═', 38) + U"╗");
    EXPECT_EQ(t.text(4, 20, 40), U"║" + repeat(U' ', 38) + U"║");
    EXPECT_EQ(t.text(5, 20, 40), U"║  Input file may be damaged.  Do you  ║");
    // The frame, two blanks and 23 characters of text make 26 cells; 13 blanks and the right edge
    // bring the row to 40.
    EXPECT_EQ(t.text(6, 20, 40), U"║  want to continue [Y/N]?" + repeat(U' ', 13) + U"║");
    EXPECT_EQ(t.text(7, 20, 40), U"║" + repeat(U' ', 38) + U"║");
    EXPECT_EQ(t.text(8, 20, 40), U"╚" + repeat(U'═', 38) + U"╝");
    VTermScreenCell cell = t.cell(3, 20);
    EXPECT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg) && cell.bg.indexed.idx == 4) << "blue background";
    t.send(c.keys);
    EXPECT_EQ(t.wait_exit(), c.status) << c.keys;
    EXPECT_EQ(t.bells, c.bells) << c.keys;
    expect_restored(t);
  }
}

// A damaged input: no ends the run with nothing written, yes runs it through.
TEST(Terminal, RunAsksAboutADamagedInputAndFollowsTheAnswer) {
  for (bool yes : {false, true}) {
    EmptyDir dir;
    write_damaged_textbase(dir.str());
    Terminal t;
    ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
    ASSERT_TRUE(t.wait_for([&] { return question_shown(t); }));
    EXPECT_EQ(t.text(5, 20, 40), U"║  Input file may be damaged.  Do you  ║");
    // The corner at row 2, column 10 lies outside the question box, which starts at row 3, column
    // 20, so it shows that the frame is still drawn around it.
    EXPECT_EQ(t.text(2, 10, 1), U"╔") << "over the progress frame";
    t.send(yes ? "y" : "n");
    EXPECT_EQ(t.wait_exit(), 0);
    expect_restored(t);
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(dir.str() + "/VUK.rg$"));
    // The backup exists only after a yes, when the old text file has been renamed. The "$" name is
    // gone in both cases: after a yes it has become the final name, after a no it was not left
    // behind.
    EXPECT_EQ(fs::exists(dir.str() + "/LAW.BAK"), yes);
    EXPECT_FALSE(fs::exists(dir.str() + "/LAW$.VUK"));
  }
}

// Reads keys on the terminal platform and shows their codes, eight to a
// row from row 3 down.
void show_keys_in_child(int count) {
  auto platform = make_platform();
  if (!platform->full_screen()) _exit(50);
  RunState r(*platform);
  put_text(r, 0, 1, "ready", 7);
  platform->refresh();
  for (int i = 0; i < count; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", platform->read_key());
    // put_text takes the column before the row, while the parent's text takes the row first. Key
    // 18, the last of 19, lands at column 10, row 5.
    put_text(r, (i % 8) * 5, 3 + i / 8, hex, 7);
  }
  platform->refresh();
  // One more key is awaited so that the codes stay on the screen until the parent has compared
  // them; shutdown would take them away.
  platform->read_key();
  platform->shutdown();
  _exit(0);
}

TEST(Terminal, KeyCodes) {
  // Keys without a character have their code in the high byte and 00 below; characters have 00
  // above. The two UTF-8 bytes of é become the single code page 437 value 82. The lone Esc stands
  // last, so no following key can join it into a sequence.
  struct Key {
    const char* bytes;
    const char* code;
  } keys[] = {
      {"\x1bOP", "3B00"},   {"\x1b[21~", "4400"}, {"\x1b[23~", "8500"}, {"\x1b[24~", "8600"},
      {"\x1bOH", "4700"},   {"\x1bOA", "4800"},   {"\x1b[5~", "4900"},  {"\x1bOD", "4B00"},
      {"\x1bOC", "4D00"},   {"\x1bOF", "4F00"},   {"\x1bOB", "5000"},   {"\x1b[6~", "5100"},
      {"\x1b[2~", "5200"},  {"\x1b[3~", "5300"},  {"\r", "000D"},       {"y", "0079"},
      {"\xc3\xa9", "0082"}, {"\x1bx", "2D00"},    {"\x1b", "001B"},
  };
  const int count = static_cast<int>(std::size(keys));
  Terminal t;
  ASSERT_TRUE(t.start([&] { show_keys_in_child(count); }));
  ASSERT_TRUE(t.wait_for([&] { return t.text(1, 0, 5) == U"ready"; }));
  for (const auto& k : keys) {
    t.send(k.bytes);
    t.pump(60);  // lets a lone Esc be seen as one key
  }
  // The codes fill the cells in order, so a filled last cell means the earlier ones are drawn too.
  ASSERT_TRUE(t.wait_for([&] { return t.text(3 + (count - 1) / 8, ((count - 1) % 8) * 5, 4) != U"    "; }));
  for (int i = 0; i < count; ++i) {
    std::u32string want(keys[i].code, keys[i].code + 4);
    EXPECT_EQ(t.text(3 + i / 8, (i % 8) * 5, 4), want) << i << " " << ascii(t.text(3 + i / 8, 0, 40));
  }
  t.send(" ");
  EXPECT_EQ(t.wait_exit(), 0);
}

// poll_escape on the terminal: a key in front of an Esc hides it; once that
// key is read, the Esc is seen and taken.
void poll_in_child() {
  auto platform = make_platform();
  if (!platform->full_screen()) _exit(50);
  RunState r(*platform);
  put_text(r, 0, 1, "ready", 7);
  platform->refresh();
  // The parent sends F1 once it sees "ready" and Esc about 100 ms later, so both normally arrive
  // within these 600 ms. Each failing step has its own exit status, which the parent's wait_exit
  // reports.
  auto until = Clock::now() + std::chrono::milliseconds(600);
  while (Clock::now() < until) {
    if (platform->poll_escape() != 0) _exit(1);
    usleep(5000);
  }
  if (platform->read_key() != kKeyF1) _exit(2);
  until = Clock::now() + std::chrono::milliseconds(kPatience);
  uint16_t got = 0;
  while (got == 0 && Clock::now() < until) {
    got = platform->poll_escape();
    usleep(5000);
  }
  if (got == 0) _exit(3);
  // A second poll must find nothing, which shows that the first one took the Esc out of the queue.
  if (platform->poll_escape() != 0) _exit(4);
  platform->shutdown();
  _exit(0);
}

TEST(Terminal, PollEscapeLeavesOtherKeysWaiting) {
  Terminal t;
  ASSERT_TRUE(t.start(poll_in_child));
  ASSERT_TRUE(t.wait_for([&] { return t.text(1, 0, 5) == U"ready"; }));
  t.send("\x1bOP");
  // The pause keeps F1 and Esc apart as two arrivals, with F1 first in the queue.
  t.pump(100);
  t.send("\x1b");
  EXPECT_EQ(t.wait_exit(), 0);
}

}  // namespace
}  // namespace vuk
