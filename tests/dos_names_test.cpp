// Textbases as they come from DOS disks: a Location names its directory in
// any of the spellings DOS takes for it (".\TB", "tb\.", "C:\...", trailing
// blanks), and file names match without regard to case. Whole runs in this
// process, each compared byte for byte with the same run spelled plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "format/format.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/whole_run.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VUK_BINARY_DIR;

constexpr uint32_t kBaseStamp = 0x01122334;    // the textbase as found on the disk
constexpr uint32_t kFirstStamp = 0x0A0B0C0D;   // the run under test
constexpr uint32_t kSecondStamp = 0x0B0C0D0E;  // the regeneration of its result

// The directories of a scene, each right below its root, in lower case on
// the disk: the textbase, another place to regenerate into, and the input
// of an append.
const char* const kDirs[] = {"tb", "out", "in"};

// While it lives the process works in dir, so that a Location that is not
// absolute names a directory below it.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

// While it lives the environment holds no drive map but the one given
// through map(); what was there before comes back afterwards.
class DriveMap {
 public:
  DriveMap() {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string name = variable(letter);
      if (const char* v = std::getenv(name.c_str())) saved_[name] = v;
      ::unsetenv(name.c_str());
    }
  }
  ~DriveMap() {
    for (char letter = 'A'; letter <= 'Z'; ++letter) ::unsetenv(variable(letter).c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  DriveMap(const DriveMap&) = delete;
  DriveMap& operator=(const DriveMap&) = delete;

  void map(char letter, const std::string& host_dir) { ::setenv(variable(letter).c_str(), host_dir.c_str(), 1); }

 private:
  static std::string variable(char letter) { return std::string("VUKREGEN_DRIVE_") + letter; }
  std::map<std::string, std::string> saved_;
};

// A fresh root with the directories of kDirs, the current directory while
// the scene lasts, and no drive map.
struct Scene {
  TempDir root;
  WorkingDirectory cwd{root.path()};
  DriveMap drives;

  Scene() {
    for (const char* d : kDirs) fs::create_directory(root / d);
  }
  fs::path operator/(const std::string& name) const { return root / name; }
  std::map<std::string, Snapshot> files() const {
    std::map<std::string, Snapshot> s;
    for (const char* d : kDirs) s[d] = snapshot(root / d);
    return s;
  }
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string backslashed(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A Location as the main application writes it: the drive letter (0 for
// none) and the directory, which must fit the field.
Location dos_location(const std::string& directory, char drive = 0) {
  EXPECT_LE(directory.size(), kLocationDirectorySize)
      << "\"" << directory << "\" does not fit a Location; a shorter TMPDIR helps";
  Location l;
  set_location(l, directory);
  l.drive = static_cast<uint8_t>(drive);
  return l;
}

// ---- the spellings of one directory -------------------------------------------------

struct Spelling {
  const char* name;
  // The Location of dir, a directory right below root (the current directory).
  Location (*of)(const fs::path& root, const std::string& dir);
  bool maps_drive_c = false;  // VUKREGEN_DRIVE_C names root while the runs last
};

Location plain(const fs::path&, const std::string& dir) { return dos_location(dir); }

const Spelling kSpellings[] = {
    {"dir", plain},
    {"DIR (upper case of a lower-case directory)", [](const fs::path&, const std::string& d) { return dos_location(upper(d)); }},
    {".\\dir", [](const fs::path&, const std::string& d) { return dos_location(".\\" + d); }},
    {"dir\\.", [](const fs::path&, const std::string& d) { return dos_location(d + "\\."); }},
    {"dir\\", [](const fs::path&, const std::string& d) { return dos_location(d + "\\"); }},
    {"dir\\..\\dir", [](const fs::path&, const std::string& d) { return dos_location(d + "\\..\\" + d); }},
    {".\\.\\dir\\", [](const fs::path&, const std::string& d) { return dos_location(".\\.\\" + d + "\\"); }},
    {"dir and blanks to the end of the field",
     [](const fs::path&, const std::string& d) { return dos_location(d + std::string(kLocationDirectorySize - d.size(), ' ')); }},
    {"C: and the absolute directory, no drive map",
     [](const fs::path& root, const std::string& d) { return dos_location(backslashed((root / d).string()), 'C'); }},
    {"C:\\dir, C: mapped to the root",
     [](const fs::path&, const std::string& d) { return dos_location("\\" + d, 'C'); }, true},
};

// ---- the textbase ---------------------------------------------------------------------

// The sample textbase (sound, damaged, purged and tempsaved texts of both
// kinds) regenerated once: every index file, tempsaved files and a backup,
// all of one copy, upper-case names.
const fs::path& sample_textbase() {
  static TempDir dir;
  static const bool made = [] {
    Result s = run_shell(kBin + "/vuk sample " + (dir / "LAW").string());
    EXPECT_EQ(s.status, 0) << s.err;
    WholeRun r = run_whole(dir.path(), make_params(dir.str(), "LAW", 'r'), [](MemoryPlatform& m, RunState& st) {
      answer_yes(m);
      st.copy_stamp_override = kBaseStamp;
    });
    EXPECT_EQ(r.outcome, RunOutcome::completed) << r.message;
    fs::remove(dir / "VUK.RGD");
    return true;
  }();
  (void)made;
  return dir.path();
}

// The small text file an append adds.
std::vector<uint8_t> append_input() {
  TextBuilder t("NEW", 0x00050607);
  t.head(0x72, 1).date(4, 5, 16).keywords({"appended", "alpha"}).text("An appended text.").raw({0});
  t.head(0x72, 2).keywords({"second"}).text("Another, with a ").raw({0xFC, 0xF1, 0xFE, 0x22, 1, 0, 0xFF})
      .text("link").raw({0xFD, 0});
  return t.bytes;
}

void put_textbase(const Scene& s) {
  copy_dir(sample_textbase(), s / "tb");
  write_file(s / "in" / "NEW.VUK", append_input());
}

// Names under a temporary base name (LAW$, or LAW# beside a source of that name).
std::vector<std::string> temporary_names(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = upper(e.path().filename().string());
    if (n.rfind("LAW$", 0) == 0 || n.rfind("LAW#", 0) == 0) found.push_back(e.path().filename().string());
  }
  return found;
}

// What differs between two sets of files, for a readable failure: names
// whose bytes differ, and names only one side has.
std::string differences(const std::map<std::string, Snapshot>& got, const std::map<std::string, Snapshot>& want) {
  std::string out;
  for (const auto& [dir, files] : want) {
    const Snapshot& g = got.count(dir) ? got.at(dir) : Snapshot{};
    for (const auto& [name, bytes] : files) {
      if (!g.count(name)) {
        out += " missing " + dir + "/" + name;
      } else if (g.at(name) != bytes) {
        out += " differs " + dir + "/" + name;
      }
    }
    for (const auto& [name, bytes] : g)
      if (!files.count(name)) out += " extra " + dir + "/" + name;
  }
  return out;
}

WholeRun run_with_stamp(const Scene& s, const ParamBlock& p, uint32_t stamp) {
  return run_whole(s.root.path(), p, [stamp](MemoryPlatform& m, RunState& r) {
    answer_yes(m);
    r.copy_stamp_override = stamp;
  });
}

// ---- where the odd spelling goes ------------------------------------------------------

// A run over the textbase: its mode and directories, and which of its four
// Locations take the odd spelling (the others are spelled plainly). Its
// result is then regenerated in place, in the same spelling.
struct Layout {
  const char* name;
  char mode;
  const char* source;
  const char* target;
  bool odd_source_text, odd_source_index, odd_target_text, odd_target_index;
};

const Layout kSourceIndex{"the source index location", 'r', "tb", "tb", false, true, false, false};
const Layout kTargetIndex{"the target index location", 'r', "tb", "tb", false, false, false, true};
const Layout kInPlace{"the target text and index locations", 'r', "tb", "tb", false, false, true, true};
const Layout kEverywhere{"every location", 'r', "tb", "tb", true, true, true, true};
const Layout kElsewhere{"the target, another directory", 'r', "tb", "out", false, false, true, true};
const Layout kAppend{"the append target", 'a', "in", "tb", false, false, true, true};

ParamBlock layout_params(const Layout& l, char mode, const std::string& source, const std::string& target,
                         const Spelling& odd, const fs::path& root) {
  auto at = [&](bool is_odd, const std::string& dir) { return is_odd ? odd.of(root, dir) : plain(root, dir); };
  ParamBlock p = make_params(target, "LAW", mode);
  p.source_locations.text_location = at(l.odd_source_text, source);
  p.source_locations.index_location = at(l.odd_source_index, source);
  p.target_locations.text_location = at(l.odd_target_text, target);
  p.target_locations.index_location = at(l.odd_target_index, target);
  set_base_name(p.source_locations, mode == 'r' ? "LAW" : "NEW");
  return p;
}

// What a layout's two runs did and left.
struct Runs {
  WholeRun first, second;
  std::map<std::string, Snapshot> after_first, after_second;
};

// One run is whole when it completed, left nothing under a temporary name
// and no workfile, and (a regeneration) made the text file it read the
// backup beside it.
void expect_whole(const Scene& s, const WholeRun& run, char mode, const fs::path& source_dir,
                  const std::vector<uint8_t>& text_before) {
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.outcome, RunOutcome::completed) << run.message << " " << shown_line(run);
  EXPECT_FALSE(run.workfile_left);
  for (const char* d : kDirs) EXPECT_EQ(temporary_names(s / d), std::vector<std::string>{}) << d;
  if (mode == 'r') {
    EXPECT_EQ(read_file(source_dir / "LAW.BAK"), text_before) << "the backup in " << source_dir;
  }
}

Runs run_layout(const Layout& l, const Spelling& odd) {
  Scene s;
  put_textbase(s);
  if (odd.maps_drive_c) s.drives.map('C', s.root.str());
  Runs out;
  const std::vector<uint8_t> first_input = read_file(s / l.source / "LAW.VUK");
  out.first = run_with_stamp(s, layout_params(l, l.mode, l.source, l.target, odd, s.root.path()), kFirstStamp);
  {
    SCOPED_TRACE("the first run");
    expect_whole(s, out.first, l.mode, s / l.source, first_input);
  }
  out.after_first = s.files();
  const std::vector<uint8_t> second_input = read_file(s / l.target / "LAW.VUK");
  out.second = run_with_stamp(s, layout_params(l, 'r', l.target, l.target, odd, s.root.path()), kSecondStamp);
  {
    SCOPED_TRACE("the regeneration of its result");
    expect_whole(s, out.second, 'r', s / l.target, second_input);
  }
  out.after_second = s.files();
  return out;
}

// Every spelling in the layout's odd places gives, run by run, the files and
// the notices of the plain spelling, byte for byte (the copy stamps fixed).
void every_spelling_as_plain(const Layout& l) {
  Runs want;
  {
    SCOPED_TRACE(std::string(l.name) + " spelled plainly");
    want = run_layout(l, kSpellings[0]);
    ASSERT_EQ(want.first.outcome, RunOutcome::completed) << want.first.message;
    ASSERT_EQ(want.second.outcome, RunOutcome::completed) << want.second.message;
  }
  for (const Spelling& odd : kSpellings) {
    SCOPED_TRACE(std::string(l.name) + " spelled " + odd.name);
    Runs got = run_layout(l, odd);
    EXPECT_EQ(differences(got.after_first, want.after_first), "") << "after the first run";
    EXPECT_EQ(got.first.shown, want.first.shown);
    EXPECT_EQ(differences(got.after_second, want.after_second), "") << "after the regeneration of its result";
    EXPECT_EQ(got.second.shown, want.second.shown);
  }
}

TEST(DosNames, TheSourceIndexLocationInAnySpelling) { every_spelling_as_plain(kSourceIndex); }

TEST(DosNames, TheTargetIndexLocationInAnySpellingOfTheTextDirectory) { every_spelling_as_plain(kTargetIndex); }

TEST(DosNames, ATargetThatRespellsTheSourceIsRegeneratedInPlace) { every_spelling_as_plain(kInPlace); }

TEST(DosNames, EveryLocationInOneOddSpelling) { every_spelling_as_plain(kEverywhere); }

TEST(DosNames, RegeneratedIntoAnotherDirectorySpelledOddly) { every_spelling_as_plain(kElsewhere); }

TEST(DosNames, AnAppendToATargetSpelledOddly) { every_spelling_as_plain(kAppend); }

// ---- names in another case ------------------------------------------------------------

// A textbase copied from a DOS disk by a tool that writes lower-case names
// is the textbase its upper-case names make: the run reads every file of
// it, the new files take the names of the files they replace (the backup
// too), a name that is new is upper case, and no two names end up differing
// only in case. The copy lacks its .FKY, so that the run makes one new name.
TEST(DosNames, ATextbaseWithLowerCaseNames) {
  auto put_without_fky = [](const Scene& s) {
    put_textbase(s);
    fs::remove(s / "tb" / "LAW.FKY");
  };
  for (const char* base : {"LAW", "law"}) {
    SCOPED_TRACE(std::string("base name ") + base);
    std::map<std::string, Snapshot> want;
    WholeRun upper_run;
    {
      Scene s;
      put_without_fky(s);
      upper_run = run_with_stamp(s, make_params("tb", base, 'r'), kFirstStamp);
      ASSERT_EQ(upper_run.outcome, RunOutcome::completed) << "upper-case names: " << upper_run.message;
      want["tb"] = snapshot(s / "tb");
    }

    Scene s;
    put_without_fky(s);
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(s / "tb")) {
      const std::string name = lower(e.path().filename().string());
      fs::rename(e.path(), s / "tb" / name);
      before.insert(name);
    }
    for (const char* name : {"law.vuk", "law.tix", "law.tpt", "law.key", "law._01", "law.bak"})
      ASSERT_TRUE(before.count(name)) << name;
    const std::vector<uint8_t> text_before = read_file(s / "tb" / "law.vuk");

    WholeRun run = run_with_stamp(s, make_params("tb", base, 'r'), kFirstStamp);
    EXPECT_EQ(run.outcome, RunOutcome::completed) << run.message << " " << shown_line(run);
    EXPECT_FALSE(run.workfile_left);
    EXPECT_EQ(temporary_names(s / "tb"), std::vector<std::string>{});
    EXPECT_EQ(run.shown, upper_run.shown);

    const Snapshot after = snapshot(s / "tb");
    std::map<std::string, std::string> on_disk;  // upper-case name -> the name in the directory
    Snapshot as_upper;
    for (const auto& [name, bytes] : after) {
      const std::string u = upper(name);
      EXPECT_FALSE(on_disk.count(u)) << name << " beside " << on_disk[u];
      on_disk[u] = name;
      as_upper[u] = bytes;
      const auto replaced = std::find_if(before.begin(), before.end(), [&](const std::string& b) { return upper(b) == u; });
      EXPECT_EQ(name, replaced != before.end() ? *replaced : u)
          << (replaced != before.end() ? "a new file takes the name of the file it replaces" : "a new name is upper case");
    }
    EXPECT_TRUE(after.count("LAW.FKY"));
    EXPECT_EQ(differences(std::map<std::string, Snapshot>{{"tb", as_upper}}, want), "")
        << "the files by content, against the run over upper-case names";
    EXPECT_EQ(read_file(s / "tb" / "law.bak"), text_before);
  }
}

// Two names of one directory that differ only in case are two files on this
// disk and one name on the disk the textbase came from: which of them the
// run would read or replace cannot be told, so it ends before it writes.
TEST(DosNames, TwoNamesThatDifferOnlyInCaseEndTheRunBeforeAnythingIsWritten) {
  for (const char* twin : {"LAW.VUK", "LAW.TIX", "LAW._01"}) {
    const std::string lower_twin = lower(twin);
    SCOPED_TRACE(std::string(twin) + " and " + lower_twin);
    Scene s;
    put_textbase(s);
    ASSERT_TRUE(fs::exists(s / "tb" / twin));
    fs::copy_file(s / "tb" / twin, s / "tb" / lower_twin);
    const std::map<std::string, Snapshot> before = s.files();

    WholeRun run = run_with_stamp(s, make_params("tb", "LAW", 'r'), kFirstStamp);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.outcome, RunOutcome::fatal) << shown_line(run);
    EXPECT_TRUE(contains(run.message, twin) && contains(run.message, lower_twin)) << run.message;
    EXPECT_EQ(differences(s.files(), before), "");
    EXPECT_FALSE(run.workfile_left);
  }
}

