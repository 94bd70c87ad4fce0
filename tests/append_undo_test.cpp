// An append that dies (SIGKILL, the machine down) is taken back by the next
// run on its target: the marks file NAME.APM keeps the lengths the append
// started from, and the next run cuts the five files back to them before it
// does anything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "messages/messages.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/whole_run.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VUK_BINARY_DIR;
const char* const kTargetFiles[] = {"LAW.VUK", "LAW.TPT", "LAW.TIX", "LAW.TKY", "LAW.KEY"};

Result vuk(const std::string& args) { return run_shell(kBin + "/vuk " + args); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// What a snapshot holds of the target textbase: every file but the workfile,
// which a killed run leaves in its argument directory.
Snapshot textbase_of(Snapshot s) {
  s.erase("VUK.rg$");
  return s;
}

// The names whose bytes differ between two snapshots, for a readable failure.
std::string differing(const Snapshot& a, const Snapshot& b) {
  std::string out;
  for (const auto& [name, bytes] : a)
    if (!b.count(name)) {
      out += " -" + name;
    } else if (b.at(name) != bytes) {
      out += " " + name + "(" + std::to_string(bytes.size()) + "/" + std::to_string(b.at(name).size()) + ")";
    }
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out += " +" + name;
  return out;
}

// The marks file as the run writes it, built here byte by byte: the target
// text file's header with type word 0x0241, six 8-byte lengths (text file,
// .TPT, .TIX, .TKY, .KEY, .LOF; -1 for none) and the FNV-1a hash of all before.
std::vector<uint8_t> marks_bytes(std::vector<uint8_t> header, const std::vector<int64_t>& lengths) {
  header.resize(18);
  header[3] = 0x41;
  header[4] = 0x02;
  std::vector<uint8_t> b = header;
  for (int64_t length : lengths)
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i)));
  uint32_t h = 0x811C9DC5u;
  for (uint8_t c : b) h = (h ^ c) * 0x01000193u;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(h >> (8 * i)));
  return b;
}

// A target textbase of a few texts (regenerated, so that it is whole), the
// text file NEW to append to it, and the target an append that never
// stopped leaves.
struct AppendFixture {
  TempDir base;    // the target before, LAW
  TempDir source;  // NEW.VUK
  Snapshot before;
  Snapshot expected;
  std::vector<std::string> clean_shown;  // what an append never stopped shows

  AppendFixture() {
    TextBuilder t("LAW", 0x01020304);
    t.record(0x72, 1, "first text", {"alpha", "beta"});
    t.head(0x72, 2).date(2, 2, 40).keywords({"gamma"}).text("second ").raw({0xFC, 0xF1, 0xFE, 0x22, 1, 0, 0xFF});
    t.text("link").raw({0xFD, 0});
    t.record(0x72, 3, "third text", {"alpha"});
    write_file(base / "LAW.VUK", t.bytes);
    WholeRun made = run_whole(base.path(), make_params(base.str(), "LAW", 'r'), [](MemoryPlatform&, RunState& r) {
      r.copy_stamp_override = 0x11223344;
    });
    EXPECT_EQ(made.outcome, RunOutcome::completed) << made.message;
    fs::remove(base / "LAW.BAK");
    before = snapshot(base.path());

    TextBuilder n("NEW", 7);
    for (uint16_t id = 1; id <= 12; ++id) {
      n.head(0x72, id).date(1 + id, 3, 41).keywords({"new" + std::to_string(id % 4), "alpha"});
      const std::string filler(40u + 7u * id, static_cast<char>('a' + id % 26));
      n.text("appended text number " + std::to_string(id) + filler);
      if (id % 3 == 0) n.raw({0xFC, 0xF1, 0xFE, 0x22, static_cast<int>(id - 1), 0, 0xFF}).text("see").raw({0xFD});
      if (id == 8) n.raw({0xFF});  // damaged: repaired on the way in
      n.raw({0});
    }
    write_file(source / "NEW.VUK", n.bytes);

    TempDir d;
    copy_dir(base.path(), d.path());
    WholeRun clean = append(d.path());
    EXPECT_EQ(clean.outcome, RunOutcome::completed) << clean.message;
    expected = snapshot(d.path());
    clean_shown = clean.shown;
    EXPECT_FALSE(expected.count("LAW.APM"));
    Result c = vuk("check " + (d / "LAW").string());
    EXPECT_EQ(c.status, 0) << c.out;
  }

