// Injected faults, interrupted runs and second runs: whatever way a run
// ends, nothing of the user's textbase is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "console/memory_platform.h"
#include "messages/messages.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/whole_run.h"
#include "text/text.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;
using test::Snapshot;
using test::snapshot;


// A small textbase with sound, linked, damaged, purged and previous texts
// and tempsaved files of both kinds.
void write_small_textbase(const fs::path& dir) {
  test::TextBuilder t("LAW", 0x01020304);
  t.head(0x72, 1).date(1, 2, 40).keywords({"alpha", "beta"}).text("first ").raw({0xFC, 0xF1, 0xFE, 0x22, 2, 0, 0xFF}).text("link").raw({0xFD, 0});
  t.head(0x72, 2).date(2, 2, 40).keywords({"gamma"}).text("second text").raw({0});
  t.head(0x92, 2).date(1, 1, 40).keywords({"gamma"}).text("older second").raw({0});
  t.head(0x82, 3).date(3, 3, 41).keywords({"purged"}).text("purged text").raw({0});
  t.head(0x72, 4).date(4, 4, 41).keywords({"dmg"}).text("unbalanced ").raw({0xFD}).text(" text").raw({0});
  t.head(0x72, 5).date(5, 5, 41).raw({0x51, 0, 0xFF}).text("a tool").raw({0});
  t.head(0x72, 6).date(6, 6, 41).raw({0x1F, 'a', 'b', 0xFF}).text("bad keywords").raw({0});
  t.head(0x72, 7).end_head().text("stray ").raw({0xFF}).text("closer").raw({0});
  test::write_file(dir / "LAW.VUK", t.bytes);
  auto ts = [&](const std::string& name, uint16_t id, const std::string& body) {
    std::vector<uint8_t> b = test::header_bytes(0x0101, "LAW", 0x01020304);
    test::TextBuilder x;
    x.bytes.clear();
    x.head(0x72, id).date(9, 9, 42).keywords({"temp"}).text(body);
    b.insert(b.end(), x.bytes.begin(), x.bytes.end());
    test::write_file(dir / name, b);
  };
  ts("LAW._01", 2, "tempsaved second");
  ts("LAW.$01", 40, "tempsaved new");
}

using RunResult = test::WholeRun;

// A whole run over dir/LAW that answers yes and writes a fixed copy stamp.
RunResult regenerate(const fs::path& dir, char mode = 'r', const std::function<void(RunState&)>& setup = {}) {
  return test::run_whole(dir, test::make_params(dir.string(), "LAW", mode), [&](MemoryPlatform& platform, RunState& r) {
    test::answer_yes(platform);
    r.copy_stamp_override = 0x11223344;
    if (setup) setup(r);
  });
}

// The input textbase files (the source text directory, base name LAW).
Snapshot input_files(const Snapshot& s) {
  Snapshot out;
  for (const auto& [name, bytes] : s)
    if (name.rfind("LAW.", 0) == 0) out[name] = bytes;
  return out;
}

// A regeneration of a copy of dir, without faults: what it counted.
RunResult regenerate_copy(const fs::path& dir) {
  test::TempDir d;
  test::copy_dir(dir, d.path());
  return regenerate(d.path());
}

