// How vuk takes the names of textbases as they come from DOS disks and
// archives: base names in any case, DOS-form names through the drive map,
// and directories that a Location cannot hold (a space, more than 64
// bytes), which vukregen reaches through links of vuk's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "format/format.h"
#include "support/fixtures.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VUK_BINARY_DIR;
const char* kCutoffs = " --purged-cutoff 1995-01-01 --alt-cutoff 1994-01-01";

// Runs build/vuk with the arguments (shell words); before names what the
// shell does first (a cd, environment assignments).
Result vuk(const std::string& args, const std::string& before = "") {
  return run_shell(before + " " + kBin + "/vuk " + args);
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string dos_form(const fs::path& p) {
  std::string s = p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The sample textbase dir/LAW as a FAT disk shows it: every name in lower case.
void sample_from_a_dos_disk(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(vuk("sample " + quoted((dir / "LAW").string())).status, 0);
  for (const auto& e : fs::directory_iterator(dir)) fs::rename(e.path(), dir / lower(e.path().filename().string()));
}

// The files of a directory, their copy stamps (header bytes 14 to 17), which
// each run draws anew, set to zero.
Snapshot without_stamps(const fs::path& dir) {
  Snapshot s = snapshot(dir);
  for (auto& [name, bytes] : s)
    if (bytes.size() >= kFileHeaderSize && name != "LAW.BAK") std::fill(bytes.begin() + 14, bytes.begin() + 18, 0);
  return s;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// ---- names in any case and in DOS form ---------------------------------------------

struct NameCase {
  const char* what;
  std::string name;    // the textbase as named, {d} standing for the scratch directory
  std::string before;  // what the shell does first
  std::string options; // before the command
};

TEST(VukNames, ALowerCaseTextbaseIsFoundByEveryFormOfItsNameForCheckAndRegen) {
  const NameCase cases[] = {
      {"lower case", "{d}/LC/law", "", ""},
      {"upper case", "{d}/LC/LAW", "", ""},
      {"mixed case", "{d}/LC/Law", "", ""},
      {"with its extension", "{d}/LC/law.vuk", "", ""},
      {"with its extension in upper case", "{d}/LC/LAW.VUK", "", ""},
      {"relative DOS form", "lc\\LAW", "cd {d} &&", ""},
      {"DOS form through --drive", "C:\\LC\\LAW", "", "--drive C={d}"},
      {"DOS form, the letter in lower case", "c:\\Lc\\law.VUK", "", "--drive c={d}"},
      {"DOS form through the environment", "C:\\LC\\LAW", "VUKREGEN_DRIVE_C={d}", ""},
      {"DOS form without a drive map: the drive dropped", "C:{dos}\\LC\\LAW", "", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // The directory as the disk spells it; a DOS-form name finds it in any case.
    sample_from_a_dos_disk(d / "LC");
    auto fill = [&](std::string s) { return replaced(replaced(s, "{dos}", dos_form(d.path())), "{d}", d.str()); };
    const std::string name = quoted(fill(c.name)), before = fill(c.before), options = fill(c.options);

    // The sample has no index files yet: check finds the text file and
    // names what is missing, each file as the disk spells it.
    Result first = vuk(options + " check " + name, before);
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "/LC/law.vuk: damaged in the text file")) << first.out;
    Result raw = vuk(options + " dump --raw " + name, before);
    EXPECT_EQ(raw.status, 0) << raw.err;
    for (const char* tempsaved : {"law.$01  current  id 20", "law._01  current  id 3", "law._02  current  id 3"})
      EXPECT_TRUE(contains(raw.out, tempsaved)) << tempsaved << "\n" << raw.out;

    Result r = vuk(options + " regen " + name + kCutoffs + " --yes", before);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, (d / "LC").string() + "/")) << r.out;
    Result again = vuk(options + " check " + name, before);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(vuk(options + " dump --keyword Rgn_damaged " + name, before).status, 0);
    // The new set calls itself what the textbase called itself, whatever
    // case its file names were copied in.
    const std::vector<uint8_t> text = read_file(d / "LC" / "law.vuk");
    ASSERT_GE(text.size(), 13u);
    EXPECT_EQ(std::string(text.begin() + 5, text.begin() + 8), "LAW");
  }
}

