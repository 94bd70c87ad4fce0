// vuk check, vuk regen and vuk dump --summary over many textbases, driven
// through the binary: a tree of small textbases of every kind, one job and
// four at a time, Ctrl-C in the middle, JSON Lines for scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/fixtures.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kBin = VUK_BINARY_DIR;

Result vuk_in(const fs::path& dir, const std::string& args, const std::string& input = "") {
  return run_shell("cd '" + dir.string() + "' && " + kBin + "/vuk " + args, input);
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void write_json(const fs::path& p, const json& j) {
  std::string s = j.dump(1);
  write_file(p, std::vector<uint8_t>(s.begin(), s.end()));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The output with the times taken out and the tree's own path named ROOT.
std::string without_times(std::string s, const fs::path& root) {
  for (size_t at; (at = s.find(root.string())) != std::string::npos;) s.replace(at, root.string().size(), "ROOT");
  s = std::regex_replace(s, std::regex("[0-9]+\\.[0-9]{2} s"), "T");
  return std::regex_replace(s, std::regex("  +"), "  ");
}

// Every file below dir by its relative path, the copy stamp of each header
// (bytes 14 to 17, new with every run) zeroed.
std::map<std::string, std::vector<uint8_t>> tree_files(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::vector<uint8_t> b = read_file(e.path());
    if (b.size() >= 18 && b[0] == 'V' && b[1] == 'U' && b[2] == 'K') std::fill(b.begin() + 14, b.begin() + 18, 0);
    out[fs::relative(e.path(), dir).string()] = std::move(b);
  }
  return out;
}

// Holds an exclusive lock on a file, as a run of vukregen holds its text file.
struct HeldLock {
  int fd;
  explicit HeldLock(const fs::path& p) : fd(open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << p;
  }
  ~HeldLock() {
    if (fd >= 0) close(fd);
  }
};

void must(const Result& r, const std::string& what) { ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err; }

// Twelve small textbases in a tree: sound ones (one in lower-case names),
// damaged ones, one of the old format, a keyed one that vuk refuses without
// its key, one whose header vukregen refuses, and busy/LAW, which the test
// holds locked as another run would.
void make_tree(const fs::path& root) {
  for (const char* d : {"sound", "sound/deep", "damaged", "damaged/more", "odd", "busy"}) fs::create_directories(root / d);
  must(vuk_in(root, "sample sound/LAW"), "sample");
  must(vuk_in(root, "regen -y sound/LAW"), "regen sound/LAW");
  fs::remove(root / "sound" / "LAW.BAK");
  must(vuk_in(root, "sample sound/deep/law"), "sample lower");
  must(vuk_in(root, "regen -y sound/deep/law"), "regen lower");
  must(vuk_in(root, "synth sound/deep/CLEAN --texts 40 --avg-bytes 400 --damaged-fraction 0 --seed 2"), "synth clean");
  must(vuk_in(root, "regen -y sound/deep/CLEAN"), "regen clean");
  must(vuk_in(root, "sample damaged/LAW"), "sample damaged");
  must(vuk_in(root, "sample damaged/more/SECOND"), "sample damaged 2");
  must(vuk_in(root, "synth damaged/more/SYN --texts 60 --avg-bytes 500 --damaged-fraction 0.2 --seed 7"), "synth");
  must(vuk_in(root, "synth damaged/SYN2 --texts 30 --avg-bytes 300 --damaged-fraction 0.5 --seed 9"), "synth 2");
  must(vuk_in(root, "synth damaged/more/SYN3 --texts 80 --avg-bytes 300 --damaged-fraction 0.1 --seed 4"), "synth 3");
  write_json(root / "s.json", json::parse(R"({"texts": [{"id": 1, "keywords": ["a"], "body": "one"},
                                                        {"id": 2, "body": "two"}]})"));
  must(vuk_in(root, "build --version 1 s.json odd/OLD"), "old format");
  write_json(root / "k.json", json::parse(R"({"key": "secret", "texts": [{"id": 1, "body": "locked"}]})"));
  must(vuk_in(root, "build --index k.json odd/KEYED"), "keyed");
  must(vuk_in(root, "sample odd/NEWER"), "newer");
  std::vector<uint8_t> newer = read_file(root / "odd" / "NEWER.VUK");
  newer[4] = 0xFF;  // a type word past the format's: "Input file is incompatible"
  write_file(root / "odd" / "NEWER.VUK", newer);
  must(vuk_in(root, "sample busy/LAW"), "busy");
  fs::remove(root / "s.json");
  fs::remove(root / "k.json");
}