  ParamBlock params(const fs::path& target) const {
    ParamBlock p = make_params(target.string(), "LAW", 'a');
    set_location(p.source_locations.text_location, source.str());
    set_location(p.source_locations.index_location, source.str());
    set_base_name(p.source_locations, "NEW");
    return p;
  }

  // An append of NEW into dir/LAW in this process; setup sees the run first.
  WholeRun append(const fs::path& dir, const std::function<void(MemoryPlatform&, RunState&)>& setup = {}) const {
    return run_whole(dir, params(dir), setup);
  }

  // What the next run shows after it took a stopped append back.
  std::vector<std::string> shown_after_undo() const {
    std::vector<std::string> out = {msg::kAppendUndone};
    out.insert(out.end(), clean_shown.begin(), clean_shown.end());
    return out;
  }

  // The target as a killed append leaves it in Pass 3, built by hand: bytes
  // added to each of the five files (an entry of .TPT cut short among them)
  // but `spared`, and the marks of their lengths before.
  void plant_stopped_append(const fs::path& dir, const std::string& spared = "") const {
    const std::vector<uint8_t> added = {0xFE, 0x72, 0x10, 0x00, 0xFF, 'h', 'a', 'l', 'f'};
    for (const char* name : kTargetFiles) {
      if (name == spared) continue;
      std::vector<uint8_t> b = before.at(name);
      b.insert(b.end(), added.begin(), added.end());
      write_file(dir / name, b);
    }
    write_file(dir / "LAW.APM", marks_bytes(before.at("LAW.VUK"), lengths_before()));
  }

  std::vector<int64_t> lengths_before() const {
    std::vector<int64_t> out;
    for (const char* name : kTargetFiles) out.push_back(static_cast<int64_t>(before.at(name).size()));
    out.push_back(before.count("LAW.LOF") ? static_cast<int64_t>(before.at("LAW.LOF").size()) : -1);
    return out;
  }
};

// ---- the moments a run may die at ---------------------------------------------------

// Every call of the file layer a test can see (each open and create, read,
// seek, rename, link, removal, truncation, listing and flush) and every poll
// for Esc, counted from 1; the run is killed with SIGKILL at the one
// numbered kill_at (0: never). points counts them.
void kill_at_point(MemoryPlatform& platform, RunState& r, long kill_at, long& points) {
  auto point = [&points, kill_at] {
    if (++points == kill_at) raise(SIGKILL);
  };
  r.files.faults.fail_open_if = [point](const std::string&, OpenMode) { return point(), false; };
  r.files.faults.fail_if = [point](FileOp, const std::string&) { return point(), false; };
  r.files.faults.fail_sync_if = [point](const std::string&) { return point(), false; };
  platform.on_poll = [point](long) { point(); };
}

// Runs `run` in a child process and waits for it; true when SIGKILL ended it.
bool killed_in_child(const std::function<void()>& run) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    run();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

// Whether a host path the file layer flushes is the directory dir.
bool is_directory(std::string host, const std::string& dir) {
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host == dir;
}

bool longer_than(const Snapshot& now, const Snapshot& before) {
  for (const char* name : kTargetFiles)
    if (now.count(name) && now.at(name).size() > before.at(name).size()) return true;
  return false;
}

