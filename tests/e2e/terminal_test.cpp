// The program in a pseudo-terminal, with libvterm as the screen.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>
#include <functional>
#include <iterator>
#include <string>

#include "console/console.h"
#include "console/messages.h"
#include "console/platform.h"
#include "context/state.h"
#include "format/format.h"

namespace vuk {
namespace {

using Clock = std::chrono::steady_clock;

// A fresh empty directory, removed with its contents at the end.
class EmptyDir {
 public:
  EmptyDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vuke2e.XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~EmptyDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

constexpr int kRows = 25;
constexpr int kColumns = 80;

class Terminal {
 public:
  Terminal() {
    vt_ = vterm_new(kRows, kColumns);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &Terminal::answer, this);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    callbacks_.settermprop = &Terminal::termprop;
    callbacks_.bell = &Terminal::ring;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    vterm_free(vt_);
  }

  // Starts body in a child on the pseudo-terminal, as an xterm that speaks
  // UTF-8. body either execs or ends the child with _exit.
  bool start(const std::function<void()>& body) {
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kColumns;
    std::fflush(stdout);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      unsetenv("ESCDELAY");
      body();
      _exit(127);
    }
    return true;
  }

  // Feeds what the child wrote to the screen, for up to ms.
  void pump(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left < 0) left = 0;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        return;
      }
      vterm_input_write(vt_, buf, static_cast<size_t>(n));
      vterm_screen_flush_damage(screen_);
    }
  }

  bool wait_for(const std::function<bool()>& seen, int ms = 5000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (seen()) return true;
      if (eof_) break;
      pump(20);
    }
    return seen();
  }

  // The child's exit status, or -1 when it did not exit in time (it is killed).
  int wait_exit(int ms = 5000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      pump(20);
      int st = 0;
      pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_) {
        pid_ = -1;
        pump(50);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }

  void send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void signal(int sig) { kill(pid_, sig); }

  VTermScreenCell cell(int row, int column) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
    return c;
  }
  std::u32string text(int row, int column, int count) const {
    std::u32string s;
    for (int i = 0; i < count; ++i) {
      char32_t ch = cell(row, column + i).chars[0];
      s += ch == 0 ? U' ' : ch;
    }
    return s;
  }
  bool blank() const {
    for (int row = 0; row < kRows; ++row)
      if (text(row, 0, kColumns) != std::u32string(kColumns, U' ')) return false;
    return true;
  }
  termios modes() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

  int bells = 0;
  bool altscreen = false;
  bool cursor_visible = true;

 private:
  static void answer(const char* s, size_t len, void* user) {
    auto* t = static_cast<Terminal*>(user);
    (void)!write(t->master_, s, len);
  }
  static int termprop(VTermProp prop, VTermValue* val, void* user) {
    auto* t = static_cast<Terminal*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) t->altscreen = val->boolean;
    if (prop == VTERM_PROP_CURSORVISIBLE) t->cursor_visible = val->boolean;
    return 1;
  }
  static int ring(void* user) {
    ++static_cast<Terminal*>(user)->bells;
    return 1;
  }

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  int master_ = -1;
  pid_t pid_ = -1;
  bool eof_ = false;
};

std::string ascii(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

std::u32string repeat(char32_t c, int n) { return std::u32string(static_cast<size_t>(n), c); }

void run_vukregen(const std::string& dir) {
  execl(VUKREGEN_BINARY, VUKREGEN_BINARY, dir.c_str(), static_cast<char*>(nullptr));
}

bool notice_shown(const Terminal& t) { return t.text(8, 27, 26) == U"Press spacebar to continue"; }

void expect_missing_parameter_notice(const Terminal& t) {
  EXPECT_EQ(t.text(3, 20, 40), U"█" + repeat(U'▀', 38) + U"█");
  EXPECT_EQ(t.text(4, 20, 40), U"█" + repeat(U' ', 38) + U"█");
  EXPECT_EQ(t.text(5, 20, 40), U"█  Error:  Temporary  workfile  not    █");
  EXPECT_EQ(t.text(6, 20, 40), U"█  found." + repeat(U' ', 30) + U"█");
  EXPECT_EQ(t.text(7, 20, 40), U"█" + repeat(U' ', 38) + U"█");
  EXPECT_EQ(t.text(8, 20, 40), U"█      Press spacebar to continue      █");
  EXPECT_EQ(t.text(9, 20, 40), U"█" + repeat(U'▄', 38) + U"█");
  EXPECT_EQ(t.text(10, 20, 40), repeat(U' ', 40));
  EXPECT_EQ(t.text(5, 19, 1), U" ");
  // Colours 7: the box black on light grey.
  VTermScreenCell c = t.cell(5, 23);
  bool black_on_grey = (VTERM_COLOR_IS_INDEXED(&c.fg) && c.fg.indexed.idx == 0 && VTERM_COLOR_IS_INDEXED(&c.bg) &&
                        c.bg.indexed.idx == 7) ||
                       c.attrs.reverse;
  EXPECT_TRUE(black_on_grey);
}

void expect_restored(const Terminal& t) {
  EXPECT_FALSE(t.altscreen);
  EXPECT_TRUE(t.cursor_visible);
  EXPECT_TRUE(t.blank());
  termios m = t.modes();
  EXPECT_TRUE(m.c_lflag & ECHO);
  EXPECT_TRUE(m.c_lflag & ICANON);
}

TEST(Terminal, MissingParameterFileNotice) {
  EmptyDir dir;
  Terminal t;
  ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
  ASSERT_TRUE(t.wait_for([&] { return notice_shown(t); }));
  EXPECT_TRUE(t.altscreen);
  EXPECT_FALSE(t.cursor_visible);
  expect_missing_parameter_notice(t);

  t.send("\x1bOP");  // F1 beeps, the box stays
  ASSERT_TRUE(t.wait_for([&] { return t.bells >= 1; }, 3000));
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
    EXPECT_EQ(t.wait_exit(), 0) << sig;
    if (sig != SIGHUP) expect_restored(t);
  }
}

