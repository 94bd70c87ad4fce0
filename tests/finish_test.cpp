/*
 * Checks how a finished regeneration swaps the new file set for the old one. Most tests lay out
 * small files in a temporary directory, each a header with a textbase name and a copy stamp
 * followed by a telling body, then run finish_regeneration through the Finish fixture. They
 * compare the names left in the directory with an exact set, and bodies or stamps to see which
 * file now bears a name. Files have to be on disk before Finish is built, because its constructor
 * reads the input text file. The last test drives a whole run instead and checks the same things
 * on its real output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "console/memory_platform.h"
#include "context/state.h"
#include "files/file_set.h"
#include "format/format.h"
#include "run/finish.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/whole_run.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The stamp tells files of one textbase name apart: the old one marks the input's files, the new
// one those this run wrote, and the abandoned one a leftover that belongs to neither.
constexpr uint32_t kOldStamp = 0x01020304;
constexpr uint32_t kNewStamp = 0x11223344;
constexpr uint32_t kAbandonedStamp = 0x21222324;

// A file of a textbase: its header, then a body that tells the files apart.
void put(const fs::path& p, const std::string& textbase, uint32_t stamp, const std::string& body,
         uint16_t type = kIndexFileType) {
  std::vector<uint8_t> bytes = test::header_bytes(type, textbase, stamp);
  bytes.insert(bytes.end(), body.begin(), body.end());
  test::write_file(p, bytes);
}

// A file too short for a header gives a text that no test uses as a body, so the comparison fails
// readably instead of reading past the end.
std::string body_of(const fs::path& p) {
  std::vector<uint8_t> bytes = test::read_file(p);
  if (bytes.size() < kFileHeaderSize) return "<no header>";
  return std::string(bytes.begin() + kFileHeaderSize, bytes.end());
}

// A file too short for a header gives 0, which is none of the stamps used here.
uint32_t stamp_of(const fs::path& p) {
  std::vector<uint8_t> bytes = test::read_file(p);
  return bytes.size() < kFileHeaderSize ? 0 : decode_file_header(bytes.data()).copy_stamp;
}

// A sorted set makes the order of the directory listing irrelevant, and comparing it whole catches
// leftover files as well as missing ones.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A run that has written its new file set and now finishes: the paths and
// headers as the entry and Pass 1 leave them.
struct Finish {
  // platform has to stay ahead of r, since members are built in the order of declaration and r is
  // built from it.
  MemoryPlatform platform;
  RunState r{platform};
  TempsavedPlan tempsaved;  // what Pass 1 listed
  FileHeader input_header;  // what Pass 1 read of the input text file

  // The configuration comes first because the template and the input path are derived from it. The
  // template then gets kNewStamp, the stamp the tests put into the "$" files, so that the finish
  // knows them as this run's own. A missing or short input leaves input_header at its defaults.
  explicit Finish(RunConfig config) {
    r.configure(std::move(config));
    r.header_template = header_template_of(r.config());
    r.header_template.copy_stamp = kNewStamp;
    std::vector<uint8_t> input = test::read_file(host_path(r.config().input_text_path));
    if (input.size() >= kFileHeaderSize) input_header = decode_file_header(input.data());
  }

  void run() {
    try {
      finish_regeneration(r, tempsaved, input_header);
    } catch (const RunEnded&) {
      // An ended run is recorded as a failure with its message, and the test goes on, so the
      // directory checks still show how far the finish came.
      ADD_FAILURE() << "the finish ended the run: " << r.end_message;
    }
    // The finish is expected to do its work without showing a message.
    EXPECT_TRUE(r.shown.empty());
  }
};

const char* const kIndexExtensions[] = {"TIX", "TPT", "KEY", "TKY"};

// One directory holds both file sets, so this test covers each reason for removing, renaming or
// keeping a file side by side.
TEST(Finish, LawTextbaseInOneDirectory) {
  TempDir dir;
  const fs::path d = dir.path();
  // The input textbase.
  put(d / "LAW.VUK", "LAW", kOldStamp, "old text file", kTextFileType);
  for (const char* ext : kIndexExtensions) put(d / (std::string("LAW.") + ext), "LAW", kOldStamp, "old");
  put(d / "LAW.FTX", "LAW", kOldStamp, "old", kTextFileType);
  put(d / "LAW.LOP", "LAW", kOldStamp, "old", kTextFileType);
  // Both forms of old tempsaved name go. Number 01 comes back as the new file of that name, while
  // $02 has no successor and disappears, as LAW.LOP does.
  put(d / "LAW._01", "LAW", kOldStamp, "old tempsaved");
  put(d / "LAW.$02", "LAW", kOldStamp, "old tempsaved");
  // The older backup has to make way, since the input text file takes its name.
  put(d / "LAW.BAK", "LAW", 0x99, "older backup", kTextFileType);
  // The VU% extension shields a file on both sides: this one stays despite its old stamp, and
  // LAW$.VU% below keeps its "$" name despite the new one.
  put(d / "LAW.VU%", "LAW", kOldStamp, "protected");
  // The name fits but the header names another textbase, so the file stays.
  put(d / "LAW.XYZ", "OTHER", kOldStamp, "another textbase");
  put(d / "LAW", "LAW", kOldStamp, "no dot");
  // The new file set of this run, and files left by an abandoned run.
  put(d / "LAW$.VUK", "LAW", kNewStamp, "new text file", kTextFileType);
  for (const char* ext : kIndexExtensions) put(d / (std::string("LAW$.") + ext), "LAW", kNewStamp, "new");
  put(d / "LAW$.FTX", "LAW", kNewStamp, "new", kTextFileType);
  put(d / "LAW$._01", "LAW", kNewStamp, "new tempsaved");
  put(d / "LAW$.VU%", "LAW", kNewStamp, "new protected");
  // The header names the right textbase but has a stamp that is not this run's, so the file is
  // neither renamed nor removed.
  put(d / "LAW$.ABN", "LAW", kAbandonedStamp, "abandoned");
  put(d / "LAW$", "LAW", kNewStamp, "new no dot");

  Finish f(test::make_config(d.string(), "LAW"));
  f.run();

  // The names without a dot are treated differently: the old LAW is removed, while the new LAW$
  // stays under its "$" name.
  EXPECT_EQ(names_in(d), (std::set<std::string>{"LAW.BAK", "LAW.VUK", "LAW.TIX", "LAW.TPT", "LAW.KEY", "LAW.TKY",
                                                "LAW.FTX", "LAW._01", "LAW.VU%", "LAW.XYZ", "LAW$.VU%", "LAW$.ABN",
                                                "LAW$"}));
  EXPECT_EQ(body_of(d / "LAW.BAK"), "old text file");
  EXPECT_EQ(body_of(d / "LAW.VUK"), "new text file");
  for (const char* ext : kIndexExtensions) EXPECT_EQ(stamp_of(d / (std::string("LAW.") + ext)), kNewStamp) << ext;
  EXPECT_EQ(body_of(d / "LAW._01"), "new tempsaved");
  EXPECT_EQ(body_of(d / "LAW.VU%"), "protected");
  EXPECT_EQ(body_of(d / "LAW$.VU%"), "new protected");
  EXPECT_EQ(body_of(d / "LAW.XYZ"), "another textbase");
  EXPECT_EQ(body_of(d / "LAW$.ABN"), "abandoned");
}

// A tempsaved file that was read and not left behind is removed because it is on the list, even
// where its header would have spared it. The other two show that being unread or being left each
// keeps a file.
TEST(Finish, ScannedTempsavedFilesGoWhateverTheirHeader) {
  TempDir dir;
  const fs::path d = dir.path();
  put(d / "LAW.VUK", "LAW", kOldStamp, "old", kTextFileType);
  put(d / "LAW._05", "OTHER", 0x55, "taken in after a yes");
  test::write_file(d / "LAW.$06", test::header_bytes(kIndexFileType, "LAW", kOldStamp, 0x00));  // marker differs
  put(d / "LAW._07", "OTHER", 0x55, "never scanned");
  put(d / "LAW._08", "OTHER", 0x55, "scanned, not read by the restore");
  put(d / "LAW$.VUK", "LAW", kNewStamp, "new", kTextFileType);

  Finish f(test::make_config(d.string(), "LAW"));
  struct Listed {
    const char* name;
    bool read, left;
  };
  for (const Listed l : {Listed{"LAW._05", true, false}, Listed{"LAW.$06", true, false}, Listed{"LAW._07", false, false},
                         Listed{"LAW._08", true, true}}) {
    TempsavedFile file;
    file.read = l.read;
    // An unread entry has no host path, so LAW._07 is in the list but names no file to remove.
    if (l.read) file.host = (d / l.name).string();
    file.left = l.left;
    f.tempsaved.files.push_back(file);
  }
  f.run();

  // LAW._05 and LAW.$06 are gone; LAW._07 and LAW._08 stay, as their headers name another textbase
  // and the list does not claim them.
  EXPECT_EQ(names_in(d), (std::set<std::string>{"LAW.BAK", "LAW.VUK", "LAW._07", "LAW._08"}));
}

// The backup keeps the source name and the new files take the target name. LAW.TIX is removed as
// part of the old set although no new file replaces it, and the CASE.TIX already there gives way
// to the new one.
TEST(Finish, TargetBaseNameDiffersFromSource) {
  TempDir dir;
  const fs::path d = dir.path();
  put(d / "LAW.VUK", "LAW", kOldStamp, "old", kTextFileType);
  put(d / "LAW.TIX", "LAW", kOldStamp, "old");
  put(d / "CASE.TIX", "CASE", 0x77, "replaced");
  put(d / "CASE$.VUK", "CASE", kNewStamp, "new", kTextFileType);
  put(d / "CASE$.TIX", "CASE", kNewStamp, "new");

  Finish f(test::make_config(d.string(), "LAW", 'r',
                             [](ParamBlock& p) { test::set_base_name(p.target_locations, "CASE"); }));
  f.run();

  EXPECT_EQ(names_in(d), (std::set<std::string>{"LAW.BAK", "CASE.VUK", "CASE.TIX"}));
  EXPECT_EQ(body_of(d / "LAW.BAK"), "old");
  EXPECT_EQ(body_of(d / "CASE.TIX"), "new");
}

// The target name and the new file's header are padded to eight characters while the source name
// is not. Both must count as the same name, and the padding must not reach the file names.
TEST(Finish, SpacePaddedTargetBaseName) {
  TempDir dir;
  const fs::path d = dir.path();
  put(d / "LAW.VUK", "LAW", kOldStamp, "old", kTextFileType);
  put(d / "LAW$.VUK", "LAW     ", kNewStamp, "new", kTextFileType);
  Finish f(test::make_config(d.string(), "LAW     ", 'r',
                             [](ParamBlock& p) { test::set_base_name(p.source_locations, "LAW"); }));
  f.run();
  EXPECT_EQ(names_in(d), (std::set<std::string>{"LAW.BAK", "LAW.VUK"}));
}

// With four directories, each rule shows where it applies. In the source text directory the text
// file becomes the backup and the old tempsaved file goes. The source index directory is left
// alone, even though its LAW.TIX has the old stamp.
TEST(Finish, SeparateIndexDirectories) {
  TempDir dir;
  const fs::path st = dir / "st", si = dir / "si", tt = dir / "tt", ti = dir / "ti";
  for (const auto& p : {st, si, tt, ti}) fs::create_directories(p);
  put(st / "LAW.VUK", "LAW", kOldStamp, "old", kTextFileType);
  put(st / "LAW._01", "LAW", kOldStamp, "old tempsaved");
  put(si / "LAW.TIX", "LAW", kOldStamp, "old index");
  put(tt / "LAW.VUK", "LAW", 0x66, "earlier target", kTextFileType);
  put(tt / "LAW$.VUK", "LAW", kNewStamp, "new", kTextFileType);
  put(tt / "LAW$._01", "LAW", kNewStamp, "new tempsaved");
  put(ti / "LAW$.TIX", "LAW", kNewStamp, "new index");
  put(ti / "LAW$.KEY", "LAW", kNewStamp, "new keys");

  // make_config starts from the source text directory; the other three locations are then set one
  // by one.
  Finish f(test::make_config(st.string(), "LAW", 'r', [&](ParamBlock& p) {
    test::set_location(p.source_locations.index_location, si.string());
    test::set_location(p.target_locations.text_location, tt.string());
    test::set_location(p.target_locations.index_location, ti.string());
  }));
  f.run();

  EXPECT_EQ(names_in(st), (std::set<std::string>{"LAW.BAK"}));
  EXPECT_EQ(names_in(si), (std::set<std::string>{"LAW.TIX"}));
  EXPECT_EQ(body_of(si / "LAW.TIX"), "old index");
  // The earlier target text file is replaced without a backup: only the input text file gets one,
  // in its own directory.
  EXPECT_EQ(names_in(tt), (std::set<std::string>{"LAW.VUK", "LAW._01"}));
  EXPECT_EQ(body_of(tt / "LAW.VUK"), "new");
  EXPECT_EQ(names_in(ti), (std::set<std::string>{"LAW.TIX", "LAW.KEY"}));
}

// More names than one batch holds: every batch in which something was
// removed or renamed is followed by a new search.
TEST(Finish, MoreThanOneBatchOfNames) {
  TempDir dir;
  const fs::path d = dir.path();
  put(d / "LAW.VUK", "LAW", kOldStamp, "old", kTextFileType);
  // Q and two base-36 digits give a distinct extension for each number below 1296: 0 gives Q00,
  // and 1099 is 30 times 36 plus 19, giving QUJ.
  auto ext = [](int i) {
    const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return std::string{'Q', digits[i / 36], digits[i % 36]};
  };
  constexpr int kFiles = 1100;
  for (int i = 0; i < kFiles; ++i) {
    put(d / ("LAW." + ext(i)), "LAW", kOldStamp, "old");
    // The body repeats the extension, so a file renamed to the wrong extension is noticed, not
    // just a missing one.
    put(d / ("LAW$." + ext(i)), "LAW", kNewStamp, "new " + ext(i));
  }
  put(d / "LAW$.VUK", "LAW", kNewStamp, "new", kTextFileType);

  Finish f(test::make_config(d.string(), "LAW"));
  f.run();

  std::set<std::string> names = names_in(d);
  // The 1100 old files are gone and the 1100 new ones have their names; the two more are LAW.VUK
  // and LAW.BAK.
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles + 2));
  for (int i = 0; i < kFiles; ++i) {
    // ASSERT stops at the first wrong file, where EXPECT could report more than a thousand.
    ASSERT_EQ(body_of(d / ("LAW." + ext(i))), "new " + ext(i)) << i;
  }
}

// ---- a whole regeneration --------------------------------------------------------

// A regeneration of a textbase with damaged, purged and tempsaved texts
// leaves the new files under the target name, the old text file as the
// backup, new tempsaved files numbered from 1, and nothing else.
TEST(Finish, WholeRegeneration) {
  TempDir dir;
  const fs::path d = dir.path();
  test::TextBuilder text("LAW", kOldStamp);
  // Text 1 is sound, text 2 has a stray FD byte in its body, and text 3 is marked as purged by the
  // type 82 in its head.
  text.record(0x72, 1, "sound text")
      .head(0x72, 2).end_head().text("damaged \xFD text").raw({0})
      .head(0x82, 3).date(1, 1, 40).end_head().text("purged text").raw({0});
  test::write_file(d / "LAW.VUK", text.bytes);
  for (const char* ext : kIndexExtensions) put(d / (std::string("LAW.") + ext), "LAW", kOldStamp, "old");
  const std::vector<uint8_t> ts_head = test::header_bytes(kIndexFileType, "LAW", kOldStamp);
  std::vector<uint8_t> ts1 = ts_head;
  // The id is stored low byte first, so 09 00 is id 9, which the text file does not have.
  for (int b : {0xFE, 0x72, 0x09, 0x00, 0xFF, int{'n'}, int{'e'}, int{'w'}}) ts1.push_back(static_cast<uint8_t>(b));
  std::vector<uint8_t> ts2 = ts_head;
  // This one has id 1, so it is a version of a text that exists.
  for (int b : {0xFE, 0x72, 0x01, 0x00, 0x06, 1, 1, 41, 0, 0, 0, 0xFF, int{'e'}, int{'d'}, int{'i'}, int{'t'}}) ts2.push_back(static_cast<uint8_t>(b));
  test::write_file(d / "LAW._07", ts1);
  test::write_file(d / "LAW.$03", ts2);
  // No one is there to press keys, so eight spaces are queued before the run starts.
  const test::WholeRun run = test::run_whole(d, test::make_params(d.string(), "LAW"), [](MemoryPlatform& p, RunState&) {
    for (int i = 0; i < 8; ++i) p.keys.push_back(kKeySpace);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.outcome, RunOutcome::completed) << run.message;

  EXPECT_EQ(names_in(d), (std::set<std::string>{"VUK.RGD", "LAW.BAK", "LAW.VUK", "LAW.TIX", "LAW.TPT", "LAW.KEY",
                                                "LAW.TKY", "LAW.FTX", "LAW.FKY", "LAW._01", "LAW._02"}));
  // The backup equals the input byte for byte, so the damage in it is kept as it was.
  EXPECT_EQ(test::read_file(d / "LAW.BAK"), text.bytes);
  // The "$" file comes first: the newer version of id 1 takes number 1 and
  // the new id of text 1; id 9, unknown to the text file, the id after its
  // three texts.
  EXPECT_EQ(body_of(d / "LAW._01"), std::string("\xFE\x72\x01\x00\x06\x01\x01\x29\x00\x00\x00\xFF" "edit", 16));
  // The length is given because the bytes contain zeros, at which a plain literal would end. The
  // literals are split after FF because a hex escape runs on through following hex digits, as the
  // first letters of "edit" are.
  EXPECT_EQ(body_of(d / "LAW._02"), std::string("\xFE\x72\x04\x00\xFF" "new", 8));
  // The run chooses its own stamp, so it is read from the new text file and the others are
  // compared with it. The parameter file and the backup are left out: the one is no part of the
  // textbase, the other keeps the old stamp.
  const uint32_t stamp = stamp_of(d / "LAW.VUK");
  EXPECT_NE(stamp, kOldStamp);
  for (const auto& n : names_in(d)) {
    if (n != "VUK.RGD" && n != "LAW.BAK") {
      EXPECT_EQ(stamp_of(d / n), stamp) << n;
    }
  }
}

}  // namespace
}  // namespace vuk
