#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "console/memory_platform.h"
#include "context/state.h"
#include "files/file_set.h"
#include "format/format.h"
#include "messages/messages.h"
#include "run/run.h"
#include "scan/pass1.h"
#include "scan/tempsaved.h"
#include "support/fixtures.h"
#include "text/text.h"
#include "workfile/slot_records.h"
#include "write/links.h"
#include "write/repair.h"
#include "write/restore.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOldStamp = 0x01020304;
constexpr uint32_t kNewStamp = 0x11223344;

// A record: opener, id element, date element (day of January 2020), the
// rest of the head (ending in its 0xFF), the body; no terminator.
Bytes record(uint8_t code, uint16_t id, int day, const std::string& body, Bytes head_rest = {0xFF}) {
  Bytes b = {0xFE, code, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0x06, static_cast<uint8_t>(day),
             1, 40, 12, 0, 0};
  for (uint8_t c : head_rest) b.push_back(c);
  for (char c : body) b.push_back(static_cast<uint8_t>(c));
  return b;
}

Bytes keyword_element(const std::vector<std::string>& kws) {
  Bytes b = {0x1F};
  for (const auto& k : kws) {
    b.insert(b.end(), k.begin(), k.end());
    b.push_back(0);
  }
  b.push_back(0xFF);
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes tempsaved_file(const Bytes& rec, const std::string& textbase = "LAW", uint32_t stamp = kOldStamp) {
  return cat(test::header_bytes(kIndexFileType, textbase, stamp), rec);
}

// ---- the judging and the head, on bytes alone -------------------------------

struct HeadCase {
  const char* what;
  Bytes bytes;
  bool readable;
  uint16_t id;
  bool tool;
};

TEST(TempsavedHead, ReadsIdStampAndTool) {
  const HeadCase cases[] = {
      {"current", record(0x72, 7, 3, "x"), true, 7, false},
      {"purged has no id", record(0x82, 7, 3, "x"), true, 0, false},
      {"previous has no id", record(0x92, 7, 3, "x"), true, 0, false},
      {"tool", record(0x72, 7, 3, "x", {0x51, 0x00, 0xFF}), true, 7, true},
      {"keywords end the head", record(0x72, 9, 3, "x", keyword_element({"ab", "c"})), true, 9, false},
      {"0xFE inside a keyword", record(0x72, 7, 3, "x", {0x1F, 'a', 0xFE, 0x00, 0xFF}), false, 0, false},
      {"0xFF inside an id", {0xFE, 0x72, 0xFF, 0x00, 0xFF, 'x'}, false, 0, false},
      {"0xFE as a code", {0xFE, 0x72, 0x07, 0x00, 0xFE, 0xFF, 'x'}, false, 0, false},
      {"head runs past the data", {0xFE, 0x72, 0x07, 0x00, 0x06, 0x01, 0x01}, false, 0, false},
      {"head without its closer", {0xFE, 0x72, 0x07, 0x00}, false, 0, false},
      {"no opener", {0x20, 0x72, 0x07, 0x00, 0xFF, 'x'}, false, 0, false},
  };
  for (const auto& c : cases) {
    TempsavedHead h = read_tempsaved_head(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(h.readable, c.readable) << c.what;
    if (!c.readable) continue;
    EXPECT_EQ(h.id, c.id) << c.what;
    EXPECT_EQ(h.tool, c.tool) << c.what;
    uint8_t date[6] = {3, 1, 40, 12, 0, 0};
    EXPECT_EQ(h.stamp, pack_date_time(date)) << c.what;
  }
}

struct JudgeCase {
  const char* what;
  Bytes bytes;
  uint16_t flags;
  size_t n_after;  // 0: unchanged
};

TEST(TempsavedJudging, FindsDamage) {
  const Bytes sound = record(0x72, 5, 1, "ab");
  const Bytes group_of = {0xFC, 0xF1, 0xFE};
  const JudgeCase cases[] = {
      {"sound, ends at the data", sound, 0, 0},
      {"sound, ends at its 0x00", cat(cat(sound, {0x00}), {'j', 'u', 'n', 'k', 0xFF}), 0, sound.size()},
      {"0xFD too many", cat(sound, {0xFD, 0x00}), kFlagDamaged, 0},
      {"0xFC not closed", cat(sound, {0xFC, 'a', 0x00}), kFlagDamaged, 0},
      {"0xFF in the body", cat(sound, {0xFF, 'a', 0x00}), kFlagDamaged, 0},
      {"a link group", cat(sound, cat(group_of, {0x22, 0x07, 0x00, 0xFF, 0xFD, 0x00})), 0, 0},
      {"0xFE in a link", cat(sound, cat(group_of, {0x22, 0xFE, 0x00, 0xFF, 0xFD, 0x00})), kFlagDamaged, 0},
      {"an id in a group", cat(sound, cat(group_of, {0x72, 0x07, 0x00, 0xFF, 0xFD, 0x00})), kFlagDamaged, 0},
      {"purged id in a group", cat(sound, cat(group_of, {0x82, 0x07, 0x00, 0xFF, 0xFD, 0x00})), kFlagDamaged, 0},
      {"previous id in a group", cat(sound, cat(group_of, {0x92, 0x07, 0x00, 0xFF, 0xFD, 0x00})), kFlagDamaged, 0},
      {"keywords in a group", cat(sound, cat(group_of, {0x1F, 'a', 0x00, 0xFF, 0xFD, 0x00})), kFlagDamaged, 0},
      {"group not closed", cat(sound, cat(group_of, {0x22, 0x07, 0x00})), kFlagDamaged, 0},
      {"element past the end", cat(sound, cat(group_of, {0x54, 0x07})), kFlagDamaged, 0},
      {"empty keyword", record(0x72, 5, 1, "ab", {0x1F, 0x00, 'a', 0x00, 0xFF}),
       kFlagDamaged | kFlagKeywordsDamaged, 0},
      {"keyword without terminator", record(0x72, 5, 1, "ab", {0x1F, 'a', 0xFF}), kFlagDamaged | kFlagKeywordsDamaged,
       0},
      {"empty keyword element", record(0x72, 5, 1, "ab", {0x1F, 0xFF}), kFlagDamaged | kFlagKeywordsDamaged, 0},
      {"sound keywords", record(0x72, 5, 1, "ab", keyword_element({"one", "two"})), 0, 0},
      {"empty keyword between", record(0x72, 5, 1, "ab", {0x1F, 'a', 0x00, 0x00, 'b', 0x00, 0xFF}),
       kFlagDamaged | kFlagKeywordsDamaged, 0},
      // Pass 1 takes a 0x00 after a byte 0x1F for an empty keyword's end.
      {"keyword ending in 0x1F", record(0x72, 5, 1, "ab", {0x1F, 'a', 0x1F, 0x00, 0xFF}),
       kFlagDamaged | kFlagKeywordsDamaged, 0},
      {"0x1F inside a keyword", record(0x72, 5, 1, "ab", {0x1F, 'a', 0x1F, 'b', 0x00, 0xFF}), 0, 0},
  };
  for (const auto& c : cases) {
    size_t n = c.bytes.size();
    EXPECT_EQ(judge_tempsaved_text(c.bytes.data(), n), c.flags) << c.what;
    if (c.n_after != 0) {
      EXPECT_EQ(n, c.n_after) << c.what;
    }
  }
}

// ---- through the file system --------------------------------------------------

// A run of mode 'r' over dir/LAW that has reached the end of Pass 3 with
// the given old ids in its slots.
struct Regeneration {
  MemoryPlatform platform;
  RunState r{platform};
  fs::path dir;
  // What Pass 1 left: the input's header and the slots; the workfile, which
  // the tempsaved texts take no record of.
  ScanResult found;
  SlotRecords w;
  std::vector<uint16_t> renumber_map;

  Regeneration(const fs::path& d, std::vector<uint16_t> slot_ids, uint8_t repair = 1) : dir(d) {
    r.argument_directory = d.string();
    r.configure(test::make_config(d.string(), "LAW", 'r', [&](ParamBlock& p) { p.repair_damaged = repair; }));
    r.header_template = header_template_of(r.config());
    r.header_template.copy_stamp = kNewStamp;
    found.input = {decode_file_header(test::header_bytes(kTextFileType, "LAW", kOldStamp).data()), true};
    r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
    found.id_capacity = id_capacity_after(0);
    found.id_table = slot_ids;
    found.id_table.push_back(0);
    found.next_free_slot = static_cast<uint16_t>(slot_ids.size());
    number_ids();
  }

  // The map of old ids to new ids from the slots, as the run sequence builds it.
  void number_ids() { renumber_map = renumber_map_of(found.id_table, found.last_text_id); }

  // The restore of the files listed now, as a run whose Pass 1 scanned no
  // tempsaved file lists them; it may end the run.
  void restore_listed() {
    TempsavedPlan plan = plan_tempsaved(r, found, w, false);
    restore_tempsaved(r, plan, renumber_map);
  }

  void restore() {
    try {
      restore_listed();
    } catch (const RunEnded&) {
      ADD_FAILURE() << "the restore ended the run: " << r.end_message;
    }
  }

  // The files the restore wrote, by name.
  std::set<std::string> written() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.rfind("LAW$.", 0) == 0) names.insert(n);
    }
    return names;
  }

  // A written file's record, after its header (which must be this run's).
  Bytes record_of(const std::string& name) const {
    Bytes b = test::read_file(dir / name);
    EXPECT_GE(b.size(), kFileHeaderSize);
    if (b.size() < kFileHeaderSize) return {};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + kFileHeaderSize), test::header_bytes(kIndexFileType, "LAW", kNewStamp));
    return Bytes(b.begin() + kFileHeaderSize, b.end());
  }
};

