// Another program shortens the input text file while a regeneration reads
// it: the run ends with a notice, and the textbase is left as that program
// left it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "messages/messages.h"
#include "support/fixtures.h"
#include "support/whole_run.h"
#include "text/text.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;

TEST(ShortenedInput, ARunWhoseInputIsCutWhileItReadsEndsWithTheReadNotice) {
  // 600 texts of about 3 KB: more than one stretch of every pass's reads.
  constexpr int kTexts = 600;
  test::TextBuilder t("LAW", 1);
  uint16_t id = 0;
  for (int i = 1; i <= kTexts; ++i) {
    id = next_valid_id(id);
    t.record(0x72, id, std::string(3000 + i % 200, static_cast<char>('a' + i % 26)), {"k"});
  }
  struct Moment {
    const char* name;
    long poll;  // Pass 1 polls once per id element, Passes 2 and 3 once per record
  } moments[] = {
      {"during pass 2", kTexts + kTexts / 2},
      {"during pass 3", 2 * kTexts + kTexts / 2},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    test::TempDir d;
    const fs::path input = d / "LAW.VUK";
    test::write_file(input, t.bytes);
    const uintmax_t cut = t.bytes.size() / 3;
    test::WholeRun run = test::run_whole(d.path(), test::make_params(d.str(), "LAW", 'r'), [&](MemoryPlatform& p, RunState&) {
      p.on_poll = [&](long poll) {
        if (poll == m.poll) fs::resize_file(input, cut);
      };
    });
    EXPECT_EQ(run.after_pass1.texts, kTexts);  // cut after Pass 1 had read all
    EXPECT_EQ(run.outcome, RunOutcome::fatal);
    EXPECT_EQ(run.message, "Error reading from disk.");
    EXPECT_EQ(fs::file_size(input), cut);
    EXPECT_FALSE(fs::exists(d / "LAW.BAK"));
    EXPECT_FALSE(run.workfile_left);
  }
}

}  // namespace
}  // namespace vuk