const char* const kTreeTextbases[] = {"busy/LAW",      "damaged/LAW",        "damaged/SYN2",    "damaged/more/SECOND",
                                      "damaged/more/SYN", "damaged/more/SYN3", "odd/KEYED",       "odd/NEWER",       "odd/OLD",
                                      "sound/LAW",     "sound/deep/CLEAN",   "sound/deep/law"};

// The rows of the table of out, by their first cell.
std::map<std::string, std::string> table_rows(const std::string& out) {
  std::map<std::string, std::string> rows;
  for (const std::string& l : lines(out))
    if (l.rfind("./", 0) == 0) rows[l.substr(0, l.find(' '))] = l;
  return rows;
}

TEST(VukBatch, ATreeGivesTheSameTableAndFilesWithOneJobAndWithFour) {
  TempDir d;
  make_tree(d / "one");
  fs::copy(d / "one", d / "four", fs::copy_options::recursive);

  std::string tables[2], checks[2], before;
  const char* roots[2] = {"one", "four"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(roots[k]);
    const fs::path root = d / roots[k];
    HeldLock busy(root / "busy" / "LAW.VUK");
    const std::string jobs = k == 0 ? "-j 1" : "-j 4";
    Result c = vuk_in(root, "check " + jobs + " .");
    if (k == 0) before = without_times(c.out, root);
    EXPECT_EQ(without_times(c.out, root), before);
    EXPECT_EQ(c.status, 2) << c.out << c.err;  // busy/LAW cannot be checked

    Result r = vuk_in(root, "regen " + jobs + " -y --purged-cutoff 1995-01-01 --alt-cutoff 1994-01-01 .");
    tables[k] = without_times(r.out, root);
    EXPECT_EQ(r.status, 4) << r.out << r.err;  // the worst: refused
    EXPECT_EQ(lines(r.err).size(), 12u) << r.err;  // one line per finished textbase, no terminal

    Result after = vuk_in(root, "check " + jobs + " --json .");
    std::vector<std::string> objects = lines(after.out);
    for (const std::string& l : objects) {
      json j = json::parse(l);
      j.erase("seconds");
      checks[k] += without_times(j.dump(), root) + "\n";
    }
    ASSERT_EQ(objects.size(), 13u) << after.out;
    std::map<std::string, json> by_name;
    for (size_t i = 0; i + 1 < objects.size(); ++i) {
      json j = json::parse(objects[i]);
      by_name[j["textbase"].get<std::string>()] = j;
    }
    json totals = json::parse(objects.back());
    EXPECT_EQ(totals["totals"], true);
    EXPECT_EQ(totals["textbases"], 12);
    EXPECT_EQ(totals["status"], 2);
    // What was regenerated is consistent; what was refused is as it was.
    for (const char* tb : {"./sound/LAW", "./sound/deep/law", "./sound/deep/CLEAN", "./damaged/LAW", "./damaged/SYN2",
                           "./damaged/more/SECOND", "./damaged/more/SYN", "./damaged/more/SYN3", "./odd/OLD", "./odd/KEYED"})
      EXPECT_EQ(by_name[tb]["outcome"], "consistent") << tb << " " << by_name[tb].dump();
    EXPECT_EQ(by_name["./busy/LAW"]["status"], 2);
    EXPECT_TRUE(contains(by_name["./busy/LAW"]["outcome"], "in use by another regeneration"));
    EXPECT_EQ(by_name["./odd/NEWER"]["status"], 1);
  }
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_EQ(checks[0], checks[1]);
  const auto one = tree_files(d / "one"), four = tree_files(d / "four");
  std::set<std::string> names;
  for (const auto* t : {&one, &four})
    for (const auto& [name, bytes] : *t) names.insert(name);
  for (const std::string& name : names)
    EXPECT_TRUE(one.count(name) && four.count(name) && one.at(name) == four.at(name)) << name;

  // The table: one row per textbase in the order of the paths, in the
  // account's words, then the totals.
  std::map<std::string, std::string> rows = table_rows(tables[0]);
  ASSERT_EQ(rows.size(), std::size(kTreeTextbases)) << tables[0];
  for (const char* tb : kTreeTextbases) EXPECT_TRUE(rows.count(std::string("./") + tb)) << tb << "\n" << tables[0];
  EXPECT_TRUE(contains(rows["./busy/LAW"], "refused: Textbase in use by another regeneration.")) << rows["./busy/LAW"];
  // vuk itself declines to start it: no run, so no counts.
  EXPECT_TRUE(std::regex_search(rows["./odd/KEYED"], std::regex("^\\./odd/KEYED +- +- +- +- +refused: .*KEYED")))
      << rows["./odd/KEYED"];
  EXPECT_TRUE(contains(rows["./odd/NEWER"], "refused: Input file is incompatible, and may not be regenerated."))
      << rows["./odd/NEWER"];
  EXPECT_TRUE(std::regex_search(rows["./damaged/LAW"], std::regex(" [0-9]+ in LAW\\.(BAK|LOF)(, [^ ]+)* +completed ")))
      << rows["./damaged/LAW"];
  EXPECT_TRUE(contains(rows["./sound/deep/law"], "completed")) << rows["./sound/deep/law"];
  EXPECT_TRUE(contains(tables[0], "12 textbases: 9 completed, 3 refused;")) << tables[0];
  EXPECT_EQ(lines(tables[0])[0].rfind("Textbase", 0), 0u) << tables[0];
}