// The record as this run writes it back: head code 0x72 and the new id.
Bytes as_written(Bytes rec, uint16_t new_id) {
  rec[1] = 0x72;
  rec[2] = static_cast<uint8_t>(new_id);
  rec[3] = static_cast<uint8_t>(new_id >> 8);
  return rec;
}

TEST(TempsavedRestore, NothingToRestoreTakesNoNumber) {
  TempDir dir;
  Regeneration g(dir.path(), {5});
  g.restore();
  EXPECT_EQ(g.r.tempsaved_number, 0);
  EXPECT_TRUE(g.written().empty());
}

struct VersionsCase {
  const char* what;
  int dollar_day, underscore_day;  // the "$" file is processed first
  bool dollar_written;
};

TEST(TempsavedRestore, NewestVersionOfAnIdWins) {
  const VersionsCase cases[] = {
      {"older first", 3, 9, false},
      {"newer first", 9, 3, true},
      {"equal stamps: the first", 5, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Bytes first = record(0x72, 7, c.dollar_day, "dollar");
    const Bytes second = record(0x72, 7, c.underscore_day, "underscore");
    test::write_file(dir / "LAW.$03", tempsaved_file(first));
    test::write_file(dir / "LAW._04", tempsaved_file(second));
    Regeneration g(dir.path(), {5, 7});
    g.restore();
    EXPECT_EQ(g.written(), (std::set<std::string>{"LAW$._01"}));
    EXPECT_EQ(g.record_of("LAW$._01"), as_written(c.dollar_written ? first : second, 2));
    EXPECT_EQ(g.r.tempsaved_number, 1);
  }
}

TEST(TempsavedRestore, DollarFilesFirstAndIdsRenumbered) {
  TempDir dir;
  // Id 7 is a text of the text file (slot 1); id 40 only a tempsaved text
  // (slot 2, after all of the text file's slots).
  const Bytes known = record(0x72, 7, 3, "known");
  const Bytes unknown = record(0x72, 40, 3, "unknown");
  test::write_file(dir / "LAW._01", tempsaved_file(known));
  test::write_file(dir / "LAW.$01", tempsaved_file(unknown));
  Regeneration g(dir.path(), {5, 7, 40});
  g.restore();
  EXPECT_EQ(g.written(), (std::set<std::string>{"LAW$._01", "LAW$._02"}));
  EXPECT_EQ(g.record_of("LAW$._01"), as_written(unknown, 3));
  EXPECT_EQ(g.record_of("LAW$._02"), as_written(known, 2));
}

TEST(TempsavedRestore, PurgedAndPreviousHeadsAreNeverMerged) {
  TempDir dir;
  const Bytes purged = record(0x82, 7, 3, "purged");
  const Bytes previous = record(0x92, 7, 4, "previous");
  test::write_file(dir / "LAW.$01", tempsaved_file(purged));
  test::write_file(dir / "LAW._01", tempsaved_file(previous));
  Regeneration g(dir.path(), {7});
  g.restore();
  EXPECT_EQ(g.written(), (std::set<std::string>{"LAW$._01", "LAW$._02"}));
  EXPECT_EQ(g.record_of("LAW$._01"), as_written(purged, 1));
  EXPECT_EQ(g.record_of("LAW$._02"), as_written(previous, 1));
}

// Unreadable heads and damaged tools are not written back; nothing else holds
// them, so each keeps its file, its text unchanged, under a number of its own.
TEST(TempsavedRestore, UnreadableHeadsAndToolsAreNotWrittenButKept) {
  TempDir dir;
  const Bytes unreadable = record(0x72, 7, 3, "x", {0x1F, 'a', 0xFE, 0x00, 0xFF});
  const Bytes cut = {0xFE, 0x72, 0x08, 0x00, 0x06, 0x01};
  const Bytes tool = record(0x72, 9, 3, "a\xFD", {0x51, 0x00, 0xFF});
  test::write_file(dir / "LAW._01", tempsaved_file(unreadable));
  test::write_file(dir / "LAW._02", tempsaved_file(cut));  // cut short
  test::write_file(dir / "LAW._03", tempsaved_file(tool));
  test::write_file(dir / "LAW._04", test::header_bytes(kIndexFileType, "LAW", kOldStamp));  // no text
  Regeneration g(dir.path(), {7, 8, 9});
  g.restore();
  // The damaged tool took number 1 before it was judged; the kept files
  // take 2 to 4, in the order met (the last file found first).
  EXPECT_EQ(g.written(), (std::set<std::string>{"LAW$._02", "LAW$._03", "LAW$._04"}));
  EXPECT_EQ(g.record_of("LAW$._02"), tool);
  EXPECT_EQ(g.record_of("LAW$._03"), cut);
  EXPECT_EQ(g.record_of("LAW$._04"), unreadable);
  EXPECT_EQ(g.r.tempsaved_number, 4);
}

TEST(TempsavedRestore, DamagedTextRepairedWhenRepairIsOn) {
  for (uint8_t repair : {1, 0}) {
    SCOPED_TRACE(repair);
    TempDir dir;
    test::write_file(dir / "LAW._01", tempsaved_file(record(0x72, 7, 3, "ab\xFD" "c")));
    Regeneration g(dir.path(), {7}, repair);
    g.restore();
    if (repair == 0) {
      // Kept unchanged, for a later run with repair on.
      ASSERT_EQ(g.written(), (std::set<std::string>{"LAW$._02"}));
      EXPECT_EQ(g.record_of("LAW$._02"), record(0x72, 7, 3, "ab\xFD" "c"));
      continue;
    }
    ASSERT_EQ(g.written(), (std::set<std::string>{"LAW$._01"}));
    Bytes out = g.record_of("LAW$._01");
    std::string s(out.begin(), out.end());
    EXPECT_NE(s.find("rgn_damaged"), std::string::npos);
    EXPECT_EQ(s.find('\xFD'), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 4), std::string("ab\xF0" "c"));
  }
}

