// The line mode: the same run without the full screen, for scripts, pipes
// and CI. Notices, titles, final counts and summary lines are printed one
// per line on standard output. A question is printed on standard error, as
// shells print their prompts, so that it reaches the person at the terminal
// when standard output goes to a file; its answer is read from standard
// input. A run that a stop signal ends says so in one line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terminal/terminal.h"
#include "host/host.h"
#include "messages/messages.h"

namespace vuk {

namespace {

class LinePlatform : public Platform {
 public:
  ~LinePlatform() override { shutdown(); }

  bool full_screen() const override { return false; }
  void put_cells(int, int, const ScreenCell* cells, ScreenCell* save) override {
    if (!save) return;
    for (int i = 0; !(cells[i].ch == 0 && cells[i].attr == 0); ++i) save[i] = ScreenCell{' ', 7};
  }
  void hide_cursor() override {}
  uint16_t read_key() override { return 27; }
  void flush_keys() override {}
  uint16_t poll_escape() override {
    if (!stop_requested()) return 0;
    report_stop();
    return 0x011B;
  }
  void beep() override {}
  uint32_t free_space(const std::string& host_dir) override { return host_free_space(host_dir); }
  bool same_drive(const std::string& a, const std::string& b) override { return host_same_drive(a, b); }
  uint32_t block_size(const std::string& host_dir) override { return host_block_size(host_dir); }

  void line_notice(const char* message) override { print(message); }
  bool line_question(const char* message) override;
  void line_pass_title(const char* title) override { print(title); }
  // Only the last count of a pass is printed, before whatever comes next.
  void line_progress_count(uint16_t count) override {
    pending_count_ = count;
    count_pending_ = true;
  }
  void line_summary(const char* line) override { print(line); }
  void shutdown() override { flush_count(); }

 private:
  void flush_count() {
    if (!count_pending_) return;
    count_pending_ = false;
    std::printf("%u\n", static_cast<unsigned>(pending_count_));
    std::fflush(stdout);
  }
  void print(const char* s) {
    flush_count();
    std::fputs(s, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void ask(const char* question) {
    flush_count();
    std::fputs(question, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  // Once: the run ends because a signal asked it to.
  void report_stop() {
    if (stop_reported_) return;
    stop_reported_ = true;
    print(msg::kStoppedBySignal);
  }

  uint16_t pending_count_ = 0;
  bool count_pending_ = false;
  bool stop_reported_ = false;
};

bool LinePlatform::line_question(const char* message) {
  char* line = nullptr;
  size_t capacity = 0;
  bool answer = false;
  bool ask_again = true;
  for (;;) {
    if (ask_again) ask(message);
    ask_again = true;
    if (stop_requested()) break;
    errno = 0;
    ssize_t got = getline(&line, &capacity, stdin);
    if (got < 0) {
      if (errno == EINTR && !stop_requested()) {
        std::clearerr(stdin);
        ask_again = false;
        continue;
      }
      break;  // end of input, or a stop signal: no
    }
    if (line[0] == 'y' || line[0] == 'Y') {
      answer = true;
      break;
    }
    if (line[0] == 'n' || line[0] == 'N') break;
  }
  std::free(line);
  if (stop_requested()) report_stop();
  return answer;
}

}  // namespace

std::unique_ptr<Platform> make_line_platform() {
  install_stop_signals();
  return std::make_unique<LinePlatform>();
}

}  // namespace vuk
