// vuk regen in a pseudo-terminal: the run is full-screen, and a stop signal
// that reaches vuk alone is passed on to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/vterm_terminal.h"

namespace vuk {
namespace {

using namespace vuk::e2e;
namespace fs = std::filesystem;

const std::string kVuk = std::string(VUK_BINARY_DIR) + "/vuk";

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each row is searched by itself, so a phrase that wraps onto the next row is not found. ascii
// turns every character beyond ASCII into one "?", so a frame around the text does not disturb the
// search.
bool screen_shows(const Terminal& t, const std::string& what) {
  for (int r = 0; r < t.rows(); ++r)
    if (ascii(t.line(r)).find(what) != std::string::npos) return true;
  return false;
}

TEST(VukTerminal, AStopSignalToVukEndsTheFullScreenRunCleanly) {
  EmptyDir dir, runtime;
  const std::string tb = dir.str() + "/LAW";
  // 16000 texts of about 3000 bytes make some 48 MB, enough work for Pass 1 to be still running
  // when the signal is sent.
  const std::string synth = kVuk + " synth " + tb + " --texts 16000 --avg-bytes 3000 --seed 9 >/dev/null";
  ASSERT_EQ(std::system(synth.c_str()), 0);
  const std::string before = contents(tb + ".VUK");
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal t;
    ASSERT_TRUE(t.start(
        [&] { execl(kVuk.c_str(), kVuk.c_str(), "regen", tb.c_str(), static_cast<char*>(nullptr)); },
        {"XDG_RUNTIME_DIR=" + runtime.str()}));
    ASSERT_TRUE(t.wait_for([&] { return screen_shows(t, "Pass 1 - scanning"); }, 20000));
    t.signal(sig);  // vuk alone: the run is told only through vuk
    // A child killed by the signal would give 128 plus its number, so 3 shows that vuk ended by
    // its own exit.
    EXPECT_EQ(t.wait_exit(20000), 3);
    EXPECT_FALSE(t.altscreen);
    EXPECT_TRUE(t.cursor_visible);
    EXPECT_TRUE(t.modes().c_lflag & ECHO);
    EXPECT_TRUE(screen_shows(t, "reached vuk and was passed on to vukregen"));
    EXPECT_FALSE(fs::exists(dir.str() + "/LAW.BAK"));
    // Compared outside EXPECT_EQ, which would print both files whole on a mismatch.
    EXPECT_TRUE(contents(tb + ".VUK") == before);
    EXPECT_TRUE(fs::is_empty(runtime.str()));
  }
}

}  // namespace
}  // namespace vuk