// A damaged text that is kept is copied before the finish removes its file:
// a read of that file that fails at any point ends the run, the file in
// place, instead of keeping a copy cut short and losing the rest.
TEST(TempsavedRestore, AKeptFileThatCannotBeReadWholeEndsTheRunAndStays) {
  const Bytes damaged = record(0x72, 7, 3, "ab\xFD" "c");
  auto reads_of_source = [](Regeneration& g, long fail_at) {
    auto count = std::make_shared<long>(0);
    g.r.files.faults.fail_if = [count, fail_at](FileOp op, const std::string& host) {
      if (op != FileOp::read || host.find("LAW._01") == std::string::npos) return false;
      return ++*count == fail_at;
    };
    return count;
  };
  long reads = 0;
  {
    TempDir dir;
    test::write_file(dir / "LAW._01", tempsaved_file(damaged));
    Regeneration g(dir.path(), {7}, 0);
    auto count = reads_of_source(g, -1);
    g.restore();
    ASSERT_EQ(g.written(), (std::set<std::string>{"LAW$._02"}));
    reads = *count;
  }
  ASSERT_GE(reads, 2);
  for (long k = 1; k <= reads; ++k) {
    SCOPED_TRACE(k);
    TempDir dir;
    const Bytes file = tempsaved_file(damaged);
    test::write_file(dir / "LAW._01", file);
    Regeneration g(dir.path(), {7}, 0);
    reads_of_source(g, k);
    bool ended = false;
    try {
      g.restore_listed();
    } catch (const RunEnded&) {
      ended = true;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(g.r.end_message, "Error reading from disk.");
    EXPECT_EQ(test::read_file(dir / "LAW._01"), file);
  }
}

// A group that holds an id element is damage: the text is written back
// repaired, so the next regeneration finds it sound.
TEST(TempsavedRestore, IdElementInsideAGroupIsRepaired) {
  TempDir dir;
  Bytes body_bytes = {'a', 0xFC, 0xF1, 0xFE, 0x72, 0x07, 0x00, 0xFF, 0xFD, 'b'};
  Bytes rec = cat(record(0x72, 7, 3, ""), body_bytes);
  test::write_file(dir / "LAW._01", tempsaved_file(rec));
  Regeneration g(dir.path(), {7});
  g.restore();
  ASSERT_EQ(g.written(), (std::set<std::string>{"LAW$._01"}));
  Bytes out = g.record_of("LAW$._01");
  std::string s(out.begin(), out.end());
  EXPECT_NE(s.find("rgn_damaged"), std::string::npos);
  size_t n = out.size();
  EXPECT_EQ(judge_tempsaved_text(out.data(), n), 0);
}

TEST(TempsavedRestore, PreparedWithoutARunInTheBytesItIsGiven) {
  // Old id 5 becomes 1; the buffer is the text and the one byte after it.
  const std::vector<uint16_t> map = renumber_map_of(std::vector<uint16_t>{5, 0}, 0);
  RebuildSetting how;
  how.renumber_map = map;
  struct Case {
    const char* what;
    Bytes text;
    bool tool, repair;
    bool written;
    Bytes head;  // of a written text
    Bytes body;
  } cases[] = {
      {"sound", record(0x72, 5, 1, "ab"), false, true, true, record(0x72, 1, 1, "", {0xFF}), {'a', 'b'}},
      {"damaged, repaired", record(0x72, 5, 1, "a\xFD"), false, true, true,
       record(0x72, 1, 1, "", cat({0x1F}, cat(Bytes{'r', 'g', 'n', '_', 'd', 'a', 'm', 'a', 'g', 'e', 'd', 0}, {0xFF}))),
       {'a', 0xF0}},
      {"damaged, repair off", record(0x72, 5, 1, "a\xFD"), false, false, false, {}, {}},
      {"damaged tool", record(0x72, 5, 1, "a\xFD"), true, true, false, {}, {}},
      {"no head", Bytes{'a', 'b'}, false, true, false, {}, {}},
  };
  for (const Case& c : cases) {
    Bytes buffer = c.text;
    buffer.push_back(0xEE);
    std::optional<TempsavedWrite> w = prepare_tempsaved_text(buffer, c.text.size(), c.tool, c.repair, how);
    ASSERT_EQ(w.has_value(), c.written) << c.what;
    if (!w) continue;
    EXPECT_EQ(w->head, c.head) << c.what;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(w->body_length)), c.body) << c.what;
  }
}