TEST(FaultInjection, EveryShortWriteOfARegenerationEndsCleanly) {
  test::TempDir base;
  write_small_textbase(base.path());
  Snapshot before = input_files(snapshot(base.path()));
  // With the passes' write buffers, and without them (every text its own write).
  for (bool buffered : {true, false}) {
    auto unbuffered = [buffered](RunState& r) {
      if (!buffered) r.fail_alloc = [](AllocSite s) { return s == AllocSite::write_behind; };
    };
    RunResult clean;
    {
      test::TempDir d;
      test::copy_dir(base.path(), d.path());
      clean = regenerate(d.path(), 'r', unbuffered);
    }
    ASSERT_EQ(clean.outcome, RunOutcome::completed) << clean.message << " shown " << test::shown_line(clean);
    ASSERT_GT(clean.writes, 0);
    std::printf("[ faults ] %ld short writes of a regeneration (%s)\n", clean.writes,
                buffered ? "buffered" : "unbuffered");
    for (long n = 1; n <= clean.writes; ++n) {
      test::TempDir d;
      test::copy_dir(base.path(), d.path());
      RunResult run = regenerate(d.path(), 'r', [&](RunState& r) {
        unbuffered(r);
        r.files.faults.short_write_at = n;
      });
      SCOPED_TRACE("short write " + std::to_string(n) + (buffered ? " buffered" : " unbuffered"));
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.outcome, RunOutcome::fatal);
      EXPECT_EQ(run.message, msg::kDiskFull);
      EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
      Snapshot after = snapshot(d.path());
      for (const auto& [name, bytes] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        EXPECT_EQ(after[name], bytes) << name;
      }
    }
  }
}

TEST(FaultInjection, EveryFailedOpenBeforeTheFinishEndsCleanly) {
  test::TempDir base;
  write_small_textbase(base.path());
  RunResult clean = regenerate_copy(base.path());
  ASSERT_EQ(clean.outcome, RunOutcome::completed) << clean.message << " shown " << test::shown_line(clean);
  Snapshot before = input_files(snapshot(base.path()));
  std::printf("[ faults ] %ld failed opens of a regeneration\n", clean.opens_before_finish);
  for (long n = 1; n <= clean.opens_before_finish; ++n) {
    test::TempDir d;
    test::copy_dir(base.path(), d.path());
    RunResult run = regenerate(d.path(), 'r', [n](RunState& r) { r.files.faults.fail_open_at = n; });
    SCOPED_TRACE("failed open " + std::to_string(n));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
    Snapshot after = snapshot(d.path());
    if (run.outcome != RunOutcome::completed) {
      for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;
    } else {
      // A tempsaved file that cannot be opened is passed over; the run goes on.
      EXPECT_TRUE(after.count("LAW.VUK"));
      EXPECT_TRUE(after.count("LAW.BAK"));
    }
  }
}

TEST(FaultInjection, EveryShortWriteOfAnAppendLeavesTheTargetAsItWas) {
  test::TempDir base;
  write_small_textbase(base.path());
  // Make a target textbase by regenerating, then append a second text file.
  ASSERT_EQ(regenerate(base.path()).outcome, RunOutcome::completed);
  test::TempDir src;
  {
    test::TextBuilder t("NEW", 7);
    t.record(0x72, 1, "appended one", {"alpha", "zeta"});
    t.record(0x72, 2, "appended two", {"eta"});
    test::write_file(src / "NEW.VUK", t.bytes);
  }
  auto append = [&](const fs::path& target, long n, bool buffered) {
    ParamBlock p = test::make_params(target.string(), "LAW", 'a');
    test::set_location(p.source_locations.text_location, src.str());
    test::set_location(p.source_locations.index_location, src.str());
    test::set_base_name(p.source_locations, "NEW");
    const test::WholeRun run = test::run_whole(target, p, [&](MemoryPlatform&, RunState& r) {
      r.files.faults.short_write_at = n;
      if (!buffered) r.fail_alloc = [](AllocSite s) { return s == AllocSite::write_behind; };
    });
    return std::make_pair(run.outcome, run.writes);
  };
  for (bool buffered : {true, false}) {
    long writes;
    {
      test::TempDir d;
      test::copy_dir(base.path(), d.path());
      auto [outcome, w] = append(d.path(), 0, buffered);
      ASSERT_EQ(outcome, RunOutcome::completed);
      writes = w;
    }
    Snapshot before = snapshot(base.path());
    before.erase("VUK.RGD");
    std::printf("[ faults ] %ld short writes of an append (%s)\n", writes, buffered ? "buffered" : "unbuffered");
    for (long n = 1; n <= writes; ++n) {
      test::TempDir d;
      test::copy_dir(base.path(), d.path());
      auto [outcome, w] = append(d.path(), n, buffered);
      SCOPED_TRACE("short write " + std::to_string(n));
      EXPECT_EQ(outcome, RunOutcome::fatal);
      Snapshot after = snapshot(d.path());
      after.erase("VUK.RGD");
      EXPECT_EQ(after, before);
    }
  }
}

