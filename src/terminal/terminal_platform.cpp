// The terminal: the program's own 80 x 25 screen of cells, rendered through
// ncursesw in the middle of a terminal at least that large, with the
// keyboard read as PC key codes.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>
#undef lines
#undef columns

#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <bitset>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>

#include "terminal/terminal.h"
#include "host/host.h"
#include "messages/messages.h"
#include "text/cp437.h"

namespace vuk {

namespace {

// Curses colour for each PC colour 0-7 (black, blue, green, cyan, red,
// magenta, brown, light grey).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

constexpr uint16_t kEscValue = 0x011B;  // Esc as poll_escape reports it

// How many waiting reads in a row may see readable input that holds no byte
// before the input counts as gone.
constexpr int kInputGoneAfter = 3;

// Scan codes of Alt with a letter or digit.
uint16_t alt_key(wint_t c) {
  static const char* const kRows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  static const uint8_t kFirst[] = {0x10, 0x1E, 0x2C};
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  for (int row = 0; row < 3; ++row)
    if (const char* at = std::strchr(kRows[row], static_cast<int>(c)); at && c != 0)
      return static_cast<uint16_t>((kFirst[row] + (at - kRows[row])) << 8);
  if (c >= '1' && c <= '9') return static_cast<uint16_t>((0x78 + (c - '1')) << 8);
  if (c == '0') return 0x8100;
  return 0;
}

// PC code of a curses function key; 0 for a key that has none.
uint16_t function_key(wint_t k) {
  if (k >= static_cast<wint_t>(KEY_F(1)) && k <= static_cast<wint_t>(KEY_F(60))) {
    int n = static_cast<int>(k) - KEY_F0;  // 1..60
    int group = (n - 1) / 12;              // plain, Shift, Ctrl, Ctrl+Shift, Alt
    int f = (n - 1) % 12 + 1;              // F1..F12
    static const uint8_t kF1to10[] = {0x3B, 0x54, 0x5E, 0x00, 0x68};
    static const uint8_t kF11[] = {0x85, 0x87, 0x89, 0x00, 0x8B};
    if (kF1to10[group] == 0) return 0;
    if (f <= 10) return static_cast<uint16_t>((kF1to10[group] + f - 1) << 8);
    return static_cast<uint16_t>((kF11[group] + f - 11) << 8);
  }
  switch (k) {
    case KEY_HOME: case KEY_A1: return 0x4700;
    case KEY_UP: return 0x4800;
    case KEY_PPAGE: case KEY_A3: return 0x4900;
    case KEY_LEFT: return 0x4B00;
    case KEY_B2: return 0x4C00;
    case KEY_RIGHT: return 0x4D00;
    case KEY_END: case KEY_C1: return 0x4F00;
    case KEY_DOWN: return 0x5000;
    case KEY_NPAGE: case KEY_C3: return 0x5100;
    case KEY_IC: return 0x5200;
    case KEY_DC: return 0x5300;
    case KEY_BTAB: return 0x0F00;
    case KEY_ENTER: return kKeyEnter;
    case KEY_BACKSPACE: return 8;
    default: return 0;
  }
}

// A positive whole number from the environment variable, else 0.
int env_count(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end == 0 && n > 0 && n < 100000) ? static_cast<int>(n) : 0;
}

// The size of the terminal on standard output as curses will take it (LINES
// and COLUMNS, when set, in place of what the terminal reports); 0 for what
// is not known.
void terminal_size(int& lines, int& columns) {
  lines = columns = 0;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    lines = ws.ws_row;
    columns = ws.ws_col;
  }
  if (int n = env_count("LINES")) lines = n;
  if (int n = env_count("COLUMNS")) columns = n;
}

bool too_small(int lines, int columns) {
  return lines > 0 && columns > 0 && (lines < kScreenRows || columns < kScreenColumns);
}

