// The in-memory platform for tests: an 80 x 25 screen of cells that records
// every write, a script of keys to replay, and free space set by the test.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/platform.h"

namespace vuk {

class MemoryPlatform : public Platform {
 public:
  MemoryPlatform();

  bool full_screen() const override { return true; }
  void put_cells(int column, int row, const ScreenCell* cells, ScreenCell* save) override;
  void hide_cursor() override { cursor_hidden = true; }
  // Takes the next scripted key; with none left, Esc (so that no test hangs).
  uint16_t read_key() override;
  void flush_keys() override {
    ++flushes;
    typed_ahead.clear();
  }
  uint16_t poll_escape() override;
  void beep() override { ++beeps; }
  uint32_t free_space(const std::string& host_dir) override;
  bool same_drive(const std::string& a, const std::string& b) override;
  uint32_t block_size(const std::string& /*host_dir*/) override { return block; }

  // The screen; cells start blank (space) in attribute 7.
  ScreenCell screen[kScreenRows][kScreenColumns];
  // The characters of a row from column for count cells, character 0 as a blank.
  std::string row_text(int row, int column = 0, int count = kScreenColumns) const;

  // Keys read by read_key, in order. Keys in `typed_ahead` are waiting
  // before any box is drawn: flush_keys drops them, poll_escape sees them.
  std::deque<uint16_t> keys;
  std::deque<uint16_t> typed_ahead;
  // poll_escape reports Esc on its N-th call (counting from 1); 0 for never.
  long escape_at_poll = 0;
  long polls = 0;
  // Called with the number of each poll_escape call (counting from 1), for
  // tests that change the world at a given moment of a run.
  std::function<void(long poll)> on_poll;

  // Free space per host directory prefix; default_free when none matches.
  std::map<std::string, uint32_t> free_bytes;
  uint32_t default_free = 0xFFFFFFFFu;
  // When not empty, each free_space call takes the next value from here instead.
  std::deque<uint32_t> free_script;
  // The unit files take their room in, on every drive (0: not known).
  uint32_t block = 0;
  // Directories (host prefixes) that count as another drive than the rest.
  std::vector<std::string> other_drive;
  // Called when free_space is asked, so a test can change the space between calls.
  int free_space_calls = 0;

  bool cursor_hidden = false;
  int beeps = 0;
  int flushes = 0;
  long cell_writes = 0;
};

}  // namespace vuk
