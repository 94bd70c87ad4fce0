#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "console/memory_platform.h"
#include "context/state.h"
#include "host/file_layer.h"
#include "messages/messages.h"
#include "run/space.h"
#include "support/fixtures.h"

namespace vuk {
namespace {

using test::TempDir;

// Free space faked per drive; deleting the backup frees its bytes on the
// text drive when `backup_on_text_drive` is set.
class SpacePlatform : public MemoryPlatform {
 public:
  std::string backup_host;
  uint32_t freed_by_backup = 0;
  uint32_t free_space(const std::string& dir) override {
    uint32_t v = MemoryPlatform::free_space(dir);
    // The backup is looked up on disk at each query, so a figure asked for after the deletion is
    // larger than one before it: 54,000 becomes 57,000 with a backup of 3,000 bytes. A check that
    // reused its first figure would still warn.
    if (freed_by_backup != 0 && dir.rfind("/T", 0) == 0 && !std::filesystem::exists(backup_host)) {
      v += freed_by_backup;
    }
    return v;
  }
};

// goes_on means the check returned, no_room that it ended the run as fatal, and declined that it
// ended the run with another outcome, as after a no to the warning.
enum class Ends { goes_on, no_room, declined };

struct SpaceCase {
  const char* what;
  int pass;                 // 2 or 3
  bool shared;              // index files on the text drive
  uint16_t n;               // text_count
  uint32_t estimate;        // space_estimate as the check finds it
  uint32_t text_free;
  uint32_t index_free;      // when not shared
  int64_t backup;           // backup length, -1 for none
  bool backup_frees_space;  // deleting it makes room on the text drive
  std::string answers;      // keys, in order
  Ends ends;
  std::vector<const char*> asked;
  bool backup_deleted;
  uint32_t block = 0;       // the unit files take their room in
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.what; }

class SpaceChecks : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceChecks, FollowThePolicy) {
  const SpaceCase& c = GetParam();
  TempDir src;
  SpacePlatform p;
  p.free_bytes["/T"] = c.text_free;
  p.free_bytes["/I"] = c.index_free;
  if (!c.shared) p.other_drive.push_back("/I");
  p.block = c.block;
  RunState r(p);
  r.configure(test::make_config(src.str(), "LAW", 'a', [&](ParamBlock& b) {
    test::set_location(b.target_locations.text_location, "/T/tb");
    test::set_location(b.target_locations.index_location, c.shared ? "/T/idx" : "/I/idx");
  }));
  p.backup_host = (src / "LAW.BAK").string();
  if (c.backup >= 0) {
    test::write_file(p.backup_host, std::vector<uint8_t>(static_cast<size_t>(c.backup), 'b'));
    if (c.backup_frees_space) p.freed_by_backup = static_cast<uint32_t>(c.backup);
  }
  for (char k : c.answers) p.keys.push_back(static_cast<uint16_t>(k));
  // Before Pass 2 the checks add 4 bytes a text to Pass 1's estimate.
  const uint32_t estimate = c.pass == 2 ? estimate_with_index(c.n, c.estimate) : c.estimate;

