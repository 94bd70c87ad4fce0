/*
 * Plain members take the place of screen, keyboard and disk. Scripted keys and free-space values
 * are used up as they are read, so results depend on the order of calls.
 */
#include "console/memory_platform.h"

namespace vuk {

MemoryPlatform::MemoryPlatform() {
  for (auto& row : screen)
    for (auto& c : row) c = ScreenCell{' ', 7};
}

void MemoryPlatform::put_cells(int column, int row, const ScreenCell* cells, ScreenCell* save) {
  for (int i = 0; !(cells[i].ch == 0 && cells[i].attr == 0); ++i) {
    int col = column + i;
    bool on_screen = row >= 0 && row < kScreenRows && col >= 0 && col < kScreenColumns;
    if (save) save[i] = on_screen ? screen[row][col] : ScreenCell{' ', 7};
    if (on_screen) screen[row][col] = cells[i];
    // Counts cells that fall off the screen too.
    ++cell_writes;
  }
}

uint16_t MemoryPlatform::read_key() {
  if (!typed_ahead.empty()) {
    uint16_t k = typed_ahead.front();
    typed_ahead.pop_front();
    return k;
  }
  if (keys.empty()) return kKeyEsc;
  uint16_t k = keys.front();
  keys.pop_front();
  return k;
}

uint16_t MemoryPlatform::poll_escape() {
  ++polls;
  // Runs before the checks, so the callback can set escape_at_poll or queue Esc for this same
  // poll.
  if (on_poll) on_poll(polls);
  if (escape_at_poll != 0 && polls == escape_at_poll) return 0x011B;
  // Looks at the front key only: an Esc behind another key waits until that key is taken.
  if (!typed_ahead.empty() && typed_ahead.front() == kKeyEsc) {
    typed_ahead.pop_front();
    return 0x011B;
  }
  return 0;
}

uint32_t MemoryPlatform::free_space(const std::string& host_dir) {
  ++free_space_calls;
  if (!free_script.empty()) {
    uint32_t v = free_script.front();
    free_script.pop_front();
    return v;
  }
  size_t best = 0;
  uint32_t value = default_free;
  for (const auto& [prefix, bytes] : free_bytes) {
    // The longest matching prefix wins: with /a and /a/b set, /a/b/c gets the value of /a/b.
    if (host_dir.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
      best = prefix.size();
      value = bytes;
    }
  }
  return value;
}

bool MemoryPlatform::same_drive(const std::string& a, const std::string& b) {
  auto drive_of = [this](const std::string& d) -> int {
    // The first matching entry gives its index plus 1; 0 is the one drive shared by directories
    // that match none.
    for (size_t i = 0; i < other_drive.size(); ++i)
      if (d.compare(0, other_drive[i].size(), other_drive[i]) == 0) return static_cast<int>(i) + 1;
    return 0;
  };
  return drive_of(a) == drive_of(b);
}

std::string MemoryPlatform::row_text(int row, int column, int count) const {
  std::string s;
  // Clips at the right edge only; row and column must already lie on the screen.
  for (int i = column; i < column + count && i < kScreenColumns; ++i) {
    uint8_t c = screen[row][i].ch;
    s += c == 0 ? ' ' : static_cast<char>(c);
  }
  return s;
}

}  // namespace vuk