// Runs vuk with args in dir in a process group of its own and sends SIGINT
// to the group once the first textbase is done; returns its exit status and
// what it printed.
Result interrupted(const fs::path& dir, const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    const std::string vuk = kBin + "/vuk";
    std::vector<char*> argv = {const_cast<char*>(vuk.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(vuk.c_str(), argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(out[1]);
  close(err[1]);
  Result r;
  bool sent = false;
  char c;
  while (read(err[0], &c, 1) == 1) {
    r.err += c;
    if (!sent && c == '\n' && contains(r.err, " 1 of ")) {
      kill(-pid, SIGINT);
      sent = true;
    }
  }
  while (read(out[0], &c, 1) == 1) r.out += c;
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(sent) << r.err;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The files of the textbase base in dir, by name.
Snapshot files_of(const fs::path& dir, const std::string& base) {
  Snapshot mine;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind(base + ".", 0) == 0) mine[name] = read_file(e.path());
  }
  return mine;
}

TEST(VukBatch, CtrlCDuringFourJobsLeavesEveryInputWhole) {
  TempDir d;
  const int count = 8;
  std::vector<Snapshot> before;
  // One directory each (the regenerations of one directory go one at a
  // time); the first is small, so that the signal comes while the three
  // large ones beside it are under way.
  for (int i = 0; i < count; ++i) {
    const std::string dir = "D" + std::to_string(i);
    fs::create_directory(d / dir);
    const std::string texts = i == 0 ? "20" : "8000";
    must(vuk_in(d.path(), "synth " + dir + "/S --texts " + texts + " --avg-bytes 1500 --seed " + std::to_string(i + 1)),
         "synth");
    before.push_back(files_of(d / dir, "S"));
  }
  Result r = interrupted(d.path(), {"regen", "-j", "4", "-y", "."});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "stopped: SIGINT reached vuk")) << r.err;
  // The table of what was done, and how much was not.
  ASSERT_TRUE(contains(r.out, "Textbase ")) << r.out;
  std::map<std::string, std::string> rows = table_rows(r.out);
  EXPECT_GE(rows.size(), 1u) << r.out;
  const std::string totals = lines(r.out).back();
  EXPECT_TRUE(contains(totals, std::to_string(rows.size()) + " textbases")) << totals;
  if (rows.size() < static_cast<size_t>(count)) {
    EXPECT_TRUE(contains(totals, std::to_string(count - rows.size()) + " not started")) << totals;
  }
  int stopped = 0;
  for (const auto& [name, row] : rows) stopped += contains(row, "stopped: SIGINT");
  EXPECT_GE(stopped, 1) << r.out;
  int whole = 0, regenerated = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = "D" + std::to_string(i) + "/S";
    SCOPED_TRACE(name);
    if (files_of(d / ("D" + std::to_string(i)), "S") == before[i]) {
      ++whole;
      continue;
    }
    Result c = vuk_in(d.path(), "check " + name);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_TRUE(contains(rows["./" + name], "completed")) << rows["./" + name];
    ++regenerated;
  }
  EXPECT_GE(regenerated, 1);  // the first, that the signal waited for
  EXPECT_GE(whole, 1) << r.out;
}