  Ends ended = Ends::goes_on;
  try {
    if (c.pass == 2) {
      check_space_before_pass2(r, c.n, estimate);
    } else {
      check_space_before_pass3(r, estimate, c.n);
    }
  } catch (const RunEnded&) {
    ended = r.outcome == RunOutcome::fatal ? Ends::no_room : Ends::declined;
    if (r.outcome == RunOutcome::fatal) {
      EXPECT_EQ(r.end_message, msg::kNoRoom);
      // Want of room is no failed call: none stands for the report to name
      // as its cause (a backup that is not there among them).
      EXPECT_EQ(r.files.last_failure().call, nullptr) << r.files.last_failure().call;
    }
  }
  EXPECT_EQ(ended, c.ends);
  std::vector<std::string> asked(c.asked.begin(), c.asked.end());
  if (ended == Ends::no_room) asked.push_back(msg::kNoRoom);
  EXPECT_EQ(r.shown, asked);
  EXPECT_EQ(c.backup >= 0 && !std::filesystem::exists(p.backup_host), c.backup_deleted);
  if (c.pass == 2 && ended != Ends::no_room) {
    EXPECT_EQ(estimate, c.estimate + 4u * c.n);
  }
}

// The offer depends on whether deletion could help: with 40,000 free and a need above 50,000, a
// backup of 5,000 bytes is not offered, while one of 100,000 is offered at 50,000 free.
const char* const kDel = msg::kDeleteBackup;
const char* const kWarn = msg::kMayNotBeEnoughRoom;

// Pass 2 estimates are given before the 4 bytes per text are added: 49,600
// with n = 100 is the E of 50,000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpaceChecks,
    ::testing::Values(
        SpaceCase{"p2 ample room", 2, true, 100, 49600, 60000, 0, 5000, true, "", Ends::goes_on, {}, false},
        SpaceCase{"p2 offered, declined, warned, yes", 2, true, 100, 49600, 54000, 0, 1000, true, "NY", Ends::goes_on,
                  {kDel, kWarn}, false},
        SpaceCase{"p2 offered, deleted, still warned", 2, true, 100, 49600, 54000, 0, 1000, true, "YY", Ends::goes_on,
                  {kDel, kWarn}, true},
        SpaceCase{"p2 deletion makes room", 2, true, 100, 49600, 54000, 0, 3000, true, "Y", Ends::goes_on, {kDel}, true},
        SpaceCase{"p2 no backup, warning no", 2, true, 100, 49600, 54000, 0, -1, false, "N", Ends::declined, {kWarn},
                  false},
        SpaceCase{"p2 below 22 per text", 2, true, 100, 49600, 52000, 0, -1, false, "", Ends::no_room, {}, false},
        SpaceCase{"p2 F equal to E, no backup", 2, true, 100, 49600, 50000, 0, -1, false, "", Ends::no_room, {}, false},
        SpaceCase{"p2 F equal to E, backup deleted", 2, true, 100, 49600, 50000, 0, 100000, true, "Y", Ends::goes_on,
                  {kDel}, true},
        SpaceCase{"p2 F equal to E, backup declined", 2, true, 100, 49600, 50000, 0, 100000, true, "N", Ends::no_room,
                  {kDel}, false},
        // Each of the run's ten files may take up to a unit more than its
        // bytes: a deletion that covers the bytes but not the units would
        // be made for a run that then ends for want of room all the same.
        SpaceCase{"p2 backup covers the bytes, no units", 2, true, 100, 49600, 50000, 0, 30000, true, "Y",
                  Ends::goes_on, {kDel}, true, 0},
        SpaceCase{"p2 backup covers the bytes, not the units", 2, true, 100, 49600, 50000, 0, 30000, true, "Y",
                  Ends::no_room, {}, false, 4096},
        SpaceCase{"p2 backup covers the bytes and the units", 2, true, 100, 49600, 50000, 0, 50000, true, "Y",
                  Ends::goes_on, {kDel}, true, 4096},
        SpaceCase{"p3 backup covers the bytes, not the units", 3, true, 100, 50000, 50000, 0, 5000, false, "Y",
                  Ends::no_room, {}, false, 4096},
        SpaceCase{"p2 backup too small", 2, true, 100, 49600, 40000, 0, 5000, true, "", Ends::no_room, {}, false},
        SpaceCase{"p2 other drive warns, no offer", 2, false, 100, 49600, 60000, 3000, 9000, true, "N", Ends::declined,
                  {kWarn}, false},
        SpaceCase{"p2 other drive too small", 2, false, 100, 49600, 60000, 2000, 9000, true, "", Ends::no_room, {},
                  false},
        SpaceCase{"p2 other drive ample, text drive tight", 2, false, 100, 49600, 50001, 6000, -1, false, "",
                  Ends::goes_on, {}, false},
        SpaceCase{"p2 n = 0", 2, true, 0, 0, 1, 0, -1, false, "", Ends::goes_on, {}, false},
        SpaceCase{"p2 n = 0 and nothing free", 2, true, 0, 0, 0, 0, -1, false, "", Ends::no_room, {}, false},
        SpaceCase{"p2 free space above 2 GiB", 2, true, 100, 49600, 0x90000000u, 0, 5000, true, "", Ends::goes_on, {},
                  false},
        SpaceCase{"p2 free space above 4 GiB", 2, false, 100, 49600, 0xFFFFFFFFu, 0xFFFFFFFFu, 5000, true, "",
                  Ends::goes_on, {}, false},
        SpaceCase{"p3 F equal to E, backup deleted, starts anyway", 3, true, 100, 50000, 50000, 0, 5000, false, "Y",
                  Ends::goes_on, {kDel}, true},
        SpaceCase{"p3 F equal to E, no backup", 3, true, 100, 50000, 50000, 0, -1, false, "", Ends::no_room, {}, false},
        SpaceCase{"p3 shared, backup declined", 3, true, 100, 50000, 51000, 0, 5000, false, "N", Ends::no_room, {kDel},
                  false},
        SpaceCase{"p3 shared, backup too small", 3, true, 100, 50000, 51000, 0, 100, false, "", Ends::no_room, {},
                  false},
        SpaceCase{"p3 shared, enough", 3, true, 100, 50000, 51600, 0, 5000, false, "", Ends::goes_on, {}, false},
        SpaceCase{"p3 other drive short, no offer", 3, false, 100, 50000, 60000, 1599, 5000, false, "", Ends::no_room,
                  {}, false},
        SpaceCase{"p3 other drive exactly enough", 3, false, 100, 50000, 60000, 1600, 5000, false, "", Ends::goes_on,
                  {}, false},
        SpaceCase{"p3 text drive short, backup deleted", 3, false, 100, 50000, 40000, 1600, 20000, true, "Y",
                  Ends::goes_on, {kDel}, true},
        SpaceCase{"p3 text drive short, backup declined", 3, false, 100, 50000, 40000, 1600, 20000, true, "N",
                  Ends::no_room, {kDel}, false},
        SpaceCase{"p3 n = 0, F equal to E", 3, true, 0, 7000, 7000, 0, -1, false, "", Ends::goes_on, {}, false},
        SpaceCase{"p3 free space above 4 GiB", 3, true, 100, 50000, 0xFFFFFFFFu, 0, -1, false, "", Ends::goes_on, {},
                  false}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The drives are the file systems of the target locations, asked by host path.
TEST(SpaceDrives, MeasuresTheTargetLocations) {
  MemoryPlatform p;
  p.free_bytes["/T/tb/"] = 100000;
  p.free_bytes["/I/"] = 10;
  p.other_drive.push_back("/I/");
  RunState r(p);
  r.configure(test::make_config("", "LAW", 'a', [](ParamBlock& b) {
    test::set_location(b.target_locations.text_location, "/T/tb");
    test::set_location(b.target_locations.index_location, "/I/idx");
  }));
  try {
    check_space_before_pass2(r, 1, estimate_with_index(1, 10));
  } catch (const RunEnded&) {
  }
  EXPECT_EQ(r.end_message, msg::kNoRoom);  // 22 bytes needed on the index drive, 10 free
}

// A real regeneration into a full file system ends with the message and
// leaves the input textbase as it was.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // A mount that fails is only noted, so that the test can skip instead of filling a file system
    // without the 64 KiB limit.
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

TEST(SpaceRealRun, FullTargetFileSystemEndsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir work;
  // Declared after work, so it is destroyed first and the file system is unmounted before the
  // directory around it is removed.
  TmpfsMount mount(work / "full");
  if (!mount.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";

  {
    // Each block is flushed so that the lack of space reaches the stream state at once and the
    // next write ends the loop. The scope closes the file before the program runs.
    std::ofstream fill(work / "full" / "filler", std::ios::binary);
    std::vector<char> block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
  }
  const std::filesystem::path src = work / "src";
  std::filesystem::create_directories(src);
  test::TextBuilder text;
  text.record(0x72, 1, "first text").record(0x72, 2, "second text");
  test::write_file(src / "LAW.VUK", text.bytes);
  test::write_file(src / "LAW.TIX", test::header_bytes(kIndexFileType, "LAW", 0x01020304));
  ParamBlock params = test::make_params(src.string(), "LAW");
  // make_params aims source and target at the same directory; only the targets move to the full
  // one, and this has to happen before the block is written out.
  test::set_location(params.target_locations.text_location, (work / "full").string());
  test::set_location(params.target_locations.index_location, (work / "full").string());
  test::write_param_file(src, params);

  const std::filesystem::path out = work / "out.txt";
  std::string command = std::string(VUKREGEN_BINARY) + " '" + src.string() + "' </dev/null >'" + out.string() + "' 2>&1";
  // Running out of room still ends with exit status 0, so the message in the output is what shows
  // the failure.
  EXPECT_EQ(std::system(command.c_str()), 0);

  std::ifstream in(out);
  std::stringstream printed;
  printed << in.rdbuf();
  EXPECT_NE(printed.str().find(msg::kNoRoom), std::string::npos) << printed.str();
  // The input stays byte for byte the same, and no backup, workfile or partly written target is
  // left behind.
  EXPECT_EQ(test::read_file(src / "LAW.VUK"), text.bytes);
  EXPECT_TRUE(std::filesystem::exists(src / "LAW.TIX"));
  EXPECT_FALSE(std::filesystem::exists(src / "LAW.BAK"));
  EXPECT_FALSE(std::filesystem::exists(src / "VUK.rg$"));
  EXPECT_FALSE(std::filesystem::exists(work / "full" / "LAW$.VUK"));
}

}  // namespace
}  // namespace vuk