TEST(AllocationFailure, FatalSitesEndWithTheMemoryNotice) {
  for (const AllocSiteRow& row : kAllocSites) {
    if (row.optional) continue;
    const AllocSite site = row.site;
    test::TempDir d;
    write_small_textbase(d.path());
    Snapshot before = input_files(snapshot(d.path()));
    bool asked = false;
    RunResult run = regenerate(d.path(), 'r', [site, &asked](RunState& r) {
      r.fail_alloc = [site, &asked](AllocSite s) { return asked |= s == site, s == site; };
    });
    SCOPED_TRACE(row.name);
    // A regeneration loads no keyword file.
    if (!asked) {
      EXPECT_EQ(site, AllocSite::key_load_chunk);
      EXPECT_EQ(run.outcome, RunOutcome::completed);
      continue;
    }
    EXPECT_EQ(run.outcome, RunOutcome::fatal);
    EXPECT_EQ(run.message, msg::kNoMemory);
    EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
    Snapshot after = snapshot(d.path());
    for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;
  }
}

TEST(AllocationFailure, WithoutIdMapOrReadCacheTheOutputIsTheSame) {
  test::TempDir plain;
  write_small_textbase(plain.path());
  ASSERT_EQ(regenerate(plain.path()).outcome, RunOutcome::completed);
  Snapshot expected = snapshot(plain.path());
  for (const AllocSiteRow& row : kAllocSites) {
    if (!row.optional) continue;
    const AllocSite site = row.site;
    test::TempDir d;
    write_small_textbase(d.path());
    RunResult run = regenerate(d.path(), 'r', [site](RunState& r) {
      r.fail_alloc = [site](AllocSite s) { return s == site; };
    });
    EXPECT_EQ(run.outcome, RunOutcome::completed);
    EXPECT_EQ(snapshot(d.path()), expected) << static_cast<int>(site);
  }
}

TEST(SecondRun, FindsNothingLeftToRepair) {
  test::TempDir d;
  write_small_textbase(d.path());
  ASSERT_EQ(regenerate(d.path()).outcome, RunOutcome::completed);
  Snapshot first = snapshot(d.path());
  RunResult again = regenerate(d.path());
  ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
  Snapshot second = snapshot(d.path());
  // The second run repairs nothing: it meets no damaged text, and the text
  // file is the same bytes.
  EXPECT_EQ(again.after_pass1.damaged, 0);
  EXPECT_EQ(again.after_pass2.damaged_repaired, 0);
  EXPECT_EQ(second["LAW.VUK"], first["LAW.VUK"]);
  EXPECT_EQ(second["LAW.TPT"], first["LAW.TPT"]);
}