void say_too_small(int lines, int columns) {
  std::fprintf(stderr, msg::kTerminalTooSmall, columns, lines);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

class TerminalPlatform;
TerminalPlatform* g_active = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

void restore_terminal_at_exit();
void restore_terminal_on_terminate();

class TerminalPlatform : public Platform {
 public:
  // The terminal on standard input and output, or nullptr when it cannot
  // address the cursor or is smaller than the screen (then the line of
  // kTerminalTooSmall has been printed on standard error).
  static std::unique_ptr<Platform> open();
  ~TerminalPlatform() override { shutdown(); }

  bool full_screen() const override { return true; }
  void put_cells(int column, int row, const ScreenCell* cells, ScreenCell* save) override;
  void hide_cursor() override {
    if (active_) curs_set(0);
  }
  uint16_t read_key() override;
  void flush_keys() override;
  uint16_t poll_escape() override;
  void beep() override {
    if (active_) ::beep();
  }
  uint32_t free_space(const std::string& host_dir) override { return host_free_space(host_dir); }
  bool same_drive(const std::string& a, const std::string& b) override { return host_same_drive(a, b); }
  uint32_t block_size(const std::string& host_dir) override { return host_block_size(host_dir); }
  void refresh() override;
  void shutdown() override;

 private:
  TerminalPlatform() {
    for (auto& row : model_)
      for (auto& c : row) c = ScreenCell{' ', 7};
    dirty_.set();
  }
  bool next_key_now(uint16_t& key);
  // Places the screen in the middle of the terminal as large as it is now,
  // and draws all of it again.
  void place_screen();
  void render(int row, int column);
  void set_colour(uint8_t attr, attr_t& attrs, short& pair);

  SCREEN* screen_ = nullptr;
  bool active_ = false;
  bool unicode_ = false;
  int colours_ = 0;  // 0: none; 8: eight colours, bold for intensity; 16: sixteen
  // Terminal line and column of the screen's row 0, column 0.
  int origin_line_ = 0;
  int origin_column_ = 0;
  std::bitset<256> pair_ready_;
  ScreenCell model_[kScreenRows][kScreenColumns];
  std::bitset<kScreenRows * kScreenColumns> dirty_;
  std::deque<uint16_t> waiting_;
};

std::unique_ptr<Platform> TerminalPlatform::open() {
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::strcmp(term, "dumb") == 0) return nullptr;
  std::setlocale(LC_CTYPE, "");
  const bool unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

  // Decided before newterm, which switches the terminal to its full-screen
  // mode at once.
  int lines, columns;
  terminal_size(lines, columns);
  if (too_small(lines, columns)) {
    say_too_small(lines, columns);
    return nullptr;
  }

  // Before newterm, so that curses leaves these signals to us.
  install_stop_signals();
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) return nullptr;
  set_term(screen);
  const char* cup = tigetstr(const_cast<char*>("cup"));
  const bool small = too_small(LINES, COLS);
  if (cup == nullptr || cup == reinterpret_cast<char*>(-1) || small) {
    endwin();
    delscreen(screen);
    if (small) say_too_small(LINES, COLS);
    return nullptr;
  }

  std::unique_ptr<TerminalPlatform> t(new TerminalPlatform());
  t->screen_ = screen;
  t->active_ = true;
  t->unicode_ = unicode;
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  // NO_COLOR set to anything asks for the screen without colours.
  if (std::getenv("NO_COLOR") == nullptr && has_colors() && start_color() == OK) {
    if (COLORS >= 16 && COLOR_PAIRS > 128) t->colours_ = 16;
    else if (COLORS >= 8 && COLOR_PAIRS >= 64) t->colours_ = 8;
  }

  t->place_screen();

  g_active = t.get();
  static bool hooks = false;
  if (!hooks) {
    hooks = true;
    std::atexit(restore_terminal_at_exit);
    g_previous_terminate = std::set_terminate(restore_terminal_on_terminate);
  }
  return t;
}

void TerminalPlatform::shutdown() {
  if (!active_) return;
  active_ = false;
  if (g_active == this) g_active = nullptr;
  endwin();
  delscreen(screen_);
  screen_ = nullptr;
  std::fflush(stdout);
}

void TerminalPlatform::put_cells(int column, int row, const ScreenCell* cells, ScreenCell* save) {
  for (int i = 0; !(cells[i].ch == 0 && cells[i].attr == 0); ++i) {
    const int col = column + i;
    const bool on_screen = row >= 0 && row < kScreenRows && col >= 0 && col < kScreenColumns;
    if (save) save[i] = on_screen ? model_[row][col] : ScreenCell{' ', 7};
    if (!on_screen) continue;
    if (model_[row][col] == cells[i]) continue;
    model_[row][col] = cells[i];
    dirty_.set(static_cast<size_t>(row * kScreenColumns + col));
  }
}

void TerminalPlatform::set_colour(uint8_t attr, attr_t& attrs, short& pair) {
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  attrs = (attr & 0x80) ? A_BLINK : A_NORMAL;
  pair = 0;
  if (colours_ == 0) {
    // Without colours: a lit background as reverse video, intensity as bold.
    if (bg != 0) attrs |= A_REVERSE;
    if (fg & 0x08) attrs |= A_BOLD;
    return;
  }
  short fg_colour = kCursesColour[fg & 7];
  int index;
  if (colours_ == 16) {
    if (fg & 0x08) fg_colour = static_cast<short>(fg_colour + 8);
    index = 1 + fg + 16 * bg;  // pairs 1..128
  } else {
    if (fg & 0x08) attrs |= A_BOLD;
    const int c = (fg & 7) + 8 * bg;  // 0..63; light grey on black is pair 0
    if (c == 7) return;
    index = c < 7 ? c + 1 : c;  // pairs 1..63
  }
  if (!pair_ready_.test(static_cast<size_t>(index))) {
    init_pair(static_cast<short>(index), fg_colour, kCursesColour[bg]);
    pair_ready_.set(static_cast<size_t>(index));
  }
  pair = static_cast<short>(index);
}

