// The platform under the console: screen cells, keys, speaker and free
// space. Three implementations: the terminal (ncursesw) and the plain line
// mode (no terminal), in terminal/, and an in-memory one for tests here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vuk {

// One character cell: a code page 437 character and a PC text attribute
// (bits 0-2 foreground, 3 intensity, 4-6 background, 7 blink).
struct ScreenCell {
  uint8_t ch = 0;
  uint8_t attr = 0;
  bool operator==(const ScreenCell&) const = default;
};

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

// Key codes: a character 1-255 in the low byte, or a PC scan code times 256.
inline constexpr uint16_t kKeyEsc = 27;
inline constexpr uint16_t kKeySpace = 32;
inline constexpr uint16_t kKeyEnter = 13;
inline constexpr uint16_t kKeyF1 = 0x3B00;

class Platform {
 public:
  virtual ~Platform() = default;

  // True for the implementations that keep a screen of cells (terminal,
  // in-memory); false for the line mode, which reports through the line_*
  // operations below instead.
  virtual bool full_screen() const = 0;

  // Writes the cell string (ended by a cell with character and attribute 0)
  // left to right from column, row; the row never wraps, cells beyond the
  // screen are dropped. When save is given, the cell found at each place is
  // stored into the next place of save before it is overwritten.
  virtual void put_cells(int column, int row, const ScreenCell* cells, ScreenCell* save) = 0;
  virtual void hide_cursor() = 0;
  // Waits for a key and returns its code.
  virtual uint16_t read_key() = 0;
  virtual void flush_keys() = 0;
  // Never waits: nonzero (and the key removed) when the next waiting key is
  // Esc, or when the run was asked to stop by a signal; 0 otherwise, and any
  // other key stays waiting.
  virtual uint16_t poll_escape() = 0;
  virtual void beep() = 0;

  // Free bytes of the file system that holds the host directory dir (its
  // nearest existing parent when it is missing); 0xFFFFFFFF when more.
  virtual uint32_t free_space(const std::string& host_dir) = 0;
  // True when the two host directories lie on the same file system.
  virtual bool same_drive(const std::string& host_dir_a, const std::string& host_dir_b) = 0;
  // The unit in which that file system gives a file its room (a file takes
  // whole units, its last one partly used); 0 when not known.
  virtual uint32_t block_size(const std::string& /*host_dir*/) { return 0; }

  // Line mode: a notice is printed and does not wait; a question reads an
  // answer; titles, final counts and summary lines are printed.
  virtual void line_notice(const char* /*message*/) {}
  virtual bool line_question(const char* /*message*/) { return false; }
  virtual void line_pass_title(const char* /*title*/) {}
  virtual void line_progress_count(uint16_t /*count*/) {}
  virtual void line_summary(const char* /*line*/) {}

  // Shows what has been drawn (the terminal renders its model).
  virtual void refresh() {}
  // Gives the terminal back as it was. Safe to call more than once.
  virtual void shutdown() {}
};

}  // namespace vuk
