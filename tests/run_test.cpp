// Whole runs in-process: how a run ends, and what it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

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


// Holds one text per case: id 1 has a paired 0xFC and 0xFD, id 3 uses head byte 0x82 where the
// others use 0x72, and id 4 has a 0xFD with no 0xFC before it. The bytes depend on the name alone,
// so a test can call this again to get the expected content of an input or its backup.
std::vector<uint8_t> small_text_file(const std::string& name) {
  test::TextBuilder t(name, 0x01020304);
  t.head(0x72, 1).date(1, 2, 40).keywords({"alpha", "beta"}).text("one ").raw({0xFC, 0xF1, 0xFE, 0x22, 2, 0, 0xFF}).text("two").raw({0xFD, 0});
  t.head(0x72, 2).date(2, 2, 40).keywords({"gamma"}).text("two").raw({0});
  t.head(0x82, 3).date(3, 3, 41).keywords({"old"}).text("purged").raw({0});
  t.head(0x72, 4).keywords({"bad"}).text("bad ").raw({0xFD}).text("bracket").raw({0});
  return t.bytes;
}

using Ended = test::WholeRun;

// A whole run that exits 0 and leaves no workfile, however it ends.
Ended run_in(const fs::path& dir, const ParamBlock& p, const std::function<void(MemoryPlatform&, RunState&)>& setup = {}) {
  // Fatal and escaped runs also pass the status check below, so a caller has to compare the
  // outcome itself. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  Ended e = test::run_whole(dir, p, setup);
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(e.workfile_left);
  return e;
}

// A run into LAW builds its new files as LAW$.* before the finish, so a source called LAW$ already
// occupies a name the run would otherwise write to. Opening that name for creation would destroy
// the input while it is still needed.
TEST(Regeneration, SourceNamedLikeATemporaryNameKeepsItsInput) {
  test::TempDir d;
  test::write_file(d / "LAW$.VUK", small_text_file("LAW$"));
  ParamBlock p = test::make_params(d.str(), "LAW", 'r');
  test::set_base_name(p.source_locations, "LAW$");
  Ended e = run_in(d.path(), p);
  ASSERT_EQ(e.outcome, RunOutcome::completed) << e.message;
  Snapshot after = snapshot(d.path());
  EXPECT_EQ(after["LAW$.BAK"], small_text_file("LAW$"));  // the input is the backup, whole
  EXPECT_TRUE(after.count("LAW.VUK"));
  EXPECT_TRUE(after.count("LAW.TPT"));
  // LAW# is another temporary name, and no file may be left under it once the target has its final
  // names.
  EXPECT_FALSE(after.count("LAW#.VUK"));
}

// A keyword with a blank is written as a_b, and the key index has to hold that same form with its
// first letter raised. An index built from the keyword as read would list "A b", which the written
// text no longer contains.
TEST(Regeneration, DamagedTextIsIndexedWithTheKeywordsItIsWrittenWith) {
  test::TempDir d;
  test::TextBuilder t("LAW", 1);
  t.head(0x72, 1).keywords({"a b", "ok"}).text("stray ").raw({0xFD}).text("closer").raw({0});
  test::write_file(d / "LAW.VUK", t.bytes);
  ASSERT_EQ(run_in(d.path(), test::make_params(d.str(), "LAW", 'r')).outcome, RunOutcome::completed);
  auto contains = [](const std::vector<uint8_t>& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
  };
  std::vector<uint8_t> text = test::read_file(d / "LAW.VUK");
  std::vector<uint8_t> keys = test::read_file(d / "LAW.KEY");
  // The explicit length of 4 keeps the ending zero in the needle, so the match has to reach the
  // end of the keyword. The negative check below leaves the zero out and so also catches a longer
  // keyword that starts with "A b".
  EXPECT_TRUE(contains(text, std::string("a_b\0", 4)));
  EXPECT_TRUE(contains(keys, std::string("A_b\0", 4)));
  EXPECT_FALSE(contains(keys, std::string("A b", 3)));
}