// ---- the drive map ----------------------------------------------------------------

// Where a drive map is given, a drive it does not hold names no directory,
// and a drive mapped to a directory that is not there names none either:
// the run ends before it writes, naming the drive or the directory.
TEST(DosNames, ADriveTheMapCannotGiveEndsTheRunBeforeAnythingIsWritten) {
  enum Where { source_text, source_index, target_text, target_index, all };
  struct Row {
    const char* name;
    Where where;     // the Locations on C:
    bool c_nowhere;  // C: mapped to a directory that is not there; else D: mapped to the root
  };
  const Row rows[] = {
      {"D: mapped, the source text location on C:", source_text, false},
      {"D: mapped, the source index location on C:", source_index, false},
      {"D: mapped, the target text location on C:", target_text, false},
      {"D: mapped, the target index location on C:", target_index, false},
      {"C: mapped to a directory that is not there", all, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    put_textbase(s);
    const std::string nowhere = (s / "nowhere").string();
    Location on_c = dos_location(backslashed((s / "tb").string()), 'C');
    if (row.c_nowhere) {
      s.drives.map('C', nowhere);
      on_c = dos_location("\\tb", 'C');
    } else {
      s.drives.map('D', s.root.str());
    }
    ParamBlock p = make_params("tb", "LAW", 'r');
    if (row.where == source_text || row.where == all) p.source_locations.text_location = on_c;
    if (row.where == source_index || row.where == all) p.source_locations.index_location = on_c;
    if (row.where == target_text || row.where == all) p.target_locations.text_location = on_c;
    if (row.where == target_index || row.where == all) p.target_locations.index_location = on_c;
    const std::map<std::string, Snapshot> before = s.files();

    WholeRun run = run_with_stamp(s, p, kFirstStamp);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.outcome, RunOutcome::fatal) << shown_line(run);
    EXPECT_TRUE(contains(run.message, row.c_nowhere ? nowhere : std::string("C:"))) << run.message;
    EXPECT_EQ(differences(s.files(), before), "");
    EXPECT_FALSE(fs::exists(s / "nowhere"));
    EXPECT_FALSE(run.workfile_left);
  }
}

