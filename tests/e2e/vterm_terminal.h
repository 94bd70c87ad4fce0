// The program in a pseudo-terminal, with libvterm as the screen: the rig of
// the terminal tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "format/format.h"

namespace vuk::e2e {

using Clock = std::chrono::steady_clock;

// How long a test waits for what it expects to see, in milliseconds: a
// sanitizer build on a loaded machine can take seconds to draw a screen. A
// wait ends as soon as what it waits for is there.
inline constexpr int kPatience = 30000;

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
  EmptyDir(const EmptyDir&) = delete;
  EmptyDir& operator=(const EmptyDir&) = delete;
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

class Terminal {
 public:
  explicit Terminal(int rows = 25, int columns = 80) : rows_(rows), columns_(columns) {
    vt_ = vterm_new(rows_, columns_);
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
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Starts body in a child on the pseudo-terminal, as an xterm that speaks
  // UTF-8, with the environment additions of env (NAME=VALUE). body either
  // execs or ends the child with _exit.
  bool start(const std::function<void()>& body, const std::vector<std::string>& env = {}) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(columns_);
    std::fflush(stdout);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      unsetenv("ESCDELAY");
      unsetenv("NO_COLOR");
      unsetenv("LINES");
      unsetenv("COLUMNS");
      for (const std::string& e : env) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.substr(eq + 1).c_str(), 1);
      }
      body();
      _exit(127);
    }
    return true;
  }

  // Gives the terminal a new size, as a window resized by its user: the
  // program is told by SIGWINCH.
  void resize(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
    vterm_set_size(vt_, rows_, columns_);
    vterm_screen_flush_damage(screen_);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(columns_);
    ioctl(master_, TIOCSWINSZ, &ws);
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

  bool wait_for(const std::function<bool()>& seen, int ms = kPatience) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (seen()) return true;
      if (eof_) break;
      pump(20);
    }
    return seen();
  }

  // The child's exit status, or -1 when it did not exit in time (it is
  // killed at the end of the test). Once it has exited, everything written
  // to the terminal is on the screen: what the child wrote last can reach
  // this side of the terminal after its exit, so the screen is fed until
  // no process holds the other side any more.
  int wait_exit(int ms = kPatience) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      pump(20);
      int st = 0;
      pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_) {
        pid_ = -1;
        while (!eof_ && Clock::now() < until) pump(20);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }

  void send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void signal(int sig) { kill(pid_, sig); }

  int rows() const { return rows_; }
  int columns() const { return columns_; }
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
  // The whole line, trailing blanks cut.
  std::u32string line(int row) const {
    std::u32string s = text(row, 0, columns_);
    while (!s.empty() && s.back() == U' ') s.pop_back();
    return s;
  }
  bool blank() const {
    for (int row = 0; row < rows_; ++row)
      if (!line(row).empty()) return false;
    return true;
  }
  termios modes() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

  int bells = 0;
  bool altscreen = false;
  bool altscreen_ever = false;
  bool cursor_visible = true;

 private:
  static void answer(const char* s, size_t len, void* user) {
    auto* t = static_cast<Terminal*>(user);
    (void)!write(t->master_, s, len);
  }
  static int termprop(VTermProp prop, VTermValue* val, void* user) {
    auto* t = static_cast<Terminal*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      t->altscreen = val->boolean;
      t->altscreen_ever = t->altscreen_ever || val->boolean;
    }
    if (prop == VTERM_PROP_CURSORVISIBLE) t->cursor_visible = val->boolean;
    return 1;
  }
  static int ring(void* user) {
    ++static_cast<Terminal*>(user)->bells;
    return 1;
  }

  int rows_;
  int columns_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  int master_ = -1;
  pid_t pid_ = -1;
  bool eof_ = false;
};

inline std::string ascii(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

inline std::u32string repeat(char32_t c, int n) { return std::u32string(static_cast<size_t>(n), c); }

inline void run_vukregen(const std::string& dir) {
  execl(VUKREGEN_BINARY, VUKREGEN_BINARY, dir.c_str(), static_cast<char*>(nullptr));
}

// The screen's row 0, column 0 on a terminal of that size: the 80 x 25
// screen stands in the middle of a larger one.
struct Origin {
  int row = 0;
  int column = 0;
};
inline Origin origin_of(const Terminal& t) {
  return {t.rows() > 25 ? (t.rows() - 25) / 2 : 0, t.columns() > 80 ? (t.columns() - 80) / 2 : 0};
}

// The notice box drawn whole: its bottom edge, the last of it that is drawn, is there.
inline bool notice_shown(const Terminal& t, Origin o = {}) {
  return t.text(o.row + 8, o.column + 27, 26) == U"Press spacebar to continue" &&
         t.text(o.row + 9, o.column + 59, 1) == U"█";
}

// The question box at o drawn whole, up to the corner of its bottom edge.
inline bool question_shown(const Terminal& t, Origin o = {}) {
  return t.text(o.row + 3, o.column + 20, 1) == U"╔" && t.text(o.row + 8, o.column + 59, 1) == U"╝";
}

// The notice of a run without a parameter file, its box at o.
inline void expect_missing_parameter_notice(const Terminal& t, Origin o = {}) {
  const int r = o.row, c = o.column;
  EXPECT_EQ(t.text(r + 3, c + 20, 40), U"█" + repeat(U'▀', 38) + U"█");
  EXPECT_EQ(t.text(r + 4, c + 20, 40), U"█" + repeat(U' ', 38) + U"█");
  EXPECT_EQ(t.text(r + 5, c + 20, 40), U"█  Error:  Temporary  workfile  not    █");
  EXPECT_EQ(t.text(r + 6, c + 20, 40), U"█  found." + repeat(U' ', 30) + U"█");
  EXPECT_EQ(t.text(r + 7, c + 20, 40), U"█" + repeat(U' ', 38) + U"█");
  EXPECT_EQ(t.text(r + 8, c + 20, 40), U"█      Press spacebar to continue      █");
  EXPECT_EQ(t.text(r + 9, c + 20, 40), U"█" + repeat(U'▄', 38) + U"█");
  EXPECT_EQ(t.text(r + 10, c + 20, 40), repeat(U' ', 40));
  EXPECT_EQ(t.text(r + 5, c + 19, 1), U" ");
  // Colours 7: the box black on light grey.
  VTermScreenCell cell = t.cell(r + 5, c + 23);
  bool black_on_grey = (VTERM_COLOR_IS_INDEXED(&cell.fg) && cell.fg.indexed.idx == 0 &&
                        VTERM_COLOR_IS_INDEXED(&cell.bg) && cell.bg.indexed.idx == 7) ||
                       cell.attrs.reverse;
  EXPECT_TRUE(black_on_grey);
}

inline void expect_restored(const Terminal& t) {
  EXPECT_FALSE(t.altscreen);
  EXPECT_TRUE(t.cursor_visible);
  EXPECT_TRUE(t.blank());
  termios m = t.modes();
  EXPECT_TRUE(m.c_lflag & ECHO);
  EXPECT_TRUE(m.c_lflag & ICANON);
}

// A regeneration whose input text file has a damaged header, so that
// vukregen asks whether to go on; the questions in colours 0x1F.
inline void write_damaged_textbase(const std::string& dir) {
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

}  // namespace vuk::e2e