// Checks two header fields in all seven files: the name in bytes 5 to 12, padded with zeros to
// eight, and the stamp in bytes 14 to 17. The stamp is compared with that of the new text file,
// not with the one the input was built with.
TEST(Regeneration, NewFilesCarryTheTargetNameAndOneStampBelow0x80) {
  test::TempDir d;
  test::write_file(d / "LAW.VUK", small_text_file("LAW"));
  ASSERT_EQ(run_in(d.path(), test::make_params(d.str(), "LAW", 'r')).outcome, RunOutcome::completed);
  std::vector<uint8_t> first = test::read_file(d / "LAW.VUK");
  for (const char* ext : {"VUK", "TPT", "TIX", "KEY", "TKY", "FTX", "FKY"}) {
    std::vector<uint8_t> h = test::read_file(d / (std::string("LAW.") + ext));
    // Has to be an ASSERT, as the lines after it index into the header and would read past the end
    // of a shorter file.
    ASSERT_GE(h.size(), kFileHeaderSize) << ext;
    EXPECT_EQ(std::string(h.begin() + 5, h.begin() + 13), std::string("LAW\0\0\0\0\0", 8)) << ext;
    EXPECT_TRUE(std::equal(h.begin() + 14, h.begin() + 18, first.begin() + 14)) << ext;
    for (size_t i = 14; i < 18; ++i) EXPECT_LT(h[i], 0x80) << ext;
  }
}

TEST(Regeneration, OtherModeNumbersAfterTheTargetsTexts) {
  test::TempDir target, source;
  test::write_file(target / "LAW.VUK", small_text_file("LAW"));
  ASSERT_EQ(run_in(target.path(), test::make_params(target.str(), "LAW", 'r')).outcome, RunOutcome::completed);
  size_t tpt_before = test::read_file(target / "LAW.TPT").size();
  test::TextBuilder t("NEW", 9);
  t.record(0x72, 1, "appended", {"alpha"});
  test::write_file(source / "NEW.VUK", t.bytes);
  ParamBlock p = test::make_params(target.str(), "LAW", 'x');
  test::set_location(p.source_locations.text_location, source.str());
  test::set_base_name(p.source_locations, "NEW");
  ASSERT_EQ(run_in(target.path(), p).outcome, RunOutcome::completed);
  std::vector<uint8_t> tpt = test::read_file(target / "LAW.TPT");
  ASSERT_EQ(tpt.size(), tpt_before + kTextPointerEntrySize);
  TextPointerEntry last = decode_text_pointer_entry(&tpt[tpt.size() - kTextPointerEntrySize]);
  // The pointer file is an 18-byte header and one 16-byte entry per id, counting from id 0, so its
  // entry count is also the next id. With ids 0 to 4 it has 18 + 5 * 16 = 98 bytes, and (98 - 18)
  // / 16 = 5.
  EXPECT_EQ(last.text_id, (tpt_before - 18) / 16);  // the id after the target's last one
}

TEST(Regeneration, AppendToATargetWithoutTptEndsWithTheDiskMessage) {
  test::TempDir target, source;
  test::write_file(target / "LAW.VUK", small_text_file("LAW"));
  ASSERT_EQ(run_in(target.path(), test::make_params(target.str(), "LAW", 'r')).outcome, RunOutcome::completed);
  fs::remove(target / "LAW.TPT");
  test::TextBuilder t("NEW", 9);
  t.record(0x72, 1, "appended", {"alpha"});
  test::write_file(source / "NEW.VUK", t.bytes);
  ParamBlock p = test::make_params(target.str(), "LAW", 'a');
  test::set_location(p.source_locations.text_location, source.str());
  test::set_base_name(p.source_locations, "NEW");
  // Taken after the TPT is removed, so the comparison at the end also fails if the run creates a
  // new one.
  Snapshot before = snapshot(target.path());
  Ended e = run_in(target.path(), p);
  EXPECT_EQ(e.outcome, RunOutcome::fatal);
  EXPECT_EQ(e.message, msg::kDiskFull);
  EXPECT_EQ(snapshot(target.path()), before);
}

TEST(Regeneration, TempsavedTextThatCannotBeWrittenBackEndsTheRunAndKeepsItsFile) {
  test::TempDir d;
  test::write_file(d / "LAW.VUK", small_text_file("LAW"));
  std::vector<uint8_t> ts = test::header_bytes(0x0101, "LAW", 0x01020304);
  // The letters are wrapped as int because a braced list in a range-for needs elements of one
  // type; a plain char among the ints would not compile.
  for (int b : {0xFE, 0x72, 9, 0, 0xFF, int{'t'}, int{'e'}, int{'m'}, int{'p'}}) ts.push_back(static_cast<uint8_t>(b));
  test::write_file(d / "LAW._07", ts);
  Snapshot before = snapshot(d.path());
  Ended e = run_in(d.path(), test::make_params(d.str(), "LAW", 'r'), [](MemoryPlatform&, RunState& r) {
    r.files.faults.fail_open_if = [](const std::string& host, OpenMode mode) {
      // Compares the last eight characters, the length of "LAW$._01". The size test comes first
      // because compare throws when its start lies past the end of the string, and the subtraction
      // would wrap for a shorter name. Opens in other modes go through.
      return mode == OpenMode::create && host.size() >= 8 && host.compare(host.size() - 8, 8, "LAW$._01") == 0;
    };
  });
  EXPECT_EQ(e.outcome, RunOutcome::fatal);
  EXPECT_EQ(e.message, msg::kDiskFull);
  Snapshot after = snapshot(d.path());
  // Goes through the earlier files, the tempsaved one among them, so files the failed run adds are
  // not checked here.
  for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;
}