TEST(AppendKilled, AtEveryPointTheNextAppendTakesItBackAndAddsTheTextsOnce) {
  AppendFixture f;
  // With the passes' write buffers, and without them (every text its own write).
  for (bool buffered : {true, false}) {
    auto unbuffered = [buffered](RunState& r) {
      if (!buffered) r.fail_alloc = [](AllocSite s) { return s == AllocSite::write_behind; };
    };
    long points = 0;
    {
      TempDir d;
      copy_dir(f.base.path(), d.path());
      WholeRun clean = f.append(d.path(), [&](MemoryPlatform& p, RunState& r) {
        unbuffered(r);
        kill_at_point(p, r, 0, points);
      });
      ASSERT_EQ(clean.outcome, RunOutcome::completed) << clean.message;
      ASSERT_EQ(snapshot(d.path()), f.expected);
    }
    int before_marks = 0, mid_append = 0, after_end = 0;
    for (long k = 1; k <= points; ++k) {
      SCOPED_TRACE("killed at point " + std::to_string(k) + " of " + std::to_string(points) +
                   (buffered ? " (buffered)" : " (unbuffered)"));
      TempDir d;
      copy_dir(f.base.path(), d.path());
      ASSERT_TRUE(killed_in_child([&] {
        long n = 0;
        f.append(d.path(), [&](MemoryPlatform& p, RunState& r) {
          unbuffered(r);
          kill_at_point(p, r, k, n);
        });
      }));
      const Snapshot left = textbase_of(snapshot(d.path()));
      // At every moment the target is as it was, or appended to whole, or
      // its marks are on the disk.
      if (!left.count("LAW.APM")) {
        ASSERT_TRUE(left == f.before || left == f.expected) << differing(left, f.before);
        if (left == f.expected) {
          ++after_end;  // the append had done all it does
          continue;
        }
        ++before_marks;
      } else {
        mid_append += longer_than(left, f.before);
      }
      WholeRun again = f.append(d.path());
      ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
      EXPECT_EQ(again.shown, longer_than(left, f.before) ? f.shown_after_undo() : f.clean_shown) << shown_line(again);
      ASSERT_EQ(differing(snapshot(d.path()), f.expected), "");
      Result c = vuk("check " + (d / "LAW").string());
      ASSERT_EQ(c.status, 0) << c.out;
    }
    std::printf("[ append ] %ld kill points (%s): %d before the marks, %d with texts half added, %d after the end; "
                "each taken back, appended again and checked\n",
                points, buffered ? "buffered" : "unbuffered", before_marks, mid_append, after_end);
    EXPECT_GT(mid_append, 10);
  }
}

// A run that dies while it takes a stopped append back (or while it then
// appends again) is taken back in turn by the one after it.
TEST(AppendKilled, ARunKilledWhileItTakesAStoppedAppendBackIsTakenBackByTheNext) {
  AppendFixture f;
  TempDir killed;
  copy_dir(f.base.path(), killed.path());
  long points = 0;
  {
    TempDir d;
    copy_dir(f.base.path(), d.path());
    f.append(d.path(), [&](MemoryPlatform& p, RunState& r) { kill_at_point(p, r, 0, points); });
  }
  // Late in Pass 3: every file has had bytes added.
  const long late = points * 9 / 10;
  ASSERT_TRUE(killed_in_child([&] {
    long n = 0;
    f.append(killed.path(), [&](MemoryPlatform& p, RunState& r) { kill_at_point(p, r, late, n); });
  }));
  ASSERT_TRUE(fs::exists(killed / "LAW.APM"));
  ASSERT_TRUE(longer_than(snapshot(killed.path()), f.before));

  long again_points = 0;
  {
    TempDir d;
    copy_dir(killed.path(), d.path());
    WholeRun again = f.append(d.path(), [&](MemoryPlatform& p, RunState& r) { kill_at_point(p, r, 0, again_points); });
    ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
    ASSERT_EQ(again.shown, f.shown_after_undo());
  }
  for (long k = 1; k <= again_points; ++k) {
    SCOPED_TRACE("second run killed at point " + std::to_string(k) + " of " + std::to_string(again_points));
    TempDir d;
    copy_dir(killed.path(), d.path());
    ASSERT_TRUE(killed_in_child([&] {
      long n = 0;
      f.append(d.path(), [&](MemoryPlatform& p, RunState& r) { kill_at_point(p, r, k, n); });
    }));
    if (textbase_of(snapshot(d.path())) == f.expected) continue;
    WholeRun third = f.append(d.path());
    ASSERT_EQ(third.outcome, RunOutcome::completed) << third.message;
    ASSERT_EQ(differing(snapshot(d.path()), f.expected), "");
  }
}

