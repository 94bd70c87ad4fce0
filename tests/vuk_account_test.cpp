// The account vuk prints after a run, line by line, from reports written for
// the case (vuk report); and what a user of vuk notices through the
// binaries: no textbase written over without --replace, the partial set of
// a stopped run removed, the rescue from the lost-and-found, the dry run
// that names the user's own paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/format.h"
#include "messages/messages.h"
#include "support/fixtures.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// VUK_BINARY_DIR is a macro the build supplies; the tests append /vuk or /vukregen to it, so they
// run the built binaries and not ones found on the PATH.
const std::string kBin = VUK_BINARY_DIR;

// The environment goes in front of the command, so the shell sets it for this run alone:
// "TMPDIR=/x" gives "TMPDIR=/x BIN/vuk append ...". The arguments pass through the shell as well,
// so quoting is left to the caller.
Result vuk(const std::string& args, const std::string& env = "") { return run_shell(env + " " + kBin + "/vuk " + args); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// dump() without an indent keeps each object on one line, which makes the file JSON Lines in the
// order of the vector. The stream closes on return, so the report is complete before vuk opens it.
void write_report(const fs::path& p, const std::vector<json>& lines) {
  std::ofstream out(p);
  for (const json& l : lines) out << l.dump() << "\n";
}

// regenerate follows from the mode: "r" gives true, and the "a" of the append case gives false.
// The mode is wrapped in a std::string because == on two char pointers would compare addresses.
json run_line(const char* mode = "r") {
  return {{"event", "run"}, {"format", 1}, {"cwd", "/"}, {"mode", mode}, {"regenerate", std::string(mode) == "r"},
          {"param_bytes", 370}, {"target", {{"text_dir", "/tb"}, {"index_dir", "/tb"}, {"base", "LAW"}}}};
}
// An end line as the writer makes it: the problem named beside its message.
json end_line(const char* outcome, const char* message = "") {
  json j = {{"event", "end"}, {"outcome", outcome}, {"message", message}, {"signal", false}};
  // The field is added only when the message table has a row for this exact text; with any other
  // message the line goes without it.
  if (const ProblemRow* row = find_problem(message)) j["problem"] = row->name;
  return j;
}
// Describes a text as the run met it in its input. at is its offset there, and a written_line with
// the same at tells what became of it.
json text_line(int64_t at, unsigned length, unsigned id, const char* fate, bool left_out, json extra = json::object()) {
  json j = {{"event", "text"}, {"at", at}, {"length", length}, {"old_id", id}, {"kind", "current"}, {"fate", fate},
            {"left_out", left_out}};
  // Applied last, so a key in extra replaces the default of the same name: {"kind", "previous"}
  // overrides "current", while a new key such as "damage" is added.
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}
// new_id against the old_id of the text_line at the same offset decides whether a text counts as
// renumbered. out_at merely repeats at and out_length is a fixed 10, so a case that depends on the
// output position must pass its own through extra.
json written_line(int64_t at, const char* half, unsigned new_id, json extra = json::object()) {
  json j = {{"event", "written"}, {"at", at}, {"half", half}, {"new_id", new_id}, {"out_at", at}, {"out_length", 10}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// A completed regeneration of /tb/LAW.VUK: texts written (a tool, a
// previous version, repaired ones), one text pruned by a cut-off, one left
// out for its damage into the lost-and-found, a stretch outside any text,
// and a tempsaved text kept in the lost-and-found.
std::vector<json> completed_run() {
  // The numbers here depend on each other. The lost lines point back by from_at: 477 is text 4,
  // 560 the outside stretch, 18 the tempsaved text 9. Their lengths, 60 + 23 + 30, make the 113
  // bytes of the lost_found line, which counts 2 texts and 1 stretch. Text 5 has no lost line, so
  // the account has to place it in the backup. Change one line and its partners, as well as the
  // expected account, must follow.
  return {
      run_line(),
      {{"event", "scan"}, {"path", "/tb/LAW.VUK"}, {"kind", "text"}},
      text_line(291, 40, 1, "new", false,
                {{"damaged", true}, {"damage", json::array({{{"kind", "bracket_close"}, {"at", 300}}})}}),
      // An older copy of id 1, kept as its previous version.
      text_line(335, 40, 1, "became_previous", false),
      text_line(379, 40, 2, "new", false, {{"tool", true}}),
      text_line(423, 50, 3, "purged_cutoff", false),
      text_line(477, 60, 4, "damaged_repair_off", true,
                {{"damage", json::array({{{"kind", "ended_by_head"}, {"at", 530}}})}}),
      text_line(600, 40, 5, "previous_cutoff", true),
      {{"event", "scan"}, {"path", "/tb/LAW._02"}, {"kind", "_"}},
      text_line(18, 30, 9, "tempsaved", false, {{"tempsaved", true}}),
      {{"event", "damage"}, {"path", "/tb/LAW.VUK"}, {"at", 560}, {"kind", "stray_closer"}},
      {{"event", "outside"}, {"path", "/tb/LAW.VUK"}, {"at", 560}, {"length", 23}},
      written_line(291, "current", 1,
                   {{"damaged", true}, {"repairs", {{"bytes_replaced", 1}, {"markers_added", 1}}}, {"links", 1}}),
      written_line(335, "previous", 1, {{"damaged", true}}),
      written_line(379, "current", 7),
      {{"event", "not_restored"}, {"path", "/tb/LAW._02"}, {"old_id", 9}, {"reason", "newer_seen"}, {"left_out", false}},
      {{"event", "lost"}, {"file", "/tb/LAW.LOF"}, {"at", 291}, {"length", 60}, {"from", "/tb/LAW.VUK"}, {"from_at", 477},
       {"why", "damaged_repair_off"}, {"old_id", 4}, {"fnv1a64", "0000000000000000"}},
      {{"event", "lost"}, {"file", "/tb/LAW.LOF"}, {"at", 355}, {"length", 23}, {"from", "/tb/LAW.VUK"}, {"from_at", 560},
       {"why", "outside"}, {"old_id", 0}, {"fnv1a64", "0000000000000000"}},
      {{"event", "lost"}, {"file", "/tb/LAW.LOF"}, {"at", 382}, {"length", 30}, {"from", "/tb/LAW._02"}, {"from_at", 18},
       {"why", "newer_seen"}, {"old_id", 9}, {"fnv1a64", "0000000000000000"}},
      {{"event", "lost_found"}, {"file", "/tb/LAW.LOF"}, {"texts", 2}, {"stretches", 1}, {"bytes", 113}},
      {{"event", "backup"}, {"from", "/tb/LAW.VUK"}, {"to", "/tb/LAW.BAK"}, {"done", true}},
      end_line("completed"),
  };
}

// One report and what vuk report must make of it. Both lists are searched as plain substrings of
// standard output, so an entry with \n inside also fixes which lines follow each other.
struct AccountCase {
  const char* name;
  std::vector<json> report;
  const char* options;
  std::vector<std::string> shows;     // lines, or parts of lines, the account holds
  std::vector<std::string> not_shown;  // what it never says
};

// Each line of the account the issue names, from a report written for it.
TEST(VukAccount, EveryLineSaysWhatTheReportHolds) {
  // A report with more ids than fit on a line. Offsets run in steps of 100 and ids are 2 * i + 1,
  // so the last text, i = 299, lies at 30191 with id 599; that 599 tells a full list from a cut
  // one.
  std::vector<json> many = {run_line()};
  for (unsigned i = 0; i < 300; ++i) {
    many.push_back(text_line(291 + 100 * i, 50, 2 * i + 1, "new", false, {{"damaged", true}}));
    // The offset matches the text_line just added, which pairs the two. The new id equals the old
    // one, so none of these texts is renumbered.
    many.push_back(written_line(291 + 100 * i, "current", 2 * i + 1, {{"damaged", true}}));
  }
  many.push_back(end_line("completed"));

  // The same run as a dry run, made from the completed one so that both cases rest on the same
  // texts and offsets.
  std::vector<json> dry = completed_run();
  // end() - 1 is the end line, so the vuk event lands just before it and the report still closes
  // with its outcome.
  dry.insert(dry.end() - 1, json{{"event", "vuk"}, {"answers", ""}, {"dry_run", true}});
  // A dry run replaces no file and so makes no backup. With the event gone the account must not
  // mention LAW.BAK, and it gives text 4 at its input offset 477 instead of offset 291 in the
  // lost-and-found.
  dry.erase(std::remove_if(dry.begin(), dry.end(), [](const json& l) { return l["event"] == "backup"; }), dry.end());

  // Shared by the report and the expected quotation, because the account has to repeat the
  // question word for word, double space included.
  const std::string stopped_question = "Not enough room on disk.  Delete the backup [Y/N]?";
  json out_of_room_run = run_line();
  // The input is the same textbase as the target, which makes this a regeneration in place; the
  // backup deleted at the question is then the textbase's own.
  out_of_room_run["input"] = {{"text_dir", "/tb"}, {"index_dir", "/tb"}, {"base", "LAW"}};
  // The first case traced: offsets 291 and 379 are current versions and 335 a previous one, hence
  // 3 versions written. Id 2 became 7, hence 1 of the 2 renumbered. Texts 4 and 5 carry left_out,
  // text 3 does not, hence 2 left out. Entries such as "1 versions" guard the singular forms. In
  // the merge cases a current or purged copy that ends as a previous version counts as merged, but
  // one that was of kind previous from the start does not.
  const AccountCase cases[] = {
      {"counts, places and the lost-and-found",
       completed_run(),
       "",
       {"Texts written: 1, plus 1 tool; 1 of the 2 renumbered.\n",
        "Versions written: 3: the current version of each text and tool, and 1 previous version.\n",
        "Repaired: 1 text and 1 previous version (new ids 1).\n",
        "Copies merged: 1 kept as a previous version, 0 older copies set aside.\n",
        "Outside every text: 1 stretch, 23 bytes, kept in /tb/LAW.LOF.\n",
        "Left out: 2 (each where it lies now, at the offset given):\n"
        "  /tb/LAW.LOF offset 291, 60 bytes, id 4: damaged, and repair was off\n"
        "  /tb/LAW.BAK offset 600, 40 bytes, id 5: a previous version on or before the alternate cut-off date\n",
        "(/tb/LAW.BAK holds the texts named in it only until the next regeneration replaces it",
        "Lost-and-found: 2 texts and 1 stretch of bytes outside any text (113 bytes) added to /tb/LAW.LOF; vuk rescue "
        "--lost /tb/LAW OUT takes them out.\n",
        "  /tb/LAW._02, id 9: not written back, a version as new or newer was met first; its text kept in /tb/LAW.LOF "
        "offset 382\n"},
       {"LAW.VUK offset 477", "1 versions", "1 markers"}},
      {"verbose: damage in vuk check's words, singular and plural",
       completed_run(),
       "--verbose",
       {"1 byte replaced, 1 marker added, 1 link renumbered; damage: bracket closer without opener at 300\n",
        "left out: damaged, and repair was off; now in /tb/LAW.LOF offset 291; damage: no terminator before the next "
        "text at 530\n",
        "/tb/LAW.VUK offset 560: a stray 0xFF outside any text\n",
        "/tb/LAW.VUK offset 560, 23 bytes outside every text; now in /tb/LAW.LOF offset 355\n"},
       {"bracket_close", "ended_by_head", "stray_closer", "1 bytes", "1 markers", "1 links"}},
      {"a long id list is cut to one line", many, "", {" and ", " more (--verbose)).\n", "Repaired: 300 texts (new ids 1, 3, 5, "},
       {"599"}},
      {"and shown whole with --verbose", many, "--verbose", {"Repaired: 300 texts (new ids 1, 3, 5, ", ", 597, 599).\n"},
       {"more (--verbose)"}},
      {"a stopped run says first that nothing changed, and what it left",
       {run_line(),
        {{"event", "summary_line"}, {"line", "13 texts, plus 2 tools (guidelines, filters, etc.)"}},
        {{"event", "question"}, {"message", stopped_question}, {"answer", "no"}},
        text_line(291, 40, 1, "new", false),
        written_line(291, "current", 1),
        end_line("declined"),
        {{"event", "vuk"},
         {"answers", "no"},
         {"dry_run", false},
         {"partial",
          {{"name", "/tb/LAW$"},
           {"files", json::array({{{"path", "/tb/LAW$.VUK"}, {"bytes", 331}}, {{"path", "/tb/LAW$.TPT"}, {"bytes", 50}}})},
           {"bytes", 381},
           {"removed", true},
           {"not_removed", ""}}}}},
       "",
       {"Nothing of the textbase changed: the run ended before it replaced any file.\n"
        "It left a partial new set under the temporary name /tb/LAW$: 2 files, 381 bytes (LAW$.VUK, LAW$.TPT); vuk "
        "removed it.\n13 texts",
        "Question: \"" + stopped_question + "\"  Answer: no (given by vuk, --no).\n",
        "The run ended early: the answer no to a question (exit status 3).\n"},
       {"Texts written", "Versions written"}},
      {"a run out of room after the backup was deleted for it says the backup is gone",
       {out_of_room_run,
        {{"event", "question"}, {"message", problem_row(Problem::kDeleteBackup).text}, {"answer", "yes"}},
        end_line("fatal", "Not enough room on disk for this operation.")},
       "",
       {"Nothing of the textbase changed but its backup /tb/LAW.BAK, deleted to make room at the question below: the "
        "run ended before it replaced any other file.\n",
        "Answer: yes.\n"},
       {"Nothing of the textbase changed: "}},
      {"a previous version that stays one is no copy merged",
       {run_line(), text_line(291, 40, 1, "new", false), text_line(335, 40, 1, "became_previous", false, {{"kind", "previous"}}),
        written_line(291, "current", 1), written_line(335, "previous", 1), end_line("completed")},
       "",
       {"Versions written: 2: the current version of each text, and 1 previous version.\n"},
       {"Copies merged"}},
      {"a purged copy kept as the previous version of a newer one is a copy merged",
       {run_line(), text_line(291, 40, 1, "new", false, {{"kind", "purged"}}),
        text_line(335, 40, 1, "became_current", false, {{"kind", "purged"}}),
        {{"event", "demoted"}, {"at", 291}, {"slot", 0}}, written_line(335, "current", 1, {{"restored", true}}),
        written_line(291, "previous", 1, {{"restored", true}}), end_line("completed")},
       "",
       {"Copies merged: 1 kept as a previous version, 0 older copies set aside.\n"},
       {}},
      {"a refused append says that nothing changed",
       {run_line("a"), end_line("fatal", "Regenerate this textbase before using it.")},
       "",
       {"Nothing of the target textbase changed: an append that ends early takes out again what it added.\n"},
       {"Texts written"}},
      {"a signal at a question is no answer",
       {run_line(), {{"event", "question"}, {"message", stopped_question}, {"answer", "signal"}}, end_line("escaped")},
       "",
       {"Answer: none: a stop signal ended the run at the question.\n"},
       {"Answer: no."}},
      {"a dry run names the input, not a lost-and-found that went with its copy",
       dry,
       "",
       {"  /tb/LAW.VUK offset 477, 60 bytes, id 4: damaged, and repair was off\n",
        "Lost-and-found: the run would add 2 texts and 1 stretch of bytes outside any text (113 bytes) to /tb/LAW.LOF.\n"},
       {"LAW.LOF offset", "LAW.BAK"}},
  };
  for (const AccountCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the fixed name r.jsonl cannot pick up the report of the
    // case before.
    TempDir d;
    write_report(d / "r.jsonl", c.report);
    Result r = vuk("report " + (d / "r.jsonl").string() + " " + c.options);
    // The whole output goes into the failure message, since a missing substring alone would not
    // show what was printed instead.
    for (const std::string& s : c.shows) EXPECT_TRUE(contains(r.out, s)) << "want: " << s << "\n" << r.out;
    for (const std::string& s : c.not_shown) EXPECT_FALSE(contains(r.out, s)) << "never: " << s << "\n" << r.out;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (contains(l, "more (--verbose)")) {
        // Only a shortened id list carries this marker, so the limit applies to cut lines and
        // leaves the long lines of the other cases alone.
        EXPECT_LE(l.size(), 110u) << l;
      }
  }
}

// ---- no textbase written over without --replace ----------------------------------

TEST(VukReplace, SampleSynthAndBuildRefuseAnExistingTextbaseWithoutReplace) {
  TempDir d;
  const std::string tb = (d / "LAW").string();
  // The sample is the textbase to protect. It comes with the 3 tempsaved files that the refusal
  // below has to count.
  ASSERT_EQ(vuk("sample " + tb).status, 0);
  {
    // The inner block closes the stream, so the JSON is on disk before vuk build reads it.
    std::ofstream src(d / "one.json");
    src << R"({"texts": [{"id": 1, "body": "one text"}]})";
  }
  // Taken after one.json is written, so that the comparison after each refused command covers the
  // source as well as the textbase.
  const Snapshot before = snapshot(d.path());
  for (const std::string& command :
       {"sample " + tb, "synth " + tb + " --texts 5", "build " + (d / "one.json").string() + " " + tb}) {
    SCOPED_TRACE(command);
    Result r = vuk(command);
    // Status 4 stands for a refusal, apart from the 3 of a run that ended early.
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(r.err, "refused: the textbase " + tb + " exists (")) << r.err;
    EXPECT_TRUE(contains(r.err, "3 tempsaved files among its files; give --replace")) << r.err;
    // Compares the whole directory, so a stray new file fails the test just as a changed one does.
    EXPECT_EQ(snapshot(d.path()), before);
  }
  // --replace replaces the whole textbase: no tempsaved file of the sample stays.
  ASSERT_EQ(vuk("regen " + tb + " --yes").status, 0);
  // With its source gone the build has to fail even though --replace permits the overwrite.
  fs::remove(d / "one.json");
  Result r = vuk("build " + (d / "one.json").string() + " " + tb + " --replace");
  ASSERT_NE(r.status, 0);  // the source went: nothing is written
  {
    std::ofstream src(d / "one.json");
    src << R"({"texts": [{"id": 1, "body": "one text"}]})";
  }
  r = vuk("build " + (d / "one.json").string() + " " + tb + " --replace");
  ASSERT_EQ(r.status, 0) << r.err;
  // These files went with the replaced textbase. One that stayed would lie beside a new text file
  // it does not belong to.
  for (const char* gone : {"LAW._01", "LAW._02", "LAW.TIX", "LAW.TPT"}) EXPECT_FALSE(fs::exists(d / gone)) << gone;
  EXPECT_TRUE(fs::exists(d / "LAW.BAK"));
  // The build left no LAW.TIX or LAW.TPT, so a regeneration runs before vuk check is asked for
  // status 0.
  ASSERT_EQ(vuk("regen " + tb + " --yes").status, 0);
  EXPECT_EQ(vuk("check " + tb).status, 0);
}

// A regeneration --to a textbase it replaces keeps none of that textbase's
// tempsaved files beside the new set.
TEST(VukReplace, RegenToReplaceLeavesNoTempsavedFileOfTheReplacedTextbase) {
  // Source and destination lie in separate directories, so files left in b can only be those of
  // DEST.
  TempDir a, b;
  ASSERT_EQ(vuk("sample " + (a / "LAW").string()).status, 0);
  ASSERT_EQ(vuk("sample " + (b / "DEST").string()).status, 0);
  // Proves that there is a tempsaved file to remove; without it the check after the run would pass
  // for nothing.
  ASSERT_TRUE(fs::exists(b / "DEST.$01"));
  Result r = vuk("regen " + (a / "LAW").string() + " --to " + (b / "DEST").string() + " --replace --yes");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(b / "DEST.$01"));
  Result c = vuk("check " + (b / "DEST").string());
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

// ---- a stopped run ----------------------------------------------------------------

// SIGINT during Pass 3 of a regeneration: nothing of the textbase changed,
// and vuk removed the partial new set it names.
TEST(VukStopped, APartialNewSetIsNamedAndRemoved) {
  TempDir d;
  // About 12000 * 2000 bytes, 24 MB, keep Pass 3 busy long enough for the signal to reach it. The
  // fixed seed makes the textbase the same in every run.
  ASSERT_EQ(vuk("synth " + (d / "LAW").string() + " --texts 12000 --avg-bytes 2000 --seed 5").status, 0);
  const Snapshot before = snapshot(d.path());
  // The arguments are given as a list, one string each. The last parameter is the progress text
  // that has to appear before the signal is sent.
  const Interrupted run = run_interrupted_at({kBin + "/vuk", "regen", (d / "LAW").string()}, "Pass 3 - writing");
  const std::string& seen = run.out;
  // Had the run finished before the signal, the checks below would say nothing about a stopped
  // run, so the test ends here.
  ASSERT_TRUE(run.sent) << seen;
  EXPECT_EQ(run.status, 3) << seen;
  const size_t account = seen.find("Nothing of the textbase changed");
  ASSERT_NE(account, std::string::npos) << seen;
  // Searched from the start of the account on, so that progress output printed earlier cannot
  // satisfy it.
  EXPECT_TRUE(contains(seen.substr(account), "It left a partial new set under the temporary name " +
                                                 (d / "LAW$").string() + ": "))
      << seen;
  EXPECT_TRUE(contains(seen, "; vuk removed it.\n")) << seen;
  EXPECT_FALSE(contains(seen, "Texts written")) << seen;
  // Shows two things at once: the old files are unchanged, and no LAW$ file remains beside them.
  EXPECT_EQ(snapshot(d.path()), before);
}

// ---- the rescue -------------------------------------------------------------------

// vuk rescue checks where it is to write before it names a text, and says
// the system's cause.
TEST(VukRescue, TheOutputPlaceIsCheckedFirst) {
  TempDir d;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  // --drop-damaged makes the run leave texts out, and the report records them; that report is what
  // vuk rescue reads here.
  ASSERT_EQ(vuk("regen " + (d / "LAW").string() + " --drop-damaged --yes --report " + (d / "r.jsonl").string()).status,
            0);
  // The directory "missing" is not created, so opening the output fails in the system and not in a
  // check of vuk's own.
  Result r = vuk("rescue " + (d / "r.jsonl").string() + " " + (d / "missing" / "OUT").string());
  EXPECT_EQ(r.status, 1);
  // Empty standard output is the proof of order: no text was named before the output place was
  // found unusable.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vuk rescue: cannot write " + (d / "missing" / "OUT.VUK").string() + ": No such file or directory\n");
  fs::create_directory(d / "x");
  // A single byte, easy to compare, stands in the place of the output; the last line of the test
  // makes sure it was not overwritten.
  write_file(d / "x" / "OUT.VUK", {1});
  r = vuk("rescue " + (d / "r.jsonl").string() + " " + (d / "x" / "OUT").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "exists; name a new text file")) << r.err;
  EXPECT_EQ(read_file(d / "x" / "OUT.VUK"), std::vector<uint8_t>{1});
}

// A lost-and-found is a text file: vuk rescue --lost takes all its texts,
// or those of the ids given, unchanged, and vuk append brings them back.
TEST(VukRescue, TheLostAndFoundGivesItsTextsBackByIdOrAll) {
  TempDir d;
  {
    std::ofstream src(d / "lost.json");
    // Text 7 closes a bracket it did not open, so the rescue has a damaged text to carry over
    // unrepaired.
    src << R"({"name": "LAW", "texts": [
      {"id": 4, "body": "Text four, left out once."},
      {"id": 7, "body": ["A bracket closed ", {"close": true}, " and never opened."]},
      {"id": 9, "body": "Text nine."}]})";
  }
  // The source of the lost-and-found is built under the same base name LAW, and therefore needs a
  // directory apart from the sample.
  fs::create_directory(d / "L");
  ASSERT_EQ(vuk("build " + (d / "lost.json").string() + " " + (d / "L" / "LAW").string()).status, 0);
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  ASSERT_EQ(vuk("regen " + (d / "LAW").string() + " --yes").status, 0);
  // The regeneration may have left a lost-and-found of its own, and copy_file throws when its
  // target exists. Removing a file that is not there is no error.
  fs::remove(d / "LAW.LOF");
  fs::copy_file(d / "L" / "LAW.VUK", d / "LAW.LOF");
  const std::vector<uint8_t> lof = read_file(d / "LAW.LOF");

  Result some = vuk("rescue --lost " + (d / "LAW").string() + " " + (d / "SOME").string() + " --id 7 --id 9");
  ASSERT_EQ(some.status, 0) << some.err;
  EXPECT_TRUE(contains(some.out, (d / "LAW.LOF").string() + " offset ")) << some.out;
  EXPECT_TRUE(contains(some.out, "2 texts written to " + (d / "SOME.VUK").string())) << some.out;
  // The newline ties the match to an id at the end of a line, so an id that merely begins with 4
  // would not count.
  EXPECT_FALSE(contains(some.out, "id 4\n")) << some.out;

  // No text in the lost-and-found has id 5. A selection that finds nothing must fail and leave no
  // empty output file behind.
  Result none = vuk("rescue --lost " + (d / "LAW").string() + " " + (d / "NONE").string() + " --id 5");
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_FALSE(fs::exists(d / "NONE.VUK"));

  Result all = vuk("rescue --lost " + (d / "LAW").string() + " " + (d / "ALL").string());
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(contains(all.out, "3 texts written")) << all.out;
  // Byte for byte what the lost-and-found holds, and it stays as it was.
  EXPECT_EQ(read_file(d / "ALL.VUK"), lof);
  EXPECT_EQ(read_file(d / "LAW.LOF"), lof);

  // Appends the selection of ids 7 and 9, not the full rescue, so the dump must show those two
  // bodies and lack text four.
  Result appended = vuk("append " + (d / "SOME").string() + " " + (d / "LAW").string() + " --yes");
  ASSERT_EQ(appended.status, 0) << appended.out << appended.err;
  const std::string dump = vuk("dump " + (d / "LAW").string()).out;
  EXPECT_TRUE(contains(dump, "Text nine.")) << dump;
  EXPECT_TRUE(contains(dump, "never opened.")) << dump;
  EXPECT_FALSE(contains(dump, "Text four")) << dump;

  // L holds a textbase LAW but no NEW, so there is no NEW.LOF to open.
  Result no_lof = vuk("rescue --lost " + (d / "L" / "NEW").string() + " " + (d / "X").string());
  EXPECT_EQ(no_lof.status, 1);
  EXPECT_TRUE(contains(no_lof.err, "there is no lost-and-found")) << no_lof.err;
}

