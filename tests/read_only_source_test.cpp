// A source directory that cannot be written: a regeneration into another
// directory leaves the input textbase as it is, its text file its own
// backup; one into that directory is refused before anything is written,
// with the cause. Through the fault seam of the file layer in-process, and
// on a real read-only mount where the machine lets the test make one.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "messages/messages.h"
#include "support/fixtures.h"
#include "support/whole_run.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VUK_BINARY_DIR;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A small textbase with a tempsaved file in dir: what vuk sample writes.
void make_sample(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(run_shell(kBin + "/vuk sample " + (dir / "LAW").string()).status, 0);
}

ParamBlock into(const fs::path& source, const fs::path& target) {
  ParamBlock p = make_params(source.string(), "LAW", 'r');
  set_location(p.target_locations.text_location, target.string());
  set_location(p.target_locations.index_location, target.string());
  return p;
}

// Makes every look at whether dir can be written say it cannot.
auto read_only(const fs::path& dir) {
  return [dir = dir.string()](MemoryPlatform& platform, RunState& r) {
    answer_yes(platform);
    r.files.faults.fail_if = [dir](FileOp op, const std::string& host) { return op == FileOp::access && host == dir; };
  };
}

TEST(ReadOnlySource, IntoAnotherDirectoryTheInputStaysAsItIs) {
  TempDir w;
  make_sample(w / "src");
  fs::create_directories(w / "out");
  const Snapshot before = snapshot(w / "src");
  WholeRun run = run_whole(w / "src", into(w / "src", w / "out"), read_only(w / "src"));
  EXPECT_EQ(run.outcome, RunOutcome::completed) << shown_line(run);
  EXPECT_EQ(snapshot(w / "src"), before) << "the input textbase, its tempsaved files and all, is as it was";
  EXPECT_FALSE(fs::exists(w / "src" / "LAW.BAK"));
  Result check = run_shell(kBin + "/vuk check " + (w / "out" / "LAW").string());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(fs::exists(w / "out" / "LAW._01")) << "the tempsaved texts are carried over";
}

TEST(ReadOnlySource, InPlaceIsRefusedBeforeAnythingIsWritten) {
  TempDir w;
  make_sample(w / "src");
  const Snapshot before = snapshot(w / "src");
  WholeRun run = run_whole(w / "src", make_params((w / "src").string(), "LAW", 'r'), read_only(w / "src"));
  EXPECT_EQ(run.outcome, RunOutcome::fatal);
  EXPECT_EQ(run.message, std::string(msg::kCantWriteDirectory) + "  " + (w / "src").string() + ": " + std::strerror(EROFS));
  EXPECT_FALSE(run.workfile_left);
  EXPECT_EQ(snapshot(w / "src"), before);
}

// The same on a real read-only mount, through the binaries, where a bind
// mount can be made (root, or a user namespace); skipped elsewhere.
TEST(ReadOnlySource, OnAReadOnlyMountThroughVuk) {
  TempDir w;
  make_sample(w / "disk");
  fs::create_directories(w / "ro");
  fs::create_directories(w / "out");
  if (::mount((w / "disk").c_str(), (w / "ro").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{w / "ro"};
  if (::mount(nullptr, (w / "ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
  const Snapshot before = snapshot(w / "disk");

  Result in_place = run_shell(kBin + "/vuk regen " + (w / "ro" / "LAW").string() + " --yes");
  EXPECT_NE(in_place.status, 0);
  EXPECT_TRUE(contains(in_place.out + in_place.err, "Read-only file system")) << in_place.out << in_place.err;

  Result into_out = run_shell(kBin + "/vuk regen " + (w / "ro" / "LAW").string() + " --to " +
                              (w / "out" / "LAW").string() + " --yes");
  EXPECT_EQ(into_out.status, 0) << into_out.out << into_out.err;
  EXPECT_EQ(run_shell(kBin + "/vuk check " + (w / "out" / "LAW").string()).status, 0);
  EXPECT_EQ(snapshot(w / "disk"), before);
}

}  // namespace
}  // namespace vuk::test