TEST(VukNames, TwoFilesThatDifferOnlyInCaseAreRefusedNamingBoth) {
  struct Twin {
    const char* file;  // beside the lower-case sample
    const char* like;  // the file it differs from only in case
  } twins[] = {{"LAW.VUK", "law.vuk"}, {"law.VUK", "law.vuk"}, {"LAW._01", "law._01"}};
  for (const Twin& t : twins) {
    TempDir d;
    sample_from_a_dos_disk(d / "lc");
    fs::copy_file(d / "lc" / t.like, d / "lc" / t.file);
    const Snapshot before = snapshot(d / "lc");
    for (const char* command : {"check", "dump --raw", "regen --yes"}) {
      SCOPED_TRACE(std::string(t.file) + ", " + command);
      Result r = vuk(std::string(command) + " " + (d / "lc" / "Law").string());
      EXPECT_EQ(r.status, 4) << r.out << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(contains(r.err, "refused")) << r.err;
      EXPECT_TRUE(contains(r.err, (d / "lc" / t.file).string())) << r.err;
      EXPECT_TRUE(contains(r.err, (d / "lc" / t.like).string())) << r.err;
    }
    EXPECT_EQ(snapshot(d / "lc"), before);
  }

  // A directory of a DOS-form name that could be either of two.
  TempDir e;
  sample_from_a_dos_disk(e / "TB");
  sample_from_a_dos_disk(e / "tb");
  Result r = vuk("--drive C=" + e.str() + " check 'C:\\Tb\\LAW'");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, (e / "TB").string())) << r.err;
  EXPECT_TRUE(contains(r.err, (e / "tb").string())) << r.err;
  // Spelled as one of them is, it is that one.
  EXPECT_EQ(vuk("--drive C=" + e.str() + " dump --raw 'C:\\tb\\LAW'").status, 0);
}