// ---- the dry run ------------------------------------------------------------------

// An append's dry run with the input beside its target; neither the
// messages nor the account name the scratch directory.
TEST(VukDryRun, AnAppendBesideItsTargetNamesOnlyTheUsersPaths) {
  // scratch becomes TMPDIR for the runs below. That gives the working copy a known parent path,
  // which can be searched for in the output and inspected afterwards.
  TempDir d, scratch;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  ASSERT_EQ(vuk("regen " + (d / "LAW").string() + " --yes").status, 0);
  ASSERT_EQ(vuk("sample " + (d / "NEW").string()).status, 0);
  const Snapshot before = snapshot(d.path());
  // --verbose matters here: it prints a line with path and offset for the texts, where a path of
  // the copy would be most likely to show.
  Result r = vuk("append " + (d / "NEW").string() + " " + (d / "LAW").string() + " --dry-run --yes --verbose",
                 "TMPDIR=" + scratch.str());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Texts written: ")) << r.out;
  EXPECT_TRUE(contains(r.out, (d / "NEW.VUK").string() + " offset ")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, scratch.str())) << r.out << r.err;
  // Searched for separately, because a message could carry this name without the scratch path in
  // front of it.
  EXPECT_FALSE(contains(r.out + r.err, "vukdry")) << r.out << r.err;
  EXPECT_EQ(snapshot(d.path()), before);
  // The dry run has to clear away its working copy as well as leave the user's files unchanged.
  EXPECT_TRUE(fs::is_empty(scratch.path()));

  // A refusal of vuk's own in a dry run names the textbase, not its copy.
  TempDir e;
  ASSERT_EQ(vuk("sample " + (e / "DEST").string()).status, 0);
  // --replace is left out on purpose: a dry run must give the refusal the real run would give,
  // with the same status 4.
  r = vuk("regen " + (d / "LAW").string() + " --to " + (e / "DEST").string() + " --dry-run",
          "TMPDIR=" + scratch.str());
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(contains(r.err, "the textbase " + (e / "DEST").string() + " exists")) << r.err;
  EXPECT_FALSE(contains(r.err, "vukdry")) << r.err;
}

// ---- vukregen -h -------------------------------------------------------------------

TEST(VukregenHelp, DashHPrintsTheUsage) {
  TempDir d;
  // A directory really named -h exists, so a program that took the argument for its DIRECTORY
  // would find one; the help has to win.
  fs::create_directory(d / "-h");
  Result r = run_shell("cd " + d.str() + " && " + kBin + "/vukregen -h");
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the very start, so nothing may be printed before the
  // usage line.
  EXPECT_EQ(r.out.rfind("usage: vukregen DIRECTORY\n", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "-h, --help")) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vuk::test