TEST(Regeneration, AHeadAtTheLimitWithMarkersAddedIsTrimmedToTheLimit) {
  test::TempDir d;
  test::TextBuilder t("LAW", 1);
  std::vector<std::string> kws;
  for (int i = 0; i < 1129; ++i) kws.push_back("keyword" + std::to_string(100000 + i) + "xxxxxxxxxxxxxxx");
  // Counting from 100000 keeps the number at six digits, so each keyword is 28 characters and
  // differs from the rest. With its ending zero that is 29 bytes, and 1129 * 29 = 32741, which
  // leaves little room below 32767 for the rest of the head.
  t.head(0x82, 1).date(1, 1, 41).keywords(kws).text("b").raw({0});
  size_t record = t.size() - kRecordsOffsetV2 - 1;
  ASSERT_GT(record, 32700u);
  ASSERT_LE(record, 32767u);
  test::write_file(d / "LAW.VUK", t.bytes);
  ASSERT_EQ(run_in(d.path(), test::make_params(d.str(), "LAW", 'r')).outcome, RunOutcome::completed);
  std::vector<uint8_t> tpt = test::read_file(d / "LAW.TPT");
  ASSERT_EQ(tpt.size(), 18u + 2 * 16);
  TextPointerEntry e = decode_text_pointer_entry(&tpt[18 + 16]);
  EXPECT_LE(e.current_length, kMaxWrittenText);
  std::vector<uint8_t> text = test::read_file(d / "LAW.VUK");
  ASSERT_GE(text.size(), e.current_offset + 16u);
  // The marker stands first among the keywords, so trimming the head to the limit has not cut it
  // off.
  EXPECT_EQ(std::string(text.begin() + e.current_offset + 12, text.begin() + e.current_offset + 22), "rgn_purged");
}

TEST(Regeneration, EveryNewFileIsFlushedBeforeTheFinishAndAFailedFlushKeepsTheInput) {
  test::TempDir d;
  test::write_file(d / "LAW.VUK", small_text_file("LAW"));
  std::vector<std::string> flushed;
  Ended e = run_in(d.path(), test::make_params(d.str(), "LAW", 'r'), [&](MemoryPlatform&, RunState& r) {
    // Used as a recorder here: it notes the file name and returns false, so no flush fails. The
    // second half of the test uses the same hook to refuse one.
    r.files.faults.fail_sync_if = [&](const std::string& host) {
      flushed.push_back(fs::path(host).filename().string());
      return false;
    };
  });
  ASSERT_EQ(e.outcome, RunOutcome::completed);
  for (const char* name : {"LAW$.VUK", "LAW$.TPT", "LAW$.TIX", "LAW$.KEY", "LAW$.TKY", "LAW$.FTX", "LAW$.FKY"})
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), name), flushed.end()) << name;

  test::TempDir f;
  test::write_file(f / "LAW.VUK", small_text_file("LAW"));
  Snapshot before = snapshot(f.path());
  e = run_in(f.path(), test::make_params(f.str(), "LAW", 'r'), [](MemoryPlatform&, RunState& r) {
    r.files.faults.fail_sync_if = [](const std::string& host) { return fs::path(host).filename() == "LAW$.VUK"; };
  });
  EXPECT_EQ(e.outcome, RunOutcome::fatal);
  EXPECT_EQ(e.message, msg::kDiskFull);
  Snapshot after = snapshot(f.path());
  EXPECT_EQ(after["LAW.VUK"], before["LAW.VUK"]);
  // The backup is made from the input, so its absence shows that the failed flush stopped the run
  // before it renamed anything.
  EXPECT_FALSE(after.count("LAW.BAK"));
}