// A question box on the terminal platform, in a child of this test: its
// answer is the exit status (11 yes, 10 no).
void ask_in_child() {
  auto platform = make_platform();
  if (!platform->full_screen()) _exit(50);
  RunState r(*platform);
  r.params.colours.fill(7);
  r.params.colours[6] = 0x1F;
  bool yes = ask_yes_no(r, msg::kInputDamaged);
  platform->shutdown();
  _exit(yes ? 11 : 10);
}

bool question_shown(const Terminal& t) { return t.text(3, 20, 1) == U"╔"; }

TEST(Terminal, QuestionBoxAnswers) {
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

// A regeneration whose input text file has a damaged header: vukregen asks
// whether to go on. No ends the run with nothing written, yes runs it through.
void write_damaged_textbase(const std::string& dir) {
  std::vector<uint8_t> text(kRecordsOffsetV2, 0);
  std::memcpy(text.data(), "XYZ", 3);
  for (int b : {0xFE, 0x72, 1, 0, 0xFF, int{'h'}, int{'i'}, 0}) text.push_back(static_cast<uint8_t>(b));
  FILE* f = std::fopen((dir + "/LAW.VUK").c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ParamBlock p;
  p.mode = 'r';
  p.repair_damaged = 1;
  for (LocationSet* set : {&p.source_locations, &p.target_locations}) {
    std::memcpy(set->text_location.directory.data(), dir.data(), std::min<size_t>(dir.size(), 64));
    std::memcpy(set->index_location.directory.data(), dir.data(), std::min<size_t>(dir.size(), 64));
    std::memcpy(set->base_name.data(), "LAW", 3);
  }
  p.colours.fill(7);
  p.colours[6] = 0x1F;
  uint8_t block[kParamBlockSize];
  encode_param_block(p, block);
  f = std::fopen((dir + "/VUK.RGD").c_str(), "wb");
  std::fwrite(block, 1, sizeof block, f);
  std::fclose(f);
}

TEST(Terminal, RunAsksAboutADamagedInputAndFollowsTheAnswer) {
  for (bool yes : {false, true}) {
    EmptyDir dir;
    write_damaged_textbase(dir.str());
    Terminal t;
    ASSERT_TRUE(t.start([&] { run_vukregen(dir.str()); }));
    ASSERT_TRUE(t.wait_for([&] { return question_shown(t); }));
    EXPECT_EQ(t.text(5, 20, 40), U"║  Input file may be damaged.  Do you  ║");
    EXPECT_EQ(t.text(2, 10, 1), U"╔") << "over the progress frame";
    t.send(yes ? "y" : "n");
    EXPECT_EQ(t.wait_exit(), 0);
    expect_restored(t);
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(dir.str() + "/VUK.rg$"));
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
    put_text(r, (i % 8) * 5, 3 + i / 8, hex, 7);
  }
  platform->refresh();
  platform->read_key();
  platform->shutdown();
  _exit(0);
}

TEST(Terminal, KeyCodes) {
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
  auto until = Clock::now() + std::chrono::milliseconds(600);
  while (Clock::now() < until) {
    if (platform->poll_escape() != 0) _exit(1);
    usleep(5000);
  }
  if (platform->read_key() != kKeyF1) _exit(2);
  until = Clock::now() + std::chrono::seconds(3);
  uint16_t got = 0;
  while (got == 0 && Clock::now() < until) {
    got = platform->poll_escape();
    usleep(5000);
  }
  if (got == 0) _exit(3);
  if (platform->poll_escape() != 0) _exit(4);
  platform->shutdown();
  _exit(0);
}

TEST(Terminal, PollEscapeLeavesOtherKeysWaiting) {
  Terminal t;
  ASSERT_TRUE(t.start(poll_in_child));
  ASSERT_TRUE(t.wait_for([&] { return t.text(1, 0, 5) == U"ready"; }));
  t.send("\x1bOP");
  t.pump(100);
  t.send("\x1b");
  EXPECT_EQ(t.wait_exit(), 0);
}

}  // namespace
}  // namespace vuk