// ---- the order of the disk writes ------------------------------------------------------

// The marks are on the disk (the file and its directory entry) before any
// file of the target is opened for writing; each file is flushed after its
// last opening, and the marks go only after every file is flushed.
TEST(AppendMarks, AreOnTheDiskBeforeTheFirstByteAndGoOnlyAfterEveryFileIsFlushed) {
  AppendFixture f;
  TempDir d;
  copy_dir(f.base.path(), d.path());
  std::vector<std::string> events;
  const std::string dir = d.str();
  WholeRun run = f.append(d.path(), [&](MemoryPlatform&, RunState& r) {
    r.files.faults.fail_open_if = [&](const std::string& host, OpenMode mode) {
      if (mode != OpenMode::read_only) events.push_back("write " + fs::path(host).filename().string());
      return false;
    };
    r.files.faults.fail_sync_if = [&](const std::string& host) {
      events.push_back("sync " + (is_directory(host, dir) ? std::string("dir") : fs::path(host).filename().string()));
      return false;
    };
    r.files.faults.fail_if = [&](FileOp op, const std::string& host) {
      if (op == FileOp::remove) events.push_back("remove " + fs::path(host).filename().string());
      return false;
    };
  });
  ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
  std::string all;
  for (const auto& e : events) all += "[" + e + "]";
  auto first = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  auto last = [&](const std::string& e) {
    auto it = std::find(events.rbegin(), events.rend(), e);
    return it == events.rend() ? -1 : events.rend() - it - 1;
  };
  const long n = static_cast<long>(events.size());
  ASSERT_LT(first("write LAW.APM"), n) << all;
  ASSERT_LT(first("sync LAW.APM"), n) << all;
  EXPECT_LT(first("write LAW.APM"), first("sync LAW.APM")) << all;
  EXPECT_LT(first("sync LAW.APM"), first("sync dir")) << all;
  for (const char* name : kTargetFiles) {
    SCOPED_TRACE(name);
    const std::string opened = std::string("write ") + name;
    const std::string synced = std::string("sync ") + name;
    ASSERT_LT(first(opened), n) << all;
    EXPECT_GT(first(opened), first("sync dir")) << all;
    EXPECT_GT(last(synced), last(opened)) << all;
    EXPECT_LT(last(synced), first("remove LAW.APM")) << all;
  }
  EXPECT_GT(last("sync dir"), first("remove LAW.APM")) << all;
  EXPECT_FALSE(fs::exists(d / "LAW.APM"));
}

