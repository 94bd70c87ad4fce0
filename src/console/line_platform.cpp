// The line mode: the same run without the full screen, for scripts, pipes
// and CI. Notices, questions, titles, final counts and summary lines are
// printed one per line on standard output; questions read standard input.
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/platform.h"

namespace vuk {

namespace {

class LinePlatform : public Platform {
 public:
  bool full_screen() const override { return false; }
  void put_cells(int, int, const ScreenCell* cells, ScreenCell* save) override {
    // Nothing is drawn, but a caller that asked for the covered cells gets blanks in attribute 7,
    // one for each cell before the ending one.
    if (!save) return;
    for (int i = 0; !(cells[i].ch == 0 && cells[i].attr == 0); ++i) save[i] = ScreenCell{' ', 7};
  }
  void hide_cursor() override {}
  // Answers Esc at once, so a loop waiting for a key cannot hang.
  uint16_t read_key() override { return 27; }
  void flush_keys() override {}
  uint16_t poll_escape() override { return 0; }
  void beep() override {}
  uint32_t free_space(const std::string& host_dir) override;
  bool same_drive(const std::string& a, const std::string& b) override;

  void line_notice(const char* message) override { print(message); }
  // Only the first character of a line decides. End of input or a read error means no, so a script
  // without an answer ends the loop; any other line, even an empty one, prints the question again.
  bool line_question(const char* message) override {
    print(message);
    for (;;) {
      char line[256];
      if (!std::fgets(line, sizeof line, stdin)) return false;
      if (line[0] == 'y' || line[0] == 'Y') return true;
      if (line[0] == 'n' || line[0] == 'N') return false;
      print(message);
    }
  }
  void line_pass_title(const char* title) override { print(title); }
  void line_progress_count(uint16_t count) override {
    std::printf("%u\n", static_cast<unsigned>(count));
    std::fflush(stdout);
  }
  void line_summary(const char* line) override { print(line); }

 private:
  static void print(const char* s) {
    std::fputs(s, stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is normally buffered in blocks; flushing shows each line at once, and a
    // question before its answer is read.
    std::fflush(stdout);
  }
};

// The nearest existing directory at or above dir.
std::string existing_dir(std::string dir) {
  if (dir.empty()) dir.assign(1, '.');
  struct stat st;
  // Any failure of stat, not just a missing name, moves one level up. If only "/data" exists,
  // "/data/new/x" goes to "/data/new" and then "/data"; a relative name with no slash left ends at
  // ".".
  while (stat(dir.c_str(), &st) != 0) {
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return ".";
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return dir;
}

}  // namespace

uint32_t host_free_space(const std::string& host_dir) {
  struct statvfs vfs;
  // A failed query reports 0 bytes, the same as a full disk.
  if (statvfs(existing_dir(host_dir).c_str(), &vfs) != 0) return 0;
  // Widened before multiplying, so that large disks do not overflow; the result is then capped,
  // and 10 GiB free reads as 0xFFFFFFFF.
  unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

bool host_same_drive(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // When either directory cannot be examined, the two count as being on one drive.
  if (stat(existing_dir(a).c_str(), &sa) != 0 || stat(existing_dir(b).c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev;
}

uint32_t LinePlatform::free_space(const std::string& host_dir) { return host_free_space(host_dir); }
bool LinePlatform::same_drive(const std::string& a, const std::string& b) { return host_same_drive(a, b); }

std::unique_ptr<Platform> make_line_platform() { return std::make_unique<LinePlatform>(); }

std::unique_ptr<Platform> make_platform() { return make_line_platform(); }

}  // namespace vuk
