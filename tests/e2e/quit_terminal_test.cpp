// Ctrl-\ at a question on the full screen: the run stops as it stops for
// any signal, the terminal is given back as it was, no core file holds the
// keys of the parameter block, and the report says a signal stopped it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/vterm_terminal.h"

namespace vuk {
namespace {

using namespace vuk::e2e;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TerminalQuit, CtrlBackslashAtAQuestionRestoresTheScreenAndLeavesNoCore) {
  EmptyDir dir, cwd, out;
  write_damaged_textbase(dir.str());
  const std::string text_before = read_all(dir.str() + "/LAW.VUK");
  const std::string report = out.str() + "/r.jsonl";
  Terminal t;
  ASSERT_TRUE(t.start(
      [&] {
        // Cores as large as may be, in a directory of the test's own.
        struct rlimit l;
        if (getrlimit(RLIMIT_CORE, &l) == 0) {
          l.rlim_cur = l.rlim_max;
          setrlimit(RLIMIT_CORE, &l);
        }
        if (chdir(cwd.str().c_str()) != 0) _exit(126);
        run_vukregen(dir.str());
      },
      {"VUKREGEN_REPORT=" + report}));
  ASSERT_TRUE(t.wait_for([&] { return question_shown(t); }));
  t.send("\x1c");  // Ctrl-\: the terminal sends SIGQUIT
  EXPECT_EQ(t.wait_exit(), 0);
  expect_restored(t);
  EXPECT_TRUE(fs::is_empty(cwd.str())) << "a core file";
  EXPECT_EQ(read_all(dir.str() + "/LAW.VUK"), text_before);
  EXPECT_FALSE(fs::exists(dir.str() + "/VUK.rg$"));
  EXPECT_FALSE(fs::exists(dir.str() + "/LAW.BAK"));
  const std::string lines = read_all(report);
  EXPECT_NE(lines.find("\"answer\":\"signal\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"outcome\":\"escaped\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"signal\":true"), std::string::npos) << lines;
}

}  // namespace
}  // namespace vuk