// A sound textbase of a few dozen texts, then bytes of the text records
// overwritten with the bytes that carry structure.
std::vector<uint8_t> damaged_textbase(uint32_t seed) {
  std::mt19937 rng(seed);
  test::TextBuilder t("LAW", 0x01020304);
  int texts = 5 + static_cast<int>(rng() % 30);
  for (int i = 1; i <= texts; ++i) {
    t.head(rng() % 7 == 0 ? 0x82 : 0x72, static_cast<uint16_t>(i)).date(1 + i % 28, 1 + i % 12, 41);
    if (rng() % 5 == 0) t.raw({0x51, 0});
    t.keywords({"kw" + std::to_string(rng() % 9), "Common", "x" + std::to_string(i)});
    int parts = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < parts; ++k) {
      t.text(std::string(1 + rng() % 40, static_cast<char>('a' + rng() % 26)));
      if (rng() % 2) {
        t.raw({0xFC, 0xF1, 0xFE, 0x22, static_cast<int>(1 + rng() % texts), 0, 0x54, 9, 0, 1, 2, 0xFF});
        t.text("linked").raw({0xFD});
      }
    }
    t.raw({0});
  }
  static const uint8_t structural[] = {0x00, 0xFC, 0xFD, 0xFE, 0xFF, 0x1F, 0x72, 0x82, 0x92, 0x22, 0x51, 0x06};
  int hits = 1 + static_cast<int>(rng() % 6);
  for (int h = 0; h < hits; ++h) {
    size_t pos = kRecordsOffsetV2 + rng() % (t.bytes.size() - kRecordsOffsetV2);
    t.bytes[pos] = structural[rng() % sizeof structural];
  }
  return t.bytes;
}

TEST(SecondRun, DamagedTextbasesAreSoundAfterOneRegeneration) {
  int unsound = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    test::TempDir d;
    test::write_file(d / "LAW.VUK", damaged_textbase(seed));
    RunResult first = regenerate(d.path());
    ASSERT_EQ(first.outcome, RunOutcome::completed) << "seed " << seed << " " << first.message;
    Snapshot one = snapshot(d.path());
    RunResult again = regenerate(d.path());
    ASSERT_EQ(again.outcome, RunOutcome::completed) << "seed " << seed;
    EXPECT_EQ(again.after_pass1.damaged, 0) << "seed " << seed;
    Snapshot two = snapshot(d.path());
    EXPECT_EQ(two["LAW.VUK"], one["LAW.VUK"]) << "seed " << seed;
    EXPECT_EQ(two["LAW.TPT"], one["LAW.TPT"]) << "seed " << seed;
    unsound += again.after_pass1.damaged != 0;
  }
  EXPECT_EQ(unsound, 0);
}

TEST(SecondRun, TheSampleIsSoundAfterOneRegeneration) {
  test::TempDir d;
  std::string cmd = std::string(VUK_BINARY_DIR) + "/vuk sample " + (d / "LAW").string() + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(regenerate(d.path()).outcome, RunOutcome::completed);
  Snapshot one = snapshot(d.path());
  RunResult again = regenerate(d.path());
  ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
  EXPECT_EQ(again.after_pass1.damaged, 0);
  EXPECT_EQ(again.after_pass2.damaged_repaired, 0);
  Snapshot two = snapshot(d.path());
  EXPECT_EQ(two["LAW.VUK"], one["LAW.VUK"]);
  EXPECT_EQ(two["LAW.TPT"], one["LAW.TPT"]);
  EXPECT_EQ(two["LAW.TIX"], one["LAW.TIX"]);
}

// Every file with the copy stamp of its header blanked, so that runs of the
// binary (which draws its stamp) can be compared.
Snapshot without_stamps(Snapshot s) {
  for (auto& [name, bytes] : s)
    if (bytes.size() >= kFileHeaderSize && name != "VUK.RGD")
      for (size_t i = header_offsets::copy_stamp; i < kFileHeaderSize; ++i) bytes[i] = 0;
  return s;
}

void write_mid_textbase(const fs::path& dir, int texts) {
  std::mt19937 rng(12345);
  test::TextBuilder t("LAW", 0x01020304);
  for (int i = 1; i <= texts; ++i) {
    uint16_t id = static_cast<uint16_t>(next_valid_id(static_cast<uint16_t>(i)));
    t.head(0x72, id).date(1 + i % 28, 1 + i % 12, 40).keywords({"k" + std::to_string(i % 97), "common"});
    std::string body(200 + rng() % 3000, 'x');
    for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
    t.text(body).raw({0xFC, 0xF1, 0xFE, 0x22, static_cast<int>(rng() % 200 + 1), 0, 0xFF}).text("see").raw({0xFD});
    if (i % 50 == 0) t.raw({0xFD});  // damaged now and then
    t.raw({0});
  }
  test::write_file(dir / "LAW.VUK", t.bytes);
}

