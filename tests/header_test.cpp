/*
 * Checks how the 18-byte header at the start of the files is compared, and what a run does when it
 * does not fit. Index files must equal the run's header template, with retries; the target text
 * file supplies that template; input files may differ, at the price of a question to the user.
 * Most tests call one check directly on a HeaderRun, while the questions about the input text file
 * go through main_entry with scripted keys. The messages collected in shown, the outcome and the
 * file position afterwards tell which way a check went.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"
#include "format/format.h"
#include "messages/messages.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "workfile/slot_records.h"

namespace vuk {
namespace {

using test::TempDir;
using Bytes = std::vector<uint8_t>;
using Shown = std::vector<std::string>;

// The stamp fills the last four header bytes, low byte first: 44 33 22 11 at 14 to 17. Before it
// come the magic (0 to 2), the type word (3 and 4), the name (5 to 12) and the marker (13).
constexpr uint32_t kStamp = 0x11223344;

// A run state whose target is dir, base name LAW, with the
// header template of that textbase and copy.
struct HeaderRun {
  TempDir dir;
  // Must stay above r, which is constructed with a reference to it; members are initialized in the
  // order of declaration.
  MemoryPlatform platform;
  RunState r{platform};
  HeaderRun() {
    r.configure(test::make_config(dir.str(), "LAW", 'a'));
    // Set by hand, since no target text file exists yet from which a run could take it.
    r.header_template = decode_file_header(test::header_bytes(kTextFileType, "LAW", kStamp).data());
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Runs f; false when it ended the run.
  template <class F>
  bool runs(F f) {
    // A run is ended by throwing RunEnded. Other exceptions are not caught here and fail the test.
    try {
      f();
      return true;
    } catch (const RunEnded&) {
      return false;
    }
  }
};

TEST(VerifyHeader, MatchesOnlyTheWholeHeader) {
  Bytes good = test::header_bytes(kIndexFileType, "LAW", kStamp);
  // Returns a copy of the good header with one byte changed, so that a mismatch can come from that
  // field alone.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    // A file may be longer than the header, but one of 17 bytes fails although what it has is
    // right.
    Bytes file;
    bool match;
  } cases[] = {
      {"same", good, true},
      {"same with bytes after it", [&] { Bytes b = good; b.push_back(9); return b; }(), true},
      {"magic", with(0, 'X'), false},
      {"type word", with(3, 0x00), false},
      {"name", with(7, 'Z'), false},
      {"marker only", with(13, 0x1B), false},
      {"stamp", with(17, 0x7F), false},
      {"empty file", {}, false},
      {"short header", Bytes(good.begin(), good.begin() + 17), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderRun h;
    test::write_file(h.dir / "LAW.TIX", c.file);
    int fd = h.r.files.open(h.path("LAW.TIX"), OpenMode::read_only);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(verify_header(h.r, fd, kIndexFileType), c.match);
    // On a match the handle stays open just behind the header, ready for the first record, and the
    // caller closes it. On a mismatch verify_header has already closed it, so seek returns -1 and
    // the caller must not use it again.
    if (c.match) {
      EXPECT_TRUE(h.r.shown.empty());
      EXPECT_EQ(h.r.files.seek(fd, 0, kSeekCur), 18);
      h.r.files.close(fd);
    } else {
      EXPECT_EQ(h.r.shown, Shown{msg::kPossibleInputError});
      EXPECT_EQ(h.r.files.seek(fd, 0, kSeekCur), -1) << "the handle is closed";
    }
  }
}

TEST(VerifyHeader, FileWrittenByThisRunMatches) {
  HeaderRun h;
  // A stamp other than the fixture's shows that create_with_header writes the current template,
  // not a value remembered from before.
  h.r.header_template.copy_stamp = 0x7F7F0102;
  for (int row : {kRowText, kRowTix, kRowKey}) {
    int fd = create_with_header(h.r, row, 0);
    ASSERT_GE(fd, 0);
    h.r.files.close(fd);
    // Opened anew so that the check reads from the start of the file, as a later step of the run
    // would.
    fd = open_file(h.r, row, OpenMode::read_only, 0);
    EXPECT_TRUE(verify_header(h.r, fd, kFileSetTable[static_cast<size_t>(row)].header_type)) << row;
    h.r.files.close(fd);
  }
  EXPECT_TRUE(h.r.shown.empty());
}

TEST(OpenVerifiedRetry, GivesUpAfterThreeTries) {
  HeaderRun h;
  // Only the stamp differs, and it stays wrong, so three tries give three warnings; then the file
  // system error ends the run as fatal.
  test::write_file(h.dir / "LAW.KEY", test::header_bytes(kIndexFileType, "LAW", kStamp + 1));
  EXPECT_FALSE(h.runs([&] { open_verified_retry(h.r, kRowKey, OpenMode::read_write, 0); }));
  EXPECT_EQ(h.r.shown, (Shown{msg::kPossibleInputError, msg::kPossibleInputError, msg::kPossibleInputError,
                              msg::kFileSystemError}));
  EXPECT_EQ(h.r.outcome, RunOutcome::fatal);
}

TEST(OpenVerifiedRetry, TakesAFileCorrectedAfterTheWarning) {
  HeaderRun h;
  test::write_file(h.dir / "LAW.KEY", {});
  int opens = 0;
  // The fault hook serves here as a signal. The first open meets the empty file and gives the
  // warning; just before the second, the hook puts a good header in place. It returns false so
  // that no open is made to fail.
  h.r.files.faults.fail_open_if = [&](const std::string&, OpenMode) {
    if (++opens == 2) test::write_file(h.dir / "LAW.KEY", test::header_bytes(kIndexFileType, "LAW", kStamp));
    return false;
  };
  int fd = -1;
  EXPECT_TRUE(h.runs([&] { fd = open_verified_retry(h.r, kRowKey, OpenMode::read_write, 0); }));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(h.r.shown, Shown{msg::kPossibleInputError});
  EXPECT_EQ(h.r.files.seek(fd, 0, kSeekCur), 18);
  h.r.files.close(fd);
}

TEST(CheckTargetTextFile, HeaderBecomesTheTemplate) {
  HeaderRun h;
  // Name, stamp and marker all differ from the run's own, yet the file is accepted: only magic and
  // format are conditions here, and the rest is taken over as the template for later comparisons.
  Bytes other = test::header_bytes(kTextFileType, "OTHER", 0x01020304, 0x00);
  test::write_file(h.dir / "LAW.VUK", other);
  EXPECT_TRUE(h.runs([&] { check_target_text_file(h.r); }));
  EXPECT_EQ(h.r.header_template, decode_file_header(other.data()));
}

TEST(CheckTargetTextFile, OtherFormatOrMissingEndsTheRun) {
  struct Case {
    const char* name;
    // No value means that the file is not created at all, which leads to another message than a
    // file of zero bytes.
    std::optional<Bytes> file;
    const char* message;
  } cases[] = {
      {"older format", test::header_bytes(0x0100, "LAW", kStamp), msg::kRegenerateFirst},
      {"newer format", test::header_bytes(0x0201, "LAW", kStamp), msg::kRegenerateFirst},
      {"not the product", Bytes{'X', 'U', 'K', 0, 2}, msg::kRegenerateFirst},
      {"empty", Bytes{}, msg::kRegenerateFirst},
      {"missing", std::nullopt, msg::kDiskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderRun h;
    if (c.file) test::write_file(h.dir / "LAW.VUK", *c.file);
    EXPECT_FALSE(h.runs([&] { check_target_text_file(h.r); }));
    EXPECT_EQ(h.r.shown, Shown{c.message});
  }
}

// The input text file's questions, through a whole run in mode 'r'.
TEST(CheckInputFile, InputTextFileQuestions) {
  // Uses a name and stamp that match nothing else in the test, because for the input text file
  // neither is compared.
  auto header = [](uint16_t type, const char* magic = "VUK") {
    Bytes b = test::header_bytes(type, "ELSE", 0x55667788);
    std::copy(magic, magic + 3, b.begin());
    return b;
  };
  struct Case {
    const char* name;
    Bytes head;
    // The answers waiting in the keyboard queue; empty where no question is expected.
    std::deque<uint16_t> keys;
    Shown shown;
    RunOutcome outcome;
  } cases[] = {
      {"current format, any name and stamp", header(0x0200), {}, {}, RunOutcome::completed},
      {"older format, yes", header(0x0100), {'y'}, {msg::kConvertFormat}, RunOutcome::completed},
      {"older format, no", header(0x0100), {'n'}, {msg::kConvertFormat}, RunOutcome::declined},
      {"newer version", header(0x0201), {}, {msg::kIncompatible}, RunOutcome::fatal},
      {"newer format", header(0x0300), {}, {msg::kIncompatible}, RunOutcome::fatal},
      {"bad magic, type not examined", header(0x0300, "VUX"), {'Y'}, {msg::kInputDamaged}, RunOutcome::completed},
      {"bad magic, Esc", header(0x0200, "ABC"), {27}, {msg::kInputDamaged}, RunOutcome::declined},
      {"short header: missing bytes are 0", Bytes{'V', 'U', 'K', 0}, {'n'}, {msg::kConvertFormat},
       RunOutcome::declined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_param_file(dir.path(), test::make_params(dir.str(), "LAW", 'r'));
    Bytes file = c.head;
    // Only a whole header gets a body. Byte 4 is the high byte of the type word, so type 0x0100
    // puts the records at 34 and 0x0200 at 291. The cut header keeps its four bytes; its missing
    // version byte counts as 0, hence the question about the older format.
    if (file.size() == kFileHeaderSize) {
      file.resize((file[4] < 2 ? kRecordsOffsetV1 : kRecordsOffsetV2), 0);
      // One smallest text: a group holding the id element for text 5, the letter 'a' and the
      // closing 0.
      file.insert(file.end(), {0xFE, 0x72, 5, 0, 0xFF, 'a', 0});
    }
    test::write_file(dir / "LAW.VUK", file);
    MemoryPlatform platform;
    platform.keys = c.keys;
    RunState r(platform);
    // The result is 0 for completed, declined and fatal runs alike; the workfile must be gone
    // after any of them.
    EXPECT_EQ(main_entry(r, {dir.str()}), 0);
    EXPECT_EQ(r.shown, c.shown);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_FALSE(std::filesystem::exists(dir / "VUK.rg$"));
    if (c.outcome == RunOutcome::completed && file.size() > kFileHeaderSize) {
      // Finding exactly one text shows that the scan began at the right offset for the version,
      // and also after a damaged header was accepted.
      EXPECT_EQ(r.scan_shown.texts, 1);
    }
  }
}

// At most one question is asked, for the first difference found: magic, then name, then stamp. A
// file of LEX with another stamp asks only about the other textbase.
TEST(CheckInputFile, TempsavedFilesAgainstTheInputTextFile) {
  struct Case {
    const char* name;
    Bytes head;
    const char* question;  // nullptr for none
  } cases[] = {
      {"same textbase and copy; type and marker not compared",
       test::header_bytes(kTextFileType, "LAW", kStamp, 0x00), nullptr},
      {"same textbase, other copy", test::header_bytes(kIndexFileType, "LAW", kStamp + 1), msg::kOtherCopy},
      {"other textbase, other copy", test::header_bytes(kIndexFileType, "LEX", kStamp + 1), msg::kOtherTextbase},
      {"other textbase, same copy", test::header_bytes(kIndexFileType, "LEX", kStamp), msg::kOtherTextbase},
      {"bad magic", [] { Bytes b = test::header_bytes(kIndexFileType, "LEX", 1); b[1] = 'X'; return b; }(),
       msg::kInputDamaged},
      {"short file: the missing bytes are 0", Bytes{'V', 'U', 'K', 1, 1, 'L', 'A', 'W', 0, 0, 0, 0, 0, 0x1A, 0x44},
       msg::kOtherCopy},
  };
  // Both answers are tried on every case; where no question is due, the run must go on even with
  // 'N' waiting.
  for (bool yes : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (yes ? " (yes)" : " (no)"));
      HeaderRun h;
      // The text file's header is already known here. The tempsaved file is compared with it and
      // must not replace it, which the check of the name below confirms.
      InputHeader input{decode_file_header(test::header_bytes(kTextFileType, "LAW", kStamp).data()), true};
      SlotRecords workfile;
      // A real workfile and its drop function are set up by hand, as a whole run would have them,
      // to show that declining removes the file.
      workfile.handle = h.r.files.open(h.r.config().workfile_path, OpenMode::create);
      workfile.created = true;
      h.r.drop_workfile = [&] { drop_workfile(h.r.files, workfile, h.r.config().workfile_path); };
      h.platform.keys = {static_cast<uint16_t>(yes ? 'y' : 'N')};
      Bytes file = c.head;
      // One byte behind the header makes position 18 a place with data. The short file of 15 bytes
      // stays short: its stamp reads as 0x00000044, so it counts as another copy, and the position
      // is still set to 18.
      if (file.size() == kFileHeaderSize) file.push_back(0xFE);
      test::write_file(h.dir / "LAW._01", file);
      int fd = h.r.files.open(h.path("LAW._01"), OpenMode::read_only);
      int64_t at = -1;
      bool went_on = h.runs([&] { at = check_input_file(h.r, input, fd); });
      EXPECT_EQ(h.r.shown, c.question ? Shown{c.question} : Shown{});
      if (yes || !c.question) {
        EXPECT_TRUE(went_on);
        EXPECT_EQ(at, 18);
        EXPECT_EQ(h.r.files.seek(fd, 0, kSeekCur), 18);
        EXPECT_EQ(input.header.name, decode_file_header(test::header_bytes(0, "LAW", 0).data()).name);
      } else {
        EXPECT_FALSE(went_on);
        EXPECT_EQ(h.r.outcome, RunOutcome::declined);
        EXPECT_FALSE(std::filesystem::exists(h.dir / "VUK.rg$"));
      }
      h.r.files.close(fd);
      if (workfile.handle >= 0) h.r.files.close(workfile.handle);
      // The function refers to workfile, which is destroyed before h, so it is cleared while both
      // still exist.
      h.r.drop_workfile = nullptr;
    }
  }
}

}  // namespace
}  // namespace vuk