// A tiny textbase of known counts for dump --summary: two current texts
// (one a tool, one marked repaired), a previous version, a purged text
// marked restored, a damaged text and a byte outside any text.
void make_counted(const fs::path& dir, const std::string& base) {
  write_json(dir / "c.json", json::parse(R"({"texts": [
      {"id": 1, "keywords": ["rgn_damaged"], "body": "repaired once"},
      {"id": 1, "kind": "previous", "date": "1994-01-01", "body": "older"},
      {"id": 2, "tool": true, "body": "a tool"},
      {"id": 3, "kind": "purged", "keywords": ["!Rgn_purged"], "body": "purged"},
      {"id": 4, "body": ["a stray ", {"hex": "ff"}, " byte"]},
      {"hex": "07"}],
    "tempsaved": [{"kind": "_", "number": 1, "text": {"id": 5, "body": "saved"}}]})"));
  must(vuk_in(dir, "build c.json " + base), "build counted");
  fs::remove(dir / "c.json");
}

TEST(VukBatch, DumpSummaryCountsTheTextFile) {
  TempDir d;
  make_counted(d.path(), "CNT");
  Result one = vuk_in(d.path(), "dump --summary --json CNT");
  ASSERT_EQ(one.status, 0) << one.err;
  json j = json::parse(one.out);
  const std::pair<const char*, int> want[] = {{"texts", 3},    {"tools", 1},    {"previous", 1}, {"purged", 1},
                                              {"damaged", 1},  {"outside", 1},  {"repaired", 1}, {"restored", 0},
                                              {"tempsaved", 1}};
  for (const auto& [field, n] : want) EXPECT_EQ(j[field], n) << field << " " << one.out;
  Result line = vuk_in(d.path(), "dump --summary CNT");
  EXPECT_EQ(line.out, "./CNT: 3 texts (1 of them a tool), 1 previous version, 1 purged; 1 damaged, 1 run of bytes "
                      "outside any text; 1 marked rgn_damaged (repaired), 0 marked rgn_purged (restored); 1 tempsaved "
                      "file; " + std::to_string(fs::file_size(d / "CNT.VUK")) + " bytes in the text file\n")
      << line.out;

  // Many: a row each, the marked texts as repaired and restored.
  must(vuk_in(d.path(), "sample LAW"), "sample");
  Result many = vuk_in(d.path(), "dump --summary --json -j 2 CNT LAW.VUK");
  ASSERT_EQ(many.status, 0) << many.err;
  std::vector<std::string> objects = lines(many.out);
  ASSERT_EQ(objects.size(), 3u) << many.out;
  json cnt = json::parse(objects[0]), law = json::parse(objects[1]);
  EXPECT_EQ(cnt["textbase"], "CNT");
  EXPECT_EQ(cnt["repaired"], 1);
  EXPECT_EQ(cnt["outcome"], "1 damaged text");
  EXPECT_EQ(cnt["summary"]["previous"], 1);
  EXPECT_EQ(law["textbase"], "LAW");
  EXPECT_EQ(json::parse(objects[2])["textbases"], 2);
}