pid_t spawn_vukregen(const fs::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl(VUKREGEN_BINARY, VUKREGEN_BINARY, dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Waits for the child until it ends or until `ms` milliseconds have passed
// since t0; true when it ended, with its status in st.
bool ended_within(pid_t pid, std::chrono::steady_clock::time_point t0, double ms, int& st) {
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (ms_since(t0) >= ms) return false;
    usleep(200);
  }
}

TEST(CrashTest, KilledRunsNeverCostTheInputAndAFreshRunCompletes) {
  test::TempDir base;
  write_mid_textbase(base.path(), 1500);
  Snapshot input = snapshot(base.path());
  // A copy of the input with its own parameter file.
  auto copy_input = [&](const test::TempDir& d) {
    test::copy_dir(base.path(), d.path());
    test::write_param_file(d.path(), test::make_params(d.str(), "LAW", 'r'));
  };

  // An uninterrupted run, for the result and the time it takes.
  Snapshot expected;
  // How long a whole run takes. The load of the machine changes while the
  // test runs, so every whole run of the input timed later takes its place.
  double full_ms;
  {
    test::TempDir d;
    copy_input(d);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn_vukregen(d.path());
    int st = 0;
    waitpid(pid, &st, 0);
    full_ms = ms_since(t0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(fs::exists(d / "LAW.BAK"));
    expected = without_stamps(snapshot(d.path()));
  }

  std::mt19937 rng(99);
  int killed_before_finish = 0, killed_in_finish = 0;
  // Most kills fall anywhere before the finish; the last 20 attempts near
  // the end of a run, where the finish is.
  for (int attempt = 0; attempt < 220; ++attempt) {
    if (attempt < 200 && killed_before_finish >= 50) attempt = 200;
    test::TempDir d;
    copy_input(d);
    std::uniform_real_distribution<double> when(attempt < 200 ? 0.0 : full_ms * 0.8, full_ms * (attempt < 200 ? 0.9 : 1.1));
    const double kill_at = when(rng);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn_vukregen(d.path());
    int st = 0;
    if (ended_within(pid, t0, kill_at, st)) {
      full_ms = ms_since(t0);  // finished before its kill: runs are quicker now
      continue;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    if (!WIFSIGNALED(st)) continue;  // finished
    Snapshot after = snapshot(d.path());
    if (fs::exists(d / "LAW.BAK")) {
      // Killed inside the finish: the text file under its name is the old
      // one or the new one, whole.
      Snapshot unstamped = without_stamps(after);
      ASSERT_TRUE(after["LAW.VUK"] == input["LAW.VUK"] || unstamped["LAW.VUK"] == expected["LAW.VUK"])
          << "attempt " << attempt;
      // Killed after the finish had done all it does: nothing left to complete.
      if (unstamped == expected) continue;
      ++killed_in_finish;
    } else {
      ++killed_before_finish;
      for (const auto& [name, bytes] : input) ASSERT_EQ(after[name], bytes) << name << " attempt " << attempt;
    }
    // A new run over what the killed one left completes with the same result.
    const bool whole_run = !fs::exists(d / "LAW.BAK");
    t0 = std::chrono::steady_clock::now();
    pid = spawn_vukregen(d.path());
    waitpid(pid, &st, 0);
    if (whole_run) full_ms = ms_since(t0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_EQ(without_stamps(snapshot(d.path())), expected) << "attempt " << attempt;
  }
  std::printf("[ crashes ] %d runs killed before their finish, each input intact and run again; %d inside it, "
              "each text file whole and the finish completed by the next run\n",
              killed_before_finish, killed_in_finish);
  EXPECT_GE(killed_before_finish, 50);
}

}  // namespace
}  // namespace vuk