// ---- through the binary ----------------------------------------------------------------

// Copy stamps (header bytes 14 to 17) cleared: two runs draw two stamps.
Snapshot unstamped(const fs::path& dir) {
  Snapshot s = snapshot(dir);
  for (auto& [name, bytes] : s)
    if (bytes.size() >= kFileHeaderSize) std::fill(bytes.begin() + 14, bytes.begin() + 18, 0);
  return s;
}

// The binary as the main application starts it, in the scene's root, over
// the spellings of the target and of the index location: each leaves the
// files the plain spelling leaves, stamps aside, and a textbase that checks
// whole. The drive map reaches it through the environment.
TEST(DosNames, TheBinaryOverEverySpellingOfTheTargetAndTheIndexLocation) {
  auto run_binary = [](const Scene& s, const ParamBlock& p) {
    fs::create_directories(s / "arg");
    write_param_file(s / "arg", p);
    Result r = run_shell("cd " + s.root.str() + " && " + std::string(VUKREGEN_BINARY) + " arg");
    EXPECT_EQ(r.status, 0) << r.err;
    fs::remove_all(s / "arg");
    return r;
  };
  std::map<std::string, Snapshot> plain_files;
  {
    Scene s;
    put_textbase(s);
    run_binary(s, make_params("tb", "LAW", 'r'));
    plain_files["tb"] = unstamped(s / "tb");
  }
  for (const Spelling& spelling : kSpellings) {
    for (const bool target : {false, true}) {
      SCOPED_TRACE(std::string(spelling.name) + (target ? ", the target" : ", the source index location"));
      Scene s;
      put_textbase(s);
      if (spelling.maps_drive_c) s.drives.map('C', s.root.str());
      ParamBlock p = make_params("tb", "LAW", 'r');
      if (target) {
        p.target_locations.text_location = spelling.of(s.root.path(), "tb");
        p.target_locations.index_location = spelling.of(s.root.path(), "tb");
      } else {
        p.target_locations.index_location = spelling.of(s.root.path(), "tb");
        p.source_locations.index_location = spelling.of(s.root.path(), "tb");
      }
      Result r = run_binary(s, p);
      EXPECT_FALSE(contains(r.out, "Error")) << r.out;
      EXPECT_EQ(differences({{"tb", unstamped(s / "tb")}}, plain_files), "") << r.out;
      Result check = run_shell(kBin + "/vuk check " + (s / "tb" / "LAW").string());
      EXPECT_EQ(check.status, 0) << check.out;
    }
  }
}

}  // namespace
}  // namespace vuk::test