// The row's left-out texts are those of the account, each in the file that
// holds it now: an older copy set aside lies in the lost-and-found, and a
// text the cut-off pruned in the backup.
TEST(VukBatch, TheRowNamesWhereTheLeftOutTextsLieNow) {
  TempDir d;
  write_json(d / "c.json", json::parse(R"({"texts": [{"id": 1, "date": "1996-01-01", "body": "newest"},
                                                     {"id": 1, "date": "1995-01-01", "body": "kept as previous"},
                                                     {"id": 1, "date": "1994-01-01", "body": "older copy"},
                                                     {"id": 2, "kind": "purged", "date": "1990-01-01", "body": "pruned"}]})"));
  must(vuk_in(d.path(), "build c.json COPIES"), "build");
  Result r = vuk_in(d.path(), "regen -y --json --purged-cutoff 1995-01-01 COPIES");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> objects = lines(r.out);
  ASSERT_EQ(objects.size(), 2u) << r.out;
  json row = json::parse(objects[0]);
  EXPECT_EQ(row["left_out"], 2) << row.dump();
  EXPECT_EQ(row["left_out_in"], json::array({"COPIES.BAK", "COPIES.LOF"})) << row.dump();
}

// A run that ended early changed nothing: its row counts no text written,
// repaired, restored or left out, whatever its passes had met before.
TEST(VukBatch, TheRowOfARunThatEndedEarlyCountsNothing) {
  TempDir d;
  must(vuk_in(d.path(), "sample LAW"), "sample");
  fs::create_directory(d / "LAW.LOF");  // the lost-and-found cannot be written: Pass 3 ends the run
  Result r = vuk_in(d.path(), "regen -y --json LAW");
  ASSERT_EQ(r.status, 6) << r.out << r.err;
  std::vector<std::string> objects = lines(r.out);
  ASSERT_EQ(objects.size(), 2u) << r.out;
  json row = json::parse(objects[0]), totals = json::parse(objects[1]);
  EXPECT_TRUE(contains(row["outcome"], "Error writing to disk")) << row.dump();
  for (const char* count : {"texts", "repaired", "restored", "left_out"}) EXPECT_EQ(row[count], 0) << count << " " << row.dump();
  EXPECT_EQ(row["left_out_in"], json::array()) << row.dump();
  EXPECT_EQ(totals["texts"], 0) << totals.dump();
}