TEST(TempsavedRestore, LongBodyIsCut) {
  TempDir dir;
  Bytes rec = record(0x72, 7, 3, "");
  const size_t head = rec.size();
  // The file holds a text of 32,800 bytes, of which 32,767 are read; a
  // group opens 20 bytes before the cut and closes at it.
  const size_t cut = kMaxWrittenText - head;
  Bytes body(32800 - head, 'x');
  body[cut - 20] = 0xFE;
  body[cut - 19] = 0x4F;  // a string element, ended by its 0x00
  body[cut - 1] = 0x00;
  body[cut] = 0xFF;
  test::write_file(dir / "LAW._01", tempsaved_file(cat(rec, body)));
  Regeneration g(dir.path(), {7});
  g.restore();
  Bytes out = g.record_of("LAW$._01");
  EXPECT_EQ(out.size(), head + cut - 20);
}

// ---- the scan in Pass 1 ----------------------------------------------------------

TEST(TempsavedScan, UnknownIdsTakeSlotsKnownIdsDoNot) {
  TempDir dir;
  const Bytes known = record(0x72, 7, 3, "known");
  const Bytes unknown = record(0x72, 40, 3, "unknown");
  // Pass 1 does not look inside the keyword list: this one is placed, and
  // only the restore leaves it out.
  const Bytes odd_keyword = record(0x72, 41, 3, "odd", {0x1F, 'a', 0xFE, 0x00, 0xFF});
  test::write_file(dir / "LAW._01", tempsaved_file(known));
  test::write_file(dir / "LAW._02", tempsaved_file(unknown));
  test::write_file(dir / "LAW.$01", tempsaved_file(odd_keyword));
  Regeneration g(dir.path(), {});
  open_slot_table(g.r, g.found);
  g.found.id_table[0] = 7;
  g.found.id_map[7] = 0;
  g.found.next_free_slot = 1;
  g.found.text_count = 1;
  TempsavedPlan plan;
  try {
    scan_tempsaved_kind(g.r, g.found, g.w, g.r.config().underscore_pattern, kFlagFromUnderscoreFile, plan);
    scan_tempsaved_kind(g.r, g.found, g.w, g.r.config().dollar_pattern, kFlagFromDollarFile, plan);
  } catch (const RunEnded&) {
    ADD_FAILURE() << g.r.end_message;
  }
  EXPECT_EQ(g.found.text_count, 3);
  EXPECT_EQ(g.found.id_table[1], 40);
  EXPECT_EQ(g.found.id_table[2], 41);
  EXPECT_EQ(g.found.id_table[3], 0);
  EXPECT_EQ(g.found.space_estimate, known.size() + unknown.size() + odd_keyword.size());
  ASSERT_EQ(plan.files.size(), 3u);
  for (const TempsavedFile& f : plan.files) EXPECT_TRUE(f.read) << f.path;
  EXPECT_TRUE(g.r.shown.empty());
}