// The ids of 256 records can span 260 ids when two pairs of invalid ids fall
// in one workfile chunk; the full 32,512 texts of a textbase reach that.
TEST(Regeneration, TheLargestTextbaseRegeneratesWhole) {
  // Ids ending in 0xFE or 0xFF are skipped, so 256 records usually span 258 ids, and each chunk
  // starts 258 ids after the last. The 127th starts at 1 + 126 * 258 = 32509 (0x7EFD); its 256
  // records skip two pairs and end at 0x8000, a span of 260. One text fewer would leave that chunk
  // short.
  test::TempDir d;
  test::TextBuilder t("LAW", 1);
  uint16_t id = 0;
  for (int i = 0; i < 32512; ++i) {
    id = next_valid_id(id);
    t.head(0x72, id).end_head().text("x").raw({0});
  }
  test::write_file(d / "LAW.VUK", t.bytes);
  Ended e = run_in(d.path(), test::make_params(d.str(), "LAW", 'r'));
  ASSERT_EQ(e.outcome, RunOutcome::completed) << e.message;
  // Skipped ids keep their slots, so both files have entries for ids 0 to 0x8000, which is 32769,
  // although there are 32512 texts.
  EXPECT_EQ(test::read_file(d / "LAW.TPT").size(), 18u + 16u * (0x8000 + 1));
  EXPECT_EQ(test::read_file(d / "LAW.TIX").size(), 18u + 6u * (0x8000 + 1));
}

// The target's 252 texts put the first new id at 253. A chunk of 256 records from there takes 253,
// 256 to 509 and 512, again 260 ids, but this time at the start of an append.
TEST(Regeneration, AnAppendWhoseFirstChunkStartsBeforeTwoSkipsIsWhole) {
  test::TempDir target, source;
  test::TextBuilder t("LAW", 1);
  for (uint16_t id = 1; id <= 252; ++id) t.head(0x72, id).end_head().text("t").raw({0});
  test::write_file(target / "LAW.VUK", t.bytes);
  ASSERT_EQ(run_in(target.path(), test::make_params(target.str(), "LAW", 'r')).outcome, RunOutcome::completed);
  test::TextBuilder n("NEW", 9);
  uint16_t id = 0;
  // More than 256, so that the first chunk is full. In the source these texts have ids 1 to 302;
  // the append renumbers them.
  for (int i = 0; i < 300; ++i) {
    id = next_valid_id(id);
    n.head(0x72, id).keywords({"k"}).text("n").raw({0});
  }
  test::write_file(source / "NEW.VUK", n.bytes);
  ParamBlock p = test::make_params(target.str(), "LAW", 'a');
  test::set_location(p.source_locations.text_location, source.str());
  test::set_base_name(p.source_locations, "NEW");
  Ended e = run_in(target.path(), p);
  ASSERT_EQ(e.outcome, RunOutcome::completed) << e.message;
  // 253 (0xFD) is the first new id; 300 texts end at 556 after four skips.
  std::vector<uint8_t> tpt = test::read_file(target / "LAW.TPT");
  ASSERT_EQ(tpt.size(), 18u + 16u * (556 + 1));
  EXPECT_EQ(decode_text_pointer_entry(&tpt[18 + 16 * 253]).text_id, 253);
  EXPECT_EQ(decode_text_pointer_entry(&tpt[18 + 16 * 556]).text_id, 556);
  EXPECT_EQ(test::read_file(target / "LAW.TIX").size(), 18u + 6u * (556 + 1));
}

// Gives each test a regenerated target LAW, a source NEW with two texts in a directory of its own,
// and a snapshot of the target. Keeping the source apart means that comparing snapshots concerns
// the target alone.
class Append : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(target_ / "LAW.VUK", small_text_file("LAW"));
    ASSERT_EQ(run_in(target_.path(), test::make_params(target_.str(), "LAW", 'r')).outcome, RunOutcome::completed);
    test::TextBuilder t("NEW", 9);
    t.record(0x72, 1, "appended one", {"alpha", "zeta"});
    t.record(0x72, 2, "appended two", {"eta"});
    test::write_file(source_ / "NEW.VUK", t.bytes);
    // Has to come after the regeneration, as the tests compare with the finished set of files and
    // not with the bare input.
    before_ = snapshot(target_.path());
  }

  ParamBlock params() const {
    ParamBlock p = test::make_params(target_.str(), "LAW", 'a');
    test::set_location(p.source_locations.text_location, source_.str());
    test::set_location(p.source_locations.index_location, source_.str());
    test::set_base_name(p.source_locations, "NEW");
    return p;
  }

  test::TempDir target_, source_;
  Snapshot before_;
};