TEST(VukDrives, AMissingDriveOrADirectoryThatIsNoneEndsWithOneLineNamingIt) {
  TempDir d;
  sample_from_a_dos_disk(d / "lc");
  const std::string gone = (d / "gone").string();
  struct Case {
    const char* what;
    std::string line;
    std::string env;
    std::vector<std::string> says;
  } cases[] = {
      {"a drive the map lacks", "--drive D=" + d.str() + " check 'C:\\LC\\LAW'", "", {"C:", "C:\\LC\\LAW", "--drive C="}},
      {"a drive the environment's map lacks", "check 'C:\\LC\\LAW'", "VUKREGEN_DRIVE_D=" + d.str(), {"C:\\LC\\LAW"}},
      {"a --drive directory that does not exist", "--drive C=" + gone + " check 'C:\\LC\\LAW'", "", {gone}},
      {"an environment directory that does not exist", "regen 'C:\\LC\\LAW'", "VUKREGEN_DRIVE_C=" + gone,
       {gone, "VUKREGEN_DRIVE_C"}},
      {"no letter", "--drive 1=" + d.str() + " check 'C:\\LC\\LAW'", "", {"--drive 1="}},
      {"no directory", "dump --drive C 'C:\\LC\\LAW'", "", {"--drive C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = vuk(c.line, c.env);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const std::string& s : c.says) EXPECT_TRUE(contains(r.err, s)) << s << "\n" << r.err;
    EXPECT_FALSE(fs::exists(d / "lc" / "LAW.TPT"));
  }
}

// ---- what vukregen is given ------------------------------------------------------------

// A stand-in for vukregen that keeps what it was given: the parameter
// file, its working directory, the links there and the drive map.
struct Recorder {
  TempDir kept;
  fs::path script = kept / "vukregen";
  Recorder() {
    std::ofstream s(script);
    s << "#!/bin/sh\n"
      << "cp \"$1/VUK.RGD\" " << (kept / "rgd").string() << "\n"
      << "pwd > " << (kept / "cwd").string() << "\n"
      << "for l in d0 d1 d2 d3 d4; do [ -L $l ] && echo \"$l $(readlink $l)\"; done > " << (kept / "links").string()
      << "\n"
      << "env | grep '^VUKREGEN_DRIVE_' | sort > " << (kept / "env").string() << "\n";
    s.close();
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string directory(bool target, bool index) const {
    std::vector<uint8_t> b = read_file(kept / "rgd");
    if (b.size() != kParamBlockSize) return "(no parameter file)";
    ParamBlock p = decode_param_block(b.data());
    const LocationSet& set = target ? p.target_locations : p.source_locations;
    const Location& l = index ? set.index_location : set.text_location;
    std::string dir(l.directory.begin(), l.directory.end());
    return dir.substr(0, dir.find('\0'));
  }
  std::string cwd() const {
    std::string s = read_text(kept / "cwd");
    return s.substr(0, s.find('\n'));
  }
  std::string links() const { return read_text(kept / "links"); }
};

TEST(VukPaths, PlainDirectoriesAreWrittenAsTheyAreAndOthersAsLinksOfTheirOwn) {
  TempDir d;
  const fs::path plain = d / "plain", spaced = d / "a b", deep = d / std::string(70, 'x'), deep2 = deep / "idx";
  for (const fs::path& p : {plain, spaced, deep2}) fs::create_directories(p);
  for (const fs::path& p : {plain, spaced, deep}) ASSERT_EQ(vuk("sample " + quoted((p / "LAW").string())).status, 0);
  struct Case {
    const char* what;
    std::string args;
    std::string dirs[4];  // source text, source index, target text, target index
    std::string links;    // what the links in vukregen's working directory point at
  } cases[] = {
      {"plain", plain.string() + "/LAW", {plain.string(), plain.string(), plain.string(), plain.string()}, ""},
      {"a space: one link for the one directory", quoted(spaced.string() + "/LAW"),
       {"d0", "d0", "d0", "d0"}, "d0 " + spaced.string() + "\n"},
      {"a long input into a plain target", deep.string() + "/LAW --to " + plain.string() + "/NEW --replace",
       {"d0", "d0", plain.string(), plain.string()}, "d0 " + deep.string() + "\n"},
      {"a plain input, its index files and target in awkward places",
       plain.string() + "/LAW --to " + quoted(spaced.string() + "/NEW") + " --to-index-dir " + deep2.string() +
           " --replace",
       {plain.string(), plain.string(), "d0", "d1"}, "d0 " + spaced.string() + "\nd1 " + deep2.string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    vuk("regen " + c.args + " --yes --vukregen " + rec.script.string(), "cd " + d.str() + " &&");
    EXPECT_EQ(rec.directory(false, false), c.dirs[0]);
    EXPECT_EQ(rec.directory(false, true), c.dirs[1]);
    EXPECT_EQ(rec.directory(true, false), c.dirs[2]);
    EXPECT_EQ(rec.directory(true, true), c.dirs[3]);
    EXPECT_EQ(rec.links(), c.links);
    // Only links need vukregen to run elsewhere: in the private directory.
    if (c.links.empty()) {
      EXPECT_EQ(rec.cwd(), d.str());
    } else {
      EXPECT_TRUE(contains(rec.cwd(), "/vuk-")) << rec.cwd();
      EXPECT_FALSE(fs::exists(rec.cwd())) << "the links outlived the run";
    }
  }
}

TEST(VukDrives, TheRunsVukStartsInheritTheDriveMapWithAbsoluteDirectories) {
  TempDir d;
  fs::create_directories(d / "c" / "TB");
  fs::create_directories(d / "e");
  ASSERT_EQ(vuk("sample " + (d / "c" / "TB" / "LAW").string()).status, 0);
  Recorder rec;
  vuk("--drive c=c regen 'C:\\tb\\law' --yes --vukregen " + rec.script.string(),
      "cd " + d.str() + " && VUKREGEN_DRIVE_E=e");
  EXPECT_EQ(read_text(rec.kept / "env"),
            "VUKREGEN_DRIVE_C=" + (d / "c").string() + "\nVUKREGEN_DRIVE_E=" + (d / "e").string() + "\n");
  // The textbase was named through the map: the run is given its host directory.
  EXPECT_EQ(rec.directory(false, false), (d / "c" / "TB").string());
  EXPECT_EQ(rec.directory(true, true), (d / "c" / "TB").string());
}

// ---- whole runs under awkward paths ------------------------------------------------------

// ".." after a link goes where the file system takes it, for the text file
// read as for the tempsaved files listed beside it: s/ln/../T, with ln a
// link to real/sub, is real/T, not s/T.
TEST(VukPaths, DotDotAfterALinkNamesWhatTheFileSystemMeans) {
  TempDir d;
  fs::create_directories(d / "s" / "real" / "sub");
  ASSERT_EQ(vuk("sample " + (d / "s" / "real" / "T").string()).status, 0);
  const std::string json = R"({"name":"T","texts":[{"id":1,"date":"1995-01-01","body":"x"}]})";
  test::write_file(d / "one.json", std::vector<uint8_t>(json.begin(), json.end()));
  const test::Result decoy = vuk("build " + (d / "one.json").string() + " " + (d / "s" / "T").string());
  ASSERT_EQ(decoy.status, 0) << decoy.err;
  fs::create_directory_symlink("real/sub", d / "s" / "ln");
  const std::string real = vuk("dump --summary " + (d / "s" / "real" / "T").string()).out;
  const std::string linked = vuk("dump --summary " + (d / "s" / "ln" / ".." / "T").string()).out;
  ASSERT_NE(real.find(": "), std::string::npos) << real;
  EXPECT_EQ(linked.substr(linked.find(": ")), real.substr(real.find(": ")));
  EXPECT_TRUE(contains(real, "3 tempsaved files")) << real;
}

TEST(VukPaths, UnderASpaceOrALongPathARegenerationWritesWhatItWritesUnderAShortOne) {
  TempDir d;
  fs::create_directory(d / "tmp");
  const std::string runtime = "XDG_RUNTIME_DIR=" + (d / "tmp").string();
  const fs::path plain = d / "p";
  fs::create_directory(plain);
  ASSERT_EQ(vuk("sample " + (plain / "LAW").string()).status, 0);
  Result want = vuk("regen " + (plain / "LAW").string() + kCutoffs + " --yes --verbose", runtime);
  ASSERT_EQ(want.status, 0) << want.err;
  const Snapshot files = without_stamps(plain);

  const struct {
    const char* what;
    fs::path dir;
  } cases[] = {
      {"a space", d / "a b"},
      {"a long path", d / std::string(70, 'y')},
      {"a long path with spaces", d / (std::string(40, 'z') + " and " + std::string(30, 'z'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.dir);
    ASSERT_EQ(vuk("sample " + quoted((c.dir / "LAW").string())).status, 0);
    Result r = vuk("regen " + quoted((c.dir / "LAW").string()) + kCutoffs + " --yes --verbose", runtime);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_stamps(c.dir), files);
    // The account names the files where they are, as for the short path.
    EXPECT_EQ(replaced(r.out, c.dir.string() + "/", plain.string() + "/"), want.out);
    EXPECT_EQ(r.err, want.err);
    EXPECT_EQ(vuk("check " + quoted((c.dir / "LAW").string())).status, 0);
    EXPECT_TRUE(fs::is_empty(d / "tmp")) << "the private directory and its links outlived the run";
  }
}

TEST(VukPaths, AKeptReportNamesTheRealPathsForReportAndRescue) {
  TempDir d;
  const fs::path dir = d / "old disk";
  fs::create_directory(dir);
  ASSERT_EQ(vuk("sample " + quoted((dir / "LAW").string())).status, 0);
  const std::string kept = (d / "r.jsonl").string();
  Result r = vuk("regen " + quoted((dir / "LAW").string()) + kCutoffs + " --yes --report " + kept);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string left_out = (dir / "LAW.BAK").string() + " offset 871, 79 bytes, id 6";
  EXPECT_TRUE(contains(r.out, left_out)) << r.out;

  // Later, the links long gone.
  Result shown = vuk("report " + kept + " --verbose");
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, left_out)) << shown.out;
  EXPECT_TRUE(contains(shown.out, (dir / "LAW.VUK").string() + " offset 291")) << shown.out;
  EXPECT_FALSE(contains(shown.out, "/d0/")) << shown.out;
  Result rescued = vuk("rescue " + kept + " " + (d / "OUT").string());
  EXPECT_EQ(rescued.status, 0) << rescued.err;
  EXPECT_TRUE(contains(rescued.out, "3 texts written")) << rescued.out;
  EXPECT_TRUE(contains(rescued.out, left_out)) << rescued.out;
}

// A report of a run that went through links, line by line: vukregen names
// the link paths, relative to its working directory, in the failure and in
// the message that ended the run; vuk's own last line maps them.
TEST(VukPaths, TheLinkPathsInAFailureAndItsMessageShowAsTheRealOnes) {
  TempDir d;
  const std::string priv = "/run/vuk-1-2.abcdef";  // gone, as after every run
  const std::string report =
      R"({"event":"run","format":1,"argument":")" + priv + R"(","cwd":")" + priv +
      R"(","mode":"r","regenerate":true})" "\n"
      R"({"event":"fatal","message":"Error writing to disk: disk may be full.","problem":"DiskFull","failure":{"call":"create","path":"d1/NEW$.TIX","errno":13,"error":"Permission denied"}})" "\n"
      R"({"event":"end","outcome":"fatal","message":"Error: can't write in the directory of the new files.  d1: Permission denied","problem":"CantWriteDirectory","signal":false})" "\n"
      R"({"event":"paths","map":[[")" + priv + R"(/d0","/data/old disk"],[")" + priv + R"(/d1","/data/new \u00e9t\u00e9"]]})" "\n";
  write_file(d / "r.jsonl", std::vector<uint8_t>(report.begin(), report.end()));
  Result r = vuk("report " + (d / "r.jsonl").string());
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  // The report holds a byte of a path as the character of its value.
  const std::string real = "/data/new \xE9t\xE9";
  EXPECT_TRUE(contains(r.out, "new files.  " + real + ": Permission denied (exit status 4)")) << r.out;
  EXPECT_TRUE(contains(r.err, "(create " + real + "/NEW$.TIX: Permission denied)")) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "d1")) << r.out << r.err;
}

}  // namespace
}  // namespace vuk::test