// Which textbases a list of names stands for, as the rows of check --json.
TEST(VukBatch, NamesAndDirectoriesStandForTheirTextFiles) {
  TempDir d;
  fs::create_directories(d / "t" / "sub");
  must(vuk_in(d.path(), "sample t/LAW"), "sample");
  must(vuk_in(d.path(), "sample t/sub/B"), "sample b");
  must(vuk_in(d.path(), "sample t/sub/TWICE"), "sample twice");
  // The new files of a stopped run on LAW (they carry its name): not a
  // textbase of its own; B$ beside B, which carries its own name, is one.
  fs::copy_file(d / "t" / "LAW.VUK", d / "t" / "LAW$.VUK");
  must(vuk_in(d.path(), "sample 't/sub/B$'"), "sample b$");
  write_file(d / "t" / "notes.txt", {'x'});
  struct Case {
    const char* args;
    std::vector<std::string> rows;
    const char* err;  // on standard error, or nullptr
  } cases[] = {
      {"t", {"t/LAW", "t/sub/B$", "t/sub/B", "t/sub/TWICE"},
       "left alone: t/LAW$.VUK, the new files of a stopped run on t/LAW"},
      {"--no-recurse t", {"t/LAW"}, nullptr},
      {"t/sub/TWICE t/sub/twice.vuk t/sub", {"t/sub/TWICE", "t/sub/B$", "t/sub/B"}, nullptr},
      {"t/LAW.VUK t/LAW$", {"t/LAW", "t/LAW$"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = vuk_in(d.path(), std::string("check --json ") + c.args);
    std::vector<std::string> got;
    for (const std::string& l : lines(r.out)) {
      json j = json::parse(l);
      if (!j.contains("totals")) got.push_back(j["textbase"]);
    }
    EXPECT_EQ(got, c.rows) << r.out;
    if (c.err) {
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
  }
  // A name of nothing is a mistake of the command line, named by its place
  // alone (a key typed in the wrong place is never repeated); nothing runs.
  for (const char* args : {"check --json t/sub/B Zq9NewSecret", "regen -y t/sub/B t/NAMETOOLONG",
                           "dump --summary t/sub/B t/notes.txt"}) {
    SCOPED_TRACE(args);
    const std::vector<uint8_t> b = read_file(d / "t" / "sub" / "B.VUK");
    Result r = vuk_in(d.path(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "the 2nd name given is neither a textbase whose text file is there nor a directory"))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char* value : {"Zq9NewSecret", "NAMETOOLONG", "notes"}) EXPECT_FALSE(contains(r.err, value)) << r.err;
    EXPECT_EQ(read_file(d / "t" / "sub" / "B.VUK"), b);
  }
}

TEST(VukBatch, CheckOfATextbaseInUseSaysSo) {
  TempDir d;
  must(vuk_in(d.path(), "sample LAW"), "sample");
  must(vuk_in(d.path(), "regen -y LAW"), "regen");
  {
    HeldLock busy(d / "LAW.VUK");
    Result r = vuk_in(d.path(), "check LAW");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vuk check: cannot check " + (d / "LAW.VUK").string() +
                         ": in use by another regeneration (its text file is locked)\n");
  }
  Result r = vuk_in(d.path(), "check LAW");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(VukBatch, ChecksEndWithAVerdictForEachTextbase) {
  TempDir d;
  must(vuk_in(d.path(), "sample GOOD"), "sample");
  must(vuk_in(d.path(), "regen -y GOOD"), "regen");
  must(vuk_in(d.path(), "sample BAD"), "sample bad");
  Result single = vuk_in(d.path(), "check BAD");
  // A text file that cannot be read as one.
  ASSERT_EQ(mkfifo((d / "PIPE.VUK").c_str(), 0600), 0);
  Result r = vuk_in(d.path(), "check GOOD BAD PIPE");
  EXPECT_EQ(r.status, 2);
  // The problems as the check of one textbase prints them, then the verdicts.
  std::vector<std::string> out = lines(r.out);
  const std::vector<std::string> problems = lines(single.out);
  ASSERT_GT(out.size(), problems.size() + 3);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + problems.size()), problems);
  EXPECT_EQ(out[problems.size()], "GOOD: consistent, 15 texts");
  EXPECT_EQ(out[problems.size() + 1], "BAD: " + std::to_string(problems.size()) + " problems, 14 texts");
  EXPECT_EQ(out[problems.size() + 2], "PIPE: not checked: cannot read " + (d / "PIPE.VUK").string() + ": not a file")
      << r.out;
  EXPECT_TRUE(contains(r.out, "3 textbases: 1 consistent, 1 with problems, 1 not checked; 29 texts;")) << r.out;
}

TEST(VukBatch, AnswersAndOptionsOfManyTextbases) {
  TempDir d;
  write_json(d / "s.json", json::parse(R"({"texts": [{"id": 1, "body": "x"}]})"));
  must(vuk_in(d.path(), "build --version 1 s.json OLD"), "old");
  must(vuk_in(d.path(), "build --version 1 s.json OLD2"), "old 2");
  const std::vector<uint8_t> old = read_file(d / "OLD.VUK");
  struct Case {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"regen -y -n OLD OLD2", 2, "give --yes or --no, not both"},
      {"regen --to NEW OLD OLD2", 2, "--to belongs to the run of one textbase"},
      {"regen --report r.jsonl OLD OLD2", 2, "--report belongs to the run of one textbase"},
      {"check --index-dir . OLD OLD2", 2, "--index-dir names the index files of one textbase"},
      {"dump OLD OLD2", 2, "give --summary to dump more than one textbase or a directory"},
      {"dump --summary --raw OLD", 2, "takes no --raw"},
      {"check -j 0 OLD OLD2", 2, "--jobs"},
      // Neither --yes nor --no: the conversion question is answered no.
      {"regen OLD OLD2", 3, "stopped: the answer was no to \"The input file must be converted"},
      {"regen -n OLD OLD2", 3, "stopped: the answer was no to \"The input file must be converted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = vuk_in(d.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.says)) << r.out << r.err;
    EXPECT_EQ(read_file(d / "OLD.VUK"), old);
  }
  Result yes = vuk_in(d.path(), "regen -y --json OLD OLD2");
  EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
  for (const std::string& l : lines(yes.out)) {
    json j = json::parse(l);
    if (!j.contains("totals")) {
      EXPECT_EQ(j["outcome"], "completed") << l;
    }
  }
}

}  // namespace
}  // namespace vuk::test