TEST_F(Append, CompletedAppendAddsTheTexts) {
  Ended e = run_in(target_.path(), params());
  ASSERT_EQ(e.outcome, RunOutcome::completed) << e.message;
  Snapshot after = snapshot(target_.path());
  EXPECT_GT(after["LAW.VUK"].size(), before_["LAW.VUK"].size());
  EXPECT_EQ(after["LAW.TPT"].size(), before_["LAW.TPT"].size() + 2 * kTextPointerEntrySize);
}

TEST_F(Append, EscAtEveryPollLeavesTheTargetAsItWas) {
  // An undisturbed run gives the number of polls, which bounds the sweep below.
  long polls = run_in(target_.path(), params()).polls;
  // Undo the completed append for the sweep.
  for (const auto& [name, bytes] : before_) test::write_file(target_ / name, bytes);
  // With no polls the loop would not run, and the test would pass without having tried Esc.
  ASSERT_GT(polls, 0);
  // Nothing is restored between rounds, since each run must leave the target as it was. After a
  // round that fails, later failures may merely follow from it.
  for (long n = 1; n <= polls; ++n) {
    Ended e = run_in(target_.path(), params(), [n](MemoryPlatform& m, RunState&) { m.escape_at_poll = n; });
    SCOPED_TRACE("Esc at poll " + std::to_string(n));
    EXPECT_EQ(e.outcome, RunOutcome::escaped);
    EXPECT_EQ(snapshot(target_.path()), before_);
  }
}

TEST_F(Append, AnswerNoAfterPass2LeavesTheTargetAsItWas) {
  // Room enough before Pass 2; before Pass 3 too little, with a backup to
  // offer: the answer no ends the run after Pass 2 has written its files.
  test::write_file(source_ / "NEW.BAK", std::vector<uint8_t>(100, 1));
  Ended e = run_in(target_.path(), params(), [](MemoryPlatform& m, RunState&) {
    m.free_script = {0xFFFFFFFFu, 10};
    m.keys = {'n'};
  });
  EXPECT_EQ(e.outcome, RunOutcome::fatal);
  EXPECT_EQ(e.message, msg::kNoRoom);
  EXPECT_EQ(snapshot(target_.path()), before_);
  EXPECT_TRUE(fs::exists(source_ / "NEW.BAK"));
}

TEST_F(Append, RefusedAllocationsEndWithTheMemoryNoticeAndLeaveTheTarget) {
  // Every site an append asks for; a refused optional one changes nothing
  // of the result, so only the fatal ones are swept here.
  int swept = 0;
  for (const AllocSiteRow& row : kAllocSites) {
    if (row.optional) continue;
    const AllocSite site = row.site;
    bool asked = false;
    Ended e = run_in(target_.path(), params(), [site, &asked](MemoryPlatform&, RunState& r) {
      // The comma operator first records whether the site was asked for, then returns whether to
      // refuse. The |= keeps the record set when other sites ask later.
      r.fail_alloc = [site, &asked](AllocSite s) { return asked |= s == site, s == site; };
    });
    if (!asked) {
      // An append writes back no tempsaved texts, and these texts leave
      // nothing out for the lost-and-found.
      EXPECT_TRUE(site == AllocSite::tempsaved_table || site == AllocSite::lost_found) << row.name;
      EXPECT_EQ(e.outcome, RunOutcome::completed) << row.name;
      // The run completed and changed the target, so the fixture is rebuilt, with a new snapshot,
      // before the next site is tried.
      SetUp();
      continue;
    }
    ++swept;
    EXPECT_EQ(e.outcome, RunOutcome::fatal) << row.name;
    EXPECT_EQ(e.message, msg::kNoMemory) << row.name;
    EXPECT_EQ(snapshot(target_.path()), before_) << row.name;
  }
  // Keeps the sweep from passing emptily if the hook were no longer called.
  EXPECT_GE(swept, 9);
}

// The two source texts need 59 + 2 * 52 = 163 bytes by the figures below. With 120 free the text
// fits but the rest may not, so the run asks instead of failing, and the answer no gives the
// outcome declined, not fatal.
TEST_F(Append, WarningAnsweredNoBeforePass2EndsQuietly) {
  Ended e = run_in(target_.path(), params(), [](MemoryPlatform& m, RunState&) {
    m.default_free = 120;  // above the 59 bytes of text, below 52 bytes a text more
    m.keys = {'n'};
  });
  EXPECT_EQ(e.outcome, RunOutcome::declined);
  EXPECT_EQ(snapshot(target_.path()), before_);
}

}  // namespace
}  // namespace vuk