struct ScanCase {
  int files;
  bool ends;
};

TEST(TempsavedScan, TooManyFilesOfOneKind) {
  for (const ScanCase c : {ScanCase{511, false}, ScanCase{512, true}}) {
    SCOPED_TRACE(c.files);
    TempDir dir;
    for (int i = 0; i < c.files; ++i) {
      auto pair = base36_pair(static_cast<uint16_t>(i + 1));
      test::write_file(dir / (std::string("LAW._") + pair[0] + pair[1]), tempsaved_file({}));
    }
    Regeneration g(dir.path(), {});
    bool ended = false;
    TempsavedPlan plan;
    try {
      plan = plan_tempsaved(g.r, g.found, g.w, true);
    } catch (const RunEnded&) {
      ended = true;
    }
    EXPECT_EQ(ended, c.ends);
    if (c.ends) {
      EXPECT_EQ(g.r.end_message, msg::kTooManyTempsaved);
      EXPECT_TRUE(plan.files.empty());
    } else {
      EXPECT_EQ(plan.files.size(), 511u);
    }
    // A Pass 1 that scanned no tempsaved file lists them all, for the restore.
    Regeneration listing(dir.path(), {});
    try {
      EXPECT_EQ(plan_tempsaved(listing.r, listing.found, listing.w, false).files.size(), static_cast<size_t>(c.files));
    } catch (const RunEnded&) {
      ADD_FAILURE() << listing.r.end_message;
    }
  }
}