void TerminalPlatform::render(int row, int column) {
  const ScreenCell c = model_[row][column];
  wchar_t text[2] = {
      static_cast<wchar_t>(unicode_ ? cp437_to_unicode(c.ch) : static_cast<char32_t>(cp437_to_ascii(c.ch))), 0};
  attr_t attrs;
  short pair;
  set_colour(c.attr, attrs, pair);
  cchar_t cell;
  setcchar(&cell, text, attrs, pair, nullptr);
  // A cell beyond a terminal shrunk below the screen is not drawn.
  mvwadd_wch(stdscr, origin_line_ + row, origin_column_ + column, &cell);
}

void TerminalPlatform::place_screen() {
  origin_line_ = LINES > kScreenRows ? (LINES - kScreenRows) / 2 : 0;
  origin_column_ = COLS > kScreenColumns ? (COLS - kScreenColumns) / 2 : 0;
  werase(stdscr);
  clearok(curscr, TRUE);
  dirty_.set();
}

void TerminalPlatform::refresh() {
  if (!active_ || dirty_.none()) return;
  for (int row = 0; row < kScreenRows; ++row)
    for (int col = 0; col < kScreenColumns; ++col)
      if (dirty_.test(static_cast<size_t>(row * kScreenColumns + col))) render(row, col);
  dirty_.reset();
  wnoutrefresh(stdscr);
  doupdate();
}

bool TerminalPlatform::next_key_now(uint16_t& key) {
  if (!active_) return false;
  for (;;) {
    wint_t c;
    int rc = wget_wch(stdscr, &c);
    if (rc == ERR) return false;
    if (rc == KEY_CODE_YES) {
      if (c == KEY_RESIZE) {
        place_screen();
        refresh();
        continue;
      }
      if (uint16_t k = function_key(c)) {
        key = k;
        return true;
      }
      continue;
    }
    if (c == 27) {
      // Esc with a character right behind it is Alt with that character.
      wint_t next;
      int rc2 = wget_wch(stdscr, &next);
      if (rc2 == ERR) {
        key = kKeyEsc;
        return true;
      }
      if (rc2 == OK) {
        if (uint16_t k = alt_key(next)) {
          key = k;
          return true;
        }
      }
      continue;
    }
    if (c == '\n') c = kKeyEnter;
    if (c == 127) c = 8;
    if (c == 0) continue;
    if (c < 128) {
      key = static_cast<uint16_t>(c);
      return true;
    }
    int pc = unicode_ ? unicode_to_cp437(static_cast<char32_t>(c)) : (c < 256 ? static_cast<int>(c) : -1);
    if (pc > 0) {
      key = static_cast<uint16_t>(pc);
      return true;
    }
  }
}

uint16_t TerminalPlatform::read_key() {
  if (!waiting_.empty()) {
    uint16_t k = waiting_.front();
    waiting_.pop_front();
    return k;
  }
  refresh();
  int empty_reads = 0;
  for (;;) {
    if (stop_requested() || !active_) return kKeyEsc;
    uint16_t k;
    if (next_key_now(k)) return k;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n <= 0) continue;  // time-out, or a signal: look at the stop request again
    if (p.revents & POLLIN) {
      // Readable with no byte waiting is the end of the input.
      int bytes = 0;
      if (ioctl(STDIN_FILENO, FIONREAD, &bytes) != 0 || bytes != 0) empty_reads = 0;
      else if (++empty_reads >= kInputGoneAfter) request_stop();
      continue;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) request_stop();
  }
}

void TerminalPlatform::flush_keys() {
  waiting_.clear();
  if (!active_) return;
  flushinp();
  uint16_t k;
  while (next_key_now(k)) {
  }
}

uint16_t TerminalPlatform::poll_escape() {
  if (stop_requested()) return kEscValue;
  if (waiting_.empty()) {
    uint16_t k;
    if (next_key_now(k)) waiting_.push_back(k);
  }
  if (!waiting_.empty() && waiting_.front() == kKeyEsc) {
    waiting_.pop_front();
    return kEscValue;
  }
  return 0;
}

void restore_terminal_at_exit() {
  if (g_active) g_active->shutdown();
}

void restore_terminal_on_terminate() {
  if (g_active) g_active->shutdown();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::unique_ptr<Platform> make_platform() {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    if (auto t = TerminalPlatform::open()) return t;
  }
  return make_line_platform();
}

}  // namespace vuk