// Wherever the marks cannot be made, or the end cannot be made durable, the
// append ends with the disk notice and its target is as it was; marks left
// behind by a failure at the end are taken back by the next run.
TEST(AppendMarks, AFailureToKeepOrSettleTheMarksEndsTheAppendWithTheTargetAsItWas) {
  AppendFixture f;
  struct Case {
    const char* name;
    std::function<void(RunState&, const std::string& dir)> fault;
  };
  const Case cases[] = {
      {"the marks cannot be created",
       [](RunState& r, const std::string&) {
         r.files.faults.fail_open_if = [](const std::string& host, OpenMode mode) {
           return mode == OpenMode::create && fs::path(host).filename() == "LAW.APM";
         };
       }},
      {"the marks cannot be flushed",
       [](RunState& r, const std::string&) {
         r.files.faults.fail_sync_if = [](const std::string& host) { return fs::path(host).filename() == "LAW.APM"; };
       }},
      {"the directory cannot be flushed",
       [](RunState& r, const std::string& dir) {
         r.files.faults.fail_sync_if = [dir](const std::string& host) { return is_directory(host, dir); };
       }},
      {"an appended file cannot be flushed at the end",
       [](RunState& r, const std::string&) {
         r.files.faults.fail_sync_if = [](const std::string& host) { return fs::path(host).filename() == "LAW.TIX"; };
       }},
      {"the marks cannot be removed at the end",
       [](RunState& r, const std::string&) {
         r.files.faults.fail_if = [](FileOp op, const std::string& host) {
           return op == FileOp::remove && fs::path(host).filename() == "LAW.APM";
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    copy_dir(f.base.path(), d.path());
    WholeRun run = f.append(d.path(), [&](MemoryPlatform&, RunState& r) { c.fault(r, d.str()); });
    EXPECT_EQ(run.outcome, RunOutcome::fatal);
    EXPECT_EQ(run.message, msg::kDiskFull);
    EXPECT_FALSE(run.workfile_left);
    Snapshot left = snapshot(d.path());
    left.erase("LAW.APM");  // kept where a file could not be made durable
    EXPECT_EQ(differing(left, f.before), "");
    WholeRun again = f.append(d.path());
    ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
    EXPECT_EQ(differing(snapshot(d.path()), f.expected), "");
  }
}

// ---- what the next run finds ---------------------------------------------------------

// Marks built byte by byte beside a target that a killed append left with
// bytes added to its five files, or beside the untouched target.
TEST(AppendMarks, TheNextRunTakesWhatTheMarksSayAndRefusesMarksItCannotTrust) {
  AppendFixture f;
  const std::vector<uint8_t> text_header = f.before.at("LAW.VUK");
  const std::vector<int64_t> lengths = f.lengths_before();
  auto with_lengths = [&](std::vector<int64_t> l) { return marks_bytes(text_header, l); };
  auto header_with = [&](size_t at, std::initializer_list<uint8_t> b) {
    std::vector<uint8_t> h(text_header.begin(), text_header.begin() + 18);
    std::copy(b.begin(), b.end(), h.begin() + static_cast<long>(at));
    return h;
  };
  std::vector<uint8_t> flipped = with_lengths(lengths);
  flipped[18 + 8 * 2] ^= 0x04;
  std::vector<uint8_t> longer = with_lengths(lengths);
  longer.push_back(0);
  std::vector<int64_t> key_absent = lengths;
  key_absent[4] = -1;
  const std::vector<uint8_t> whole = with_lengths(lengths);
  const std::vector<uint8_t> cut_short(whole.begin(), whole.begin() + 30);
  std::vector<int64_t> past_the_ends = lengths;
  for (int64_t& l : past_the_ends) l += 100;
  std::vector<uint8_t> index_type = marks_bytes(header_with(0, {}), lengths);
  index_type[3] = 0x01;
  index_type[4] = 0x01;
  {  // the hash over the type word as changed, so that only the type word is wrong
    index_type.resize(66);
    uint32_t h = 0x811C9DC5u;
    for (uint8_t c : index_type) h = (h ^ c) * 0x01000193u;
    for (int i = 0; i < 4; ++i) index_type.push_back(static_cast<uint8_t>(h >> (8 * i)));
  }

  struct Case {
    const char* name;
    const char* stopped;  // bytes added to the five files but this one, as by a killed append; null: none added
    std::function<void(const fs::path& marks)> plant;
    const char* why;  // what the refusal names; null: the append goes through
  };
  auto bytes = [](std::vector<uint8_t> b) { return [b](const fs::path& p) { write_file(p, b); }; };
  const Case cases[] = {
      {"the marks of the append", "", bytes(whole), nullptr},
      {"no mark for .KEY, which had nothing added", "LAW.KEY", bytes(with_lengths(key_absent)), nullptr},
      {"marks past the ends of the files, which are never made longer", nullptr, bytes(with_lengths(past_the_ends)),
       nullptr},
      {"an empty marks file (never flushed, nothing added)", nullptr, bytes({}), nullptr},
      {"marks cut short (never flushed, nothing added)", nullptr, bytes(cut_short), nullptr},
      {"marks of zero bytes only (never flushed, nothing added)", nullptr, bytes(std::vector<uint8_t>(70, 0)), nullptr},
      {"a flipped bit in a length", "", bytes(flipped), "(damaged)"},
      {"a byte more than the marks hold", "", bytes(longer), "(longer than 70 bytes)"},
      {"the header of another textbase", "", bytes(marks_bytes(header_with(5, {'O', 'T', 'H', 'E', 'R'}), lengths)),
       "(of the textbase OTHER)"},
      {"the header of another copy", "", bytes(marks_bytes(header_with(14, {0x01, 0x02, 0x03, 0x04}), lengths)),
       "(of another copy of this textbase)"},
      {"the type word of an index file", "", bytes(index_type), "(damaged)"},
      {"a directory at its name", "", [](const fs::path& p) { fs::create_directory(p); }, "(not a file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    copy_dir(f.base.path(), d.path());
    if (c.stopped) f.plant_stopped_append(d.path(), c.stopped);
    fs::remove(d / "LAW.APM");
    c.plant(d / "LAW.APM");
    const Snapshot planted = snapshot(d.path());
    WholeRun run = f.append(d.path());
    if (!c.why) {
      ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
      EXPECT_EQ(run.shown, c.stopped ? f.shown_after_undo() : f.clean_shown) << shown_line(run);
      EXPECT_EQ(differing(snapshot(d.path()), f.expected), "");
      continue;
    }
    EXPECT_EQ(run.outcome, RunOutcome::fatal);
    EXPECT_TRUE(contains(run.message, msg::kAppendMarksDamaged)) << run.message;
    EXPECT_TRUE(contains(run.message, (d / "LAW.APM").string() + " " + c.why)) << run.message;
    EXPECT_FALSE(run.workfile_left);
    EXPECT_EQ(differing(snapshot(d.path()), planted), "");
  }
}

// A symbolic link at the marks' name is never followed: not to read marks
// through it, and not to write the marks of a new append through it.
TEST(AppendMarks, ALinkAtTheMarksNameIsRefusedAndWhatItLeadsToKeepsItsBytes) {
  AppendFixture f;
  TempDir d, outside;
  copy_dir(f.base.path(), d.path());
  f.plant_stopped_append(d.path());
  const std::vector<uint8_t> marks = test::read_file(d / "LAW.APM");
  fs::remove(d / "LAW.APM");
  write_file(outside / "marks", marks);
  fs::create_symlink(outside / "marks", d / "LAW.APM");
  const Snapshot planted = snapshot(d.path());
  WholeRun run = f.append(d.path());
  EXPECT_EQ(run.outcome, RunOutcome::fatal);
  EXPECT_TRUE(contains(run.message, (d / "LAW.APM").string() + " (not a file)")) << run.message;
  EXPECT_EQ(snapshot(d.path()), planted);
  EXPECT_EQ(test::read_file(outside / "marks"), marks);
  EXPECT_TRUE(fs::is_symlink(d / "LAW.APM"));
}

// A run that cannot take a stopped append back ends with its notice, naming
// the call and the file, before it writes anything else; the marks stay,
// and the next run takes the append back.
TEST(AppendMarks, ARunThatCannotTakeTheAppendBackEndsBeforeWritingAndTheNextOneDoes) {
  AppendFixture f;
  struct Case {
    const char* name;
    std::function<void(RunState&)> fault;
    const char* detail;
    bool files_as_planted;  // nothing cut yet
  };
  const Case cases[] = {
      {"the text file cannot be cut back",
       [](RunState& r) {
         r.files.faults.fail_if = [](FileOp op, const std::string& host) {
           return op == FileOp::truncate && fs::path(host).filename() == "LAW.VUK";
         };
       },
       "truncate ", true},
      {".TKY cannot be cut back",
       [](RunState& r) {
         r.files.faults.fail_if = [](FileOp op, const std::string& host) {
           return op == FileOp::truncate && fs::path(host).filename() == "LAW.TKY";
         };
       },
       "truncate ", false},
      {"a file cut back cannot be flushed",
       [](RunState& r) {
         r.files.faults.fail_sync_if = [](const std::string& host) { return fs::path(host).filename() == "LAW.TPT"; };
       },
       "fsync ", false},
      {"the marks cannot be read",
       [](RunState& r) {
         r.files.faults.fail_if = [](FileOp op, const std::string& host) {
           return op == FileOp::read && fs::path(host).filename() == "LAW.APM";
         };
       },
       "read ", true},
      {"the marks cannot be removed",
       [](RunState& r) {
         r.files.faults.fail_if = [](FileOp op, const std::string& host) {
           return op == FileOp::remove && fs::path(host).filename() == "LAW.APM";
         };
       },
       "unlink ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    copy_dir(f.base.path(), d.path());
    f.plant_stopped_append(d.path());
    const Snapshot planted = snapshot(d.path());
    WholeRun run = f.append(d.path(), [&](MemoryPlatform&, RunState& r) { c.fault(r); });
    EXPECT_EQ(run.outcome, RunOutcome::fatal);
    EXPECT_TRUE(contains(run.message, msg::kCantUndoAppend)) << run.message;
    EXPECT_TRUE(contains(run.message, std::string("  ") + c.detail + d.str() + "/LAW.")) << run.message;
    EXPECT_FALSE(run.workfile_left);
    EXPECT_TRUE(fs::exists(d / "LAW.APM"));
    if (c.files_as_planted) {
      EXPECT_EQ(differing(snapshot(d.path()), planted), "");
    }
    WholeRun again = f.append(d.path());
    ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
    EXPECT_EQ(differing(snapshot(d.path()), f.expected), "");
  }
}

// A regeneration of a textbase that an append was stopped in takes that
// append back first: it regenerates the textbase as it was before.
TEST(AppendMarks, ARegenerationTakesAStoppedAppendBackFirst) {
  AppendFixture f;
  Snapshot regenerated;
  {
    TempDir d;
    copy_dir(f.base.path(), d.path());
    WholeRun run = run_whole(d.path(), make_params(d.str(), "LAW", 'r'), [](MemoryPlatform&, RunState& r) {
      r.copy_stamp_override = 0x55667788;
    });
    ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
    regenerated = snapshot(d.path());
  }
  TempDir d;
  copy_dir(f.base.path(), d.path());
  f.plant_stopped_append(d.path());
  WholeRun run = run_whole(d.path(), make_params(d.str(), "LAW", 'r'), [](MemoryPlatform&, RunState& r) {
    r.copy_stamp_override = 0x55667788;
  });
  ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
  EXPECT_EQ(run.shown, std::vector<std::string>{msg::kAppendUndone}) << shown_line(run);
  EXPECT_EQ(differing(snapshot(d.path()), regenerated), "");
}

// ---- through the binaries ---------------------------------------------------------------

// vukregen killed at moments spread evenly over an append of a few thousand
// texts: vuk check names the waiting undo, vuk append then completes, and
// the target is byte for byte what an append never killed leaves.
TEST(AppendKilledBinary, KilledAtSpreadMomentsThenVukAppendCompletesTheSame) {
  TempDir base, source;
  const std::string target = (base / "LAW").string();
  ASSERT_EQ(vuk("synth " + target + " --texts 400 --avg-bytes 1500 --seed 8").status, 0);
  ASSERT_EQ(vuk("regen " + target).status, 0);
  fs::remove(base / "LAW.BAK");
  ASSERT_EQ(vuk("synth " + (source / "NEW").string() + " --texts 3000 --avg-bytes 2000 --seed 9").status, 0);
  const Snapshot before = snapshot(base.path());
  ParamBlock p = make_params(base.str(), "LAW", 'a');
  set_location(p.source_locations.text_location, source.str());
  set_location(p.source_locations.index_location, source.str());
  set_base_name(p.source_locations, "NEW");

  auto spawn = [](const fs::path& dir) {
    std::fflush(nullptr);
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
  };
  auto ms_since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };

  Snapshot expected;
  double full_ms;
  {
    TempDir d;
    copy_dir(base.path(), d.path());
    for (auto* l : {&p.target_locations.text_location, &p.target_locations.index_location}) set_location(*l, d.str());
    write_param_file(d.path(), p);
    auto t0 = std::chrono::steady_clock::now();
    int st = 0;
    waitpid(spawn(d.path()), &st, 0);
    full_ms = ms_since(t0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    expected = textbase_of(snapshot(d.path()));
    ASSERT_GT(expected["LAW.VUK"].size(), before.at("LAW.VUK").size());
    ASSERT_EQ(vuk("check " + (d / "LAW").string()).status, 0);
  }

  // A run that finished before its moment came shows that runs are quicker
  // now (the load of the machine changes while the test runs): its time
  // takes the place of the first one, and the moment is tried again.
  constexpr int kMoments = 20;
  int mid_append = 0, finished = 0;
  for (int i = 0, attempts = 0; i < kMoments && attempts < 3 * kMoments; ++i, ++attempts) {
    SCOPED_TRACE("moment " + std::to_string(i));
    TempDir d;
    copy_dir(base.path(), d.path());
    for (auto* l : {&p.target_locations.text_location, &p.target_locations.index_location}) set_location(*l, d.str());
    write_param_file(d.path(), p);
    const double kill_at = full_ms * (i + 0.5) / kMoments;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn(d.path());
    int st = 0;
    bool ended = false;
    while (!(ended = waitpid(pid, &st, WNOHANG) == pid) && ms_since(t0) < kill_at) usleep(200);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    if (!WIFSIGNALED(st)) {
      ++finished;
      full_ms = ms_since(t0);
      --i;
      continue;
    }
    const Snapshot left = textbase_of(snapshot(d.path()));
    if (left == expected) {
      ++finished;
      continue;
    }
    const std::string tb = (d / "LAW").string();
    if (left.count("LAW.APM")) {
      Result c = vuk("check " + tb);
      EXPECT_EQ(c.status, 1) << c.out;
      int naming = 0;
      std::istringstream lines(c.out);
      for (std::string line; std::getline(lines, line);) naming += contains(line, "LAW.APM");
      EXPECT_EQ(naming, 1) << c.out;
      mid_append += longer_than(left, before);
    } else {
      ASSERT_EQ(differing(left, before), "");
    }
    Result a = vuk("append " + (source / "NEW").string() + " " + tb + " --yes");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    Result c = vuk("check " + tb);
    EXPECT_EQ(c.status, 0) << c.out;
    ASSERT_EQ(differing(textbase_of(snapshot(d.path())), expected), "");
  }
  std::printf("[ append ] vukregen killed at %d moments of a %.0f ms append: %d with texts half added, "
              "%d runs finished first\n",
              kMoments, full_ms, mid_append, finished);
  EXPECT_GT(mid_append, 0);
}

// vuk check on a target with a stopped append waiting: one line names the
// marks file, and the exit status is that of problems found.
TEST(AppendMarks, VukCheckNamesAWaitingUndoInOneLine) {
  AppendFixture f;
  TempDir d;
  copy_dir(f.base.path(), d.path());
  f.plant_stopped_append(d.path());
  Result c = vuk("check " + (d / "LAW").string());
  EXPECT_EQ(c.status, 1) << c.out;
  std::vector<std::string> naming;
  std::istringstream lines(c.out);
  for (std::string line; std::getline(lines, line);)
    if (contains(line, "APM")) naming.push_back(line);
  ASSERT_EQ(naming.size(), 1u) << c.out;
  EXPECT_EQ(naming[0].rfind((d / "LAW.APM").string() + ": ", 0), 0u) << naming[0];
  EXPECT_TRUE(contains(naming[0], "stopped append")) << naming[0];

  // Without the bytes the append had added, the marks alone are the problem.
  TempDir e;
  copy_dir(f.base.path(), e.path());
  write_file(e / "LAW.APM", marks_bytes(f.before.at("LAW.VUK"), f.lengths_before()));
  c = vuk("check " + (e / "LAW").string());
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), 1) << c.out;
  EXPECT_TRUE(contains(c.out, (e / "LAW.APM").string())) << c.out;
}

}  // namespace
}  // namespace vuk::test