// The plan lists the "_" files, then the "$" files, each kind from the last
// found to the first, and says what Pass 1 did with each; the restore writes
// back in that order, gives no file the number of a "_" file Pass 1 could
// not open, and marks a file it cannot open now for the finish to leave.
TEST(TempsavedPlan, ListsOnceWhatTheRestoreAndTheFinishTake) {
  TempDir dir;
  test::write_file(dir / "LAW._01", tempsaved_file(record(0x72, 7, 3, "seven")));
  test::write_file(dir / "LAW._02", tempsaved_file(record(0x72, 8, 3, "unopened")));
  test::write_file(dir / "LAW._03", tempsaved_file(record(0x72, 9, 3, "nine")));
  test::write_file(dir / "LAW.$01", tempsaved_file(record(0x72, 10, 3, "ten")));
  Regeneration g(dir.path(), {});
  open_slot_table(g.r, g.found);
  bool restoring = false;
  g.r.files.faults.fail_open_if = [&](const std::string& host, OpenMode mode) {
    const std::string name = fs::path(host).filename().string();
    return mode == OpenMode::read_only && (name == "LAW._02" || (restoring && name == "LAW._03"));
  };
  TempsavedPlan plan;
  try {
    plan = plan_tempsaved(g.r, g.found, g.w, true);
  } catch (const RunEnded&) {
    ADD_FAILURE() << g.r.end_message;
  }
  struct Want {
    const char* name;
    uint16_t kind;
    int number;
    bool read, unopened;
  } const want[] = {
      {"LAW._03", kFlagFromUnderscoreFile, 3, true, false},
      {"LAW._02", kFlagFromUnderscoreFile, 2, false, true},
      {"LAW._01", kFlagFromUnderscoreFile, 1, true, false},
      {"LAW.$01", kFlagFromDollarFile, 1, true, false},
  };
  ASSERT_EQ(plan.files.size(), std::size(want));
  for (size_t k = 0; k < std::size(want); ++k) {
    const TempsavedFile& f = plan.files[k];
    SCOPED_TRACE(want[k].name);
    EXPECT_EQ(f.path.substr(f.path.find_last_of("\\/") + 1), want[k].name);
    EXPECT_EQ(f.kind, want[k].kind);
    EXPECT_EQ(f.number, want[k].number);
    EXPECT_EQ(f.read, want[k].read);
    EXPECT_EQ(f.unopened, want[k].unopened);
    EXPECT_EQ(f.host.empty(), !want[k].read);
    EXPECT_FALSE(f.left);
  }
  // Ids 9, 7 and 10 took slots 0 to 2, in the order scanned: new ids 1 to 3.
  g.number_ids();
  restoring = true;
  try {
    restore_tempsaved(g.r, plan, g.renumber_map);
  } catch (const RunEnded&) {
    ADD_FAILURE() << g.r.end_message;
  }
  // "$01" takes number 1 and "_01" number 4: 2 and 3 are those of the
  // files that cannot be opened, which the restore passes over and leaves.
  EXPECT_EQ(g.written(), (std::set<std::string>{"LAW$._01", "LAW$._04"}));
  EXPECT_EQ(g.record_of("LAW$._01"), as_written(record(0x72, 10, 3, "ten"), 3));
  EXPECT_EQ(g.record_of("LAW$._04"), as_written(record(0x72, 7, 3, "seven"), 2));
  const bool left[] = {true, true, false, false};
  for (size_t k = 0; k < plan.files.size(); ++k) EXPECT_EQ(plan.files[k].left, left[k]) << plan.files[k].path;
}

}  // namespace
}  // namespace vuk
