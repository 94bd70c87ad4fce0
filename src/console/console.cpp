#include "console/console.h"

#include <cstdio>

#include "console/messages.h"
#include "run/state.h"

namespace vuk {

void show_notice(RunState& r, const char* message) {
  r.shown.emplace_back(message);
  if (!r.platform.full_screen()) r.platform.line_notice(message);
}

bool ask_yes_no(RunState& r, const char* message) {
  r.shown.emplace_back(message);
  if (!r.platform.full_screen()) return r.platform.line_question(message);
  for (;;) {
    uint16_t k = r.platform.read_key();
    if (k == 'Y' || k == 'y') return true;
    if (k == 'N' || k == 'n' || k == 27) return false;
    r.platform.beep();
  }
}

const char* lay_line(const char* text, uint8_t, ScreenCell*, int, int, uint8_t) { return text; }
void put_text(RunState&, int, int, const char*, uint8_t) {}
void draw_progress_frame(RunState&) {}

void show_pass_title(RunState& r, int pass) {
  const char* title = pass == 1 ? msg::kPass1Title : pass == 2 ? msg::kPass2Title : msg::kPass3Title;
  if (!r.platform.full_screen()) {
    std::string t(title);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    r.platform.line_pass_title(t.c_str());
  }
}

void show_progress_count(RunState& r, uint16_t count) { r.last_count_shown = count; }
void show_scan_summary(RunState&) {}
void show_index_summary(RunState&) {}
void restore_progress_area(RunState&) {}

bool find_file(RunState&, const char*, FindEntry&) { return false; }
bool dos_wildcard_match(const std::string&, const std::string&) { return false; }

}  // namespace vuk
