// The account after a full-screen run: vuk prints it once the screen is
// given back, and a refusal exits with its own status and reason, as in
// line mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/vterm_terminal.h"

namespace vuk {
namespace {

using namespace vuk::e2e;
namespace fs = std::filesystem;

const std::string kVuk = std::string(VUK_BINARY_DIR) + "/vuk";

bool screen_shows(const Terminal& t, const std::string& what) {
  for (int r = 0; r < t.rows(); ++r)
    if (ascii(t.line(r)).find(what) != std::string::npos) return true;
  return false;
}

void run_vuk(const std::string& args) {
  const std::string cmd = kVuk + " " + args + " </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(ReportTerminal, TheAccountFollowsAFullScreenRun) {
  EmptyDir dir, runtime;
  const std::string tb = dir.str() + "/LAW";
  run_vuk("sample " + tb);
  Terminal t;
  ASSERT_TRUE(t.start(
      [&] {
        execl(kVuk.c_str(), kVuk.c_str(), "regen", tb.c_str(), "--purged-cutoff", "1995-01-01", "--alt-cutoff",
              "1994-01-01", static_cast<char*>(nullptr));
      },
      {"XDG_RUNTIME_DIR=" + runtime.str()}));
  EXPECT_EQ(t.wait_exit(20000), 0);
  // What the child wrote last may still be on its way through the terminal.
  for (const char* line : {"Texts written: 12, plus 2 tools", "Repaired: 4 texts (new ids 10-13).", "Left out: 3", "LAW.BAK offset 871"})
    EXPECT_TRUE(t.wait_for([&] { return screen_shows(t, line); }, 5000)) << line << "\n" << [&] {
      std::string s;
      for (int r = 0; r < t.rows(); ++r) s += ascii(t.line(r)) + "\n";
      return s;
    }();
  EXPECT_FALSE(t.altscreen);
}

TEST(ReportTerminal, ARefusalExitsWithItsStatusAndReason) {
  EmptyDir dir, runtime;
  fs::create_directories(dir.str() + "/n");
  const std::string tb = dir.str() + "/LAW", in = dir.str() + "/n/NEW";
  run_vuk("sample " + tb);
  run_vuk("regen " + tb);
  run_vuk("sample " + in);
  {
    std::fstream f(tb + ".VUK", std::ios::in | std::ios::out | std::ios::binary);
    f.put('X');  // the target's header no longer names this system's files
  }
  Terminal t;
  ASSERT_TRUE(t.start(
      [&] { execl(kVuk.c_str(), kVuk.c_str(), "append", in.c_str(), tb.c_str(), static_cast<char*>(nullptr)); },
      {"XDG_RUNTIME_DIR=" + runtime.str()}));
  ASSERT_TRUE(t.wait_for([&] { return screen_shows(t, "Press spacebar"); }, 20000)) << [&] {
    std::string s;
    for (int r = 0; r < t.rows(); ++r) s += ascii(t.line(r)) + "\n";
    return s;
  }();
  t.send(" ");
  EXPECT_EQ(t.wait_exit(20000), 4);
  EXPECT_TRUE(t.wait_for([&] { return screen_shows(t, "refused: Regenerate this textbase before using it."); }, 5000));
}

}  // namespace
}  // namespace vuk
