#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/access_key.h"
#include "index/pass2.h"
#include "keywords/dictionary.h"
#include "messages/messages.h"
#include "support/fixtures.h"
#include "support/textbase_rig.h"
#include "text/text.h"

namespace vuk {
namespace {

using test::TextbaseRig;

// One text of the input: its flags as Pass 1 would have left them and the
// keywords of its keyword element (none: no keyword element).
struct Text {
  uint16_t flags = 0;
  std::vector<std::string> keywords;
};

uint8_t head_code(uint16_t flags) {
  if (flags & kFlagPreviousVersion) return kCodePrevious;
  if (flags & kFlagPurged) return kCodePurged;
  return kCodeCurrent;
}

// Appends the texts as records and returns their slot records.
std::vector<SlotRecord> add_texts(test::TextBuilder& tb, const std::vector<Text>& texts) {
  std::vector<SlotRecord> slots;
  for (size_t i = 0; i < texts.size(); ++i) {
    SlotRecord s;
    s.current.offset = static_cast<int32_t>(tb.size());
    tb.record(head_code(texts[i].flags), static_cast<uint16_t>(i + 1), "body " + std::to_string(i), texts[i].keywords);
    s.current.length = static_cast<uint16_t>(tb.size() - 1 - static_cast<size_t>(s.current.offset));
    s.current.flags = texts[i].flags;
    slots.push_back(s);
  }
  return slots;
}

// Writes the input text file and the workfile, creates the file set (mode
// 'r') and runs Pass 2; true when the pass ended the run. counts, when
// given, takes what the pass counted.
bool run_pass2_over(TextbaseRig& rig, const std::vector<uint8_t>& input, const std::vector<SlotRecord>& slots,
                    Pass2Counts* counts = nullptr) {
  test::write_file(rig.input(), input);
  rig.write_workfile(slots);
  return rig.ends_run([&] {
    if (rig.r.regenerating()) create_file_set(rig.r, {});
    const Pass2Counts got = run_pass2(rig.r, rig.workfile, rig.found.last_text_id);
    if (counts) *counts = got;
  });
}

// Keyword ids of .KEY entries in file order, from the first id on.
std::map<std::string, uint16_t> ids_of(const std::vector<std::string>& key_order, uint16_t first = 6) {
  std::map<std::string, uint16_t> ids;
  uint16_t id = first;
  for (const auto& k : key_order) {
    ids[k] = id;
    id = static_cast<uint16_t>(id + (k.size() + 4) / 4);
  }
  return ids;
}

struct IndexFiles {
  std::vector<uint8_t> tix, tky;
};

// The .TIX and .TKY of a new file set after Pass 2, given the keyword list
// of every id from 1 on (an empty list: no record, zero entry).
IndexFiles expected_index(const std::vector<std::vector<uint16_t>>& lists) {
  IndexFiles f;
  f.tix = test::rig_header(kIndexFileType);
  f.tix.resize(f.tix.size() + 6, 0);
  f.tky = test::rig_header(kIndexFileType);
  f.tky.resize(f.tky.size() + 2, 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    uint8_t entry[6] = {};
    if (!lists[i].empty()) {
      const uint16_t length = static_cast<uint16_t>(6 + 2 * lists[i].size());
      put_u32(entry, static_cast<uint32_t>(f.tky.size()));
      put_u16(entry + 4, length);
      uint8_t word[2];
      put_u16(word, static_cast<uint16_t>(i + 1));
      f.tky.insert(f.tky.end(), word, word + 2);
      f.tky.insert(f.tky.end(), {0xFF, 0xFF});
      for (uint16_t k : lists[i]) {
        put_u16(word, k);
        f.tky.insert(f.tky.end(), word, word + 2);
      }
      f.tky.insert(f.tky.end(), {0, 0});
    }
    f.tix.insert(f.tix.end(), entry, entry + 6);
  }
  return f;
}

struct Pass2Case {
  const char* name;
  std::vector<Text> texts;
  std::vector<std::vector<std::string>> lists;  // indexed keywords per text
  std::vector<std::string> key_order;           // .KEY entries in order
  uint16_t text_count, damaged, purged_restored, tools;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Pass2Case& c, std::ostream* os) { *os << c.name; }

class Pass2Table : public ::testing::TestWithParam<Pass2Case> {};

TEST_P(Pass2Table, WritesTheExpectedIndexFiles) {
  const Pass2Case& c = GetParam();
  TextbaseRig rig;
  test::TextBuilder tb("NEW");
  std::vector<SlotRecord> slots = add_texts(tb, c.texts);
  Pass2Counts counts;
  ASSERT_FALSE(run_pass2_over(rig, tb.bytes, slots, &counts)) << rig.r.end_message;

  std::map<std::string, uint16_t> ids = ids_of(c.key_order);
  std::vector<std::vector<uint16_t>> lists;
  for (const auto& l : c.lists) {
    lists.emplace_back();
    for (const auto& k : l) {
      ASSERT_TRUE(ids.count(k)) << k;
      lists.back().push_back(ids[k]);
    }
  }
  IndexFiles want = expected_index(lists);
  EXPECT_EQ(test::read_file(rig.target("TIX")), want.tix);
  EXPECT_EQ(test::read_file(rig.target("TKY")), want.tky);
  EXPECT_EQ(test::read_file(rig.target("KEY")), test::key_file_bytes(c.key_order));
  EXPECT_EQ(counts.texts, c.text_count);
  EXPECT_EQ(counts.summary.damaged_repaired, c.damaged);
  EXPECT_EQ(counts.summary.purged_restored, c.purged_restored);
  EXPECT_EQ(counts.summary.tools_restored, c.tools);
  EXPECT_EQ(rig.r.keywords.size(), 0u);  // released at the end of the pass
}

constexpr uint16_t kDamagedKeywords = kFlagDamaged | kFlagKeywordsDamaged;  // 0x0021

INSTANTIATE_TEST_SUITE_P(
    Textbases, Pass2Table,
    ::testing::Values(
        Pass2Case{"previous_version_alone_is_indexed_as_the_current_text",
                  {{0, {"cat"}}, {kFlagPreviousVersion, {"dog"}}, {0, {"emu"}}},
                  {{"Cat"}, {"Dog"}, {"Emu"}},
                  {"Cat", "Dog", "Emu"},
                  3, 0, 0, 0},
        Pass2Case{"texts_without_keywords",
                  {{0, {}}, {0, {"emu"}}, {kFlagHasLinks, {}}},
                  {{}, {"Emu"}, {}},
                  {"Emu"},
                  3, 0, 0, 0},
        Pass2Case{"damaged_keyword_element_gets_the_marker_only",
                  {{kDamagedKeywords, {"cat", "dog"}}, {kDamagedKeywords, {}}},
                  {{"Rgn_damaged"}, {"Rgn_damaged"}},
                  {"Rgn_damaged"},
                  2, 2, 0, 0},
        Pass2Case{"damaged_purged_text",
                  {{kFlagDamaged | kFlagPurged, {"cat"}}},
                  {{"Rgn_purged", "Rgn_damaged", "Cat"}},
                  {"Rgn_purged", "Rgn_damaged", "Cat"},
                  1, 1, 1, 0},
        Pass2Case{"purged_tools_get_no_marker",
                  {{kFlagPurged | kFlagTool, {"cat"}}, {kFlagPurged | kFlagTool, {}}, {kFlagTool, {"dog"}}},
                  {{"Cat"}, {}, {"Dog"}},
                  {"Cat", "Dog"},
                  3, 0, 0, 2},
        Pass2Case{"marker_already_stored_is_not_listed_again",
                  {{kFlagPurged, {"Rgn_purged", "cat"}}, {kFlagDamaged, {"dog", "Rgn_damaged"}},
                   {kFlagPurged, {"rgn_purged"}}},
                  {{"Rgn_purged", "Cat"}, {"Dog", "Rgn_damaged"}, {"Rgn_purged", "Rgn_purged"}},
                  {"Rgn_purged", "Cat", "Dog", "Rgn_damaged"},
                  3, 1, 2, 0},
        Pass2Case{"repeated_keyword_listed_at_its_last_place",
                  {{0, {"Cat", "dog", "Cat"}}},
                  {{"Dog", "Cat"}},
                  {"Dog", "Cat"},
                  1, 0, 0, 0},
        Pass2Case{"keywords_differing_in_case_as_stored",
                  {{0, {"cat", "Cat"}}, {0, {"CAT"}}},
                  {{"Cat", "Cat"}, {"Cat"}},
                  {"Cat"},
                  2, 0, 0, 0},
        Pass2Case{"leading_bang_dropped",
                  {{0, {"!cat", "!!x", "!"}}},
                  {{"Cat", "!x", ""}},
                  {"Cat", "!x", ""},
                  1, 0, 0, 0},
        Pass2Case{"accents_keep_their_case_rule",
                  {{0, {"\x82lan", "\x8Aze", "\x90T\x90"}}},
                  {{"\x90lan", "\x8Aze", "\x90t\x82"}},
                  {"\x90lan", "\x8Aze", "\x90t\x82"},
                  1, 0, 0, 0},
        Pass2Case{"same_keyword_across_texts_keeps_one_id",
                  {{0, {"law"}}, {0, {"order", "law"}}, {kFlagDamaged, {"law"}}},
                  {{"Law"}, {"Order", "Law"}, {"Rgn_damaged", "Law"}},
                  {"Law", "Order", "Rgn_damaged"},
                  3, 1, 0, 0}),
    [](const ::testing::TestParamInfo<Pass2Case>& info) { return std::string(info.param.name); });

TEST(Pass2, KeywordListStopsAt4095Ids) {
  TextbaseRig rig;
  std::vector<std::string> kws;
  for (int i = 0; i < 4200; ++i) kws.push_back("k" + std::to_string(i));
  test::TextBuilder tb("NEW");
  std::vector<SlotRecord> slots = add_texts(tb, {{kFlagDamaged | kFlagPurged, kws}});
  ASSERT_FALSE(run_pass2_over(rig, tb.bytes, slots)) << rig.r.end_message;

  std::vector<std::string> order = {"Rgn_purged", "Rgn_damaged"};
  for (int i = 0; i < 4093; ++i) order.push_back("K" + std::to_string(i));
  std::map<std::string, uint16_t> ids = ids_of(order);
  std::vector<uint16_t> list;
  for (const auto& k : order) list.push_back(ids[k]);
  ASSERT_EQ(list.size(), kMaxListedKeywords);
  IndexFiles want = expected_index({list});
  EXPECT_EQ(test::read_file(rig.target("TIX")), want.tix);
  EXPECT_EQ(test::read_file(rig.target("TKY")), want.tky);
  EXPECT_EQ(test::read_file(rig.target("KEY")), test::key_file_bytes(order));
}

class Pass2Chunks : public ::testing::TestWithParam<int> {};

// Records across two workfile chunks: the .TIX entries run on without a gap,
// and the ids 510 and 511 (low bytes 0xFE and 0xFF) are passed over.
TEST_P(Pass2Chunks, EntriesAreContiguousAndInvalidIdsSkipped) {
  const int count = GetParam();
  TextbaseRig rig;
  std::vector<Text> texts;
  for (int i = 0; i < count; ++i) texts.push_back({0, {"w" + std::to_string(i)}});
  test::TextBuilder tb("NEW");
  std::vector<SlotRecord> slots = add_texts(tb, texts);
  Pass2Counts counts;
  ASSERT_FALSE(run_pass2_over(rig, tb.bytes, slots, &counts)) << rig.r.end_message;

  std::vector<std::string> order;
  for (int i = 0; i < count; ++i) order.push_back("W" + std::to_string(i));
  std::map<std::string, uint16_t> ids = ids_of(order);
  std::vector<std::vector<uint16_t>> lists;  // by id - 1; invalid ids keep an empty list
  uint16_t id = 0;
  for (int i = 0; i < count; ++i) {
    id = next_valid_id(id);
    lists.resize(id);
    lists[id - 1u] = {ids[order[static_cast<size_t>(i)]]};
  }
  IndexFiles want = expected_index(lists);
  EXPECT_EQ(test::read_file(rig.target("TIX")), want.tix);
  EXPECT_EQ(test::read_file(rig.target("TKY")), want.tky);
  EXPECT_EQ(counts.texts, count);
  if (count > 510) {
    std::vector<uint8_t> tix = test::read_file(rig.target("TIX"));
    for (int skipped : {510, 511})
      for (int b = 0; b < 6; ++b) EXPECT_EQ(tix[18 + 6 * skipped + b], 0);
    std::vector<uint8_t> tky = test::read_file(rig.target("TKY"));
    const uint32_t at = get_u32(&tix[18 + 6 * 512]);
    EXPECT_EQ(get_u16(&tky[at]), 512);  // the text after the one with id 509
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, Pass2Chunks, ::testing::Values(300, 513));

TEST(Pass2, TextsAcrossTheEndOfTheRecordBufferAreReadAgain) {
  // A first text of 32,000 bytes; the second starts inside the stretch the
  // buffer holds and ends beyond it, the third ends exactly at the end of
  // the stretch (its ending byte outside it), the last one ends at the end
  // of the file without an ending byte.
  TextbaseRig rig;
  test::TextBuilder tb("NEW");
  std::vector<SlotRecord> slots;
  auto add = [&](const std::vector<std::string>& kws, size_t body, bool terminated = true) {
    SlotRecord s;
    s.current.offset = static_cast<int32_t>(tb.size());
    tb.head(kCodeCurrent, static_cast<uint16_t>(slots.size() + 1)).keywords(kws).text(std::string(body, 'b'));
    s.current.length = static_cast<uint16_t>(tb.size() - static_cast<size_t>(s.current.offset));
    if (terminated) tb.raw({0});
    slots.push_back(s);
  };
  add({"first"}, 32000);
  add({"second", "crossing"}, 1000);
  const size_t start = static_cast<size_t>(slots[1].current.offset);
  // Third text: length chosen so that start + 32,768 is its ending byte.
  const size_t third_at = tb.size();
  const size_t third_head = 4 + 1 + 6 + 1;  // opener, id, 0x1F "third" 0x00, 0xFF
  add({"third"}, start + kRecordBufferSize - third_at - third_head);
  ASSERT_EQ(static_cast<size_t>(slots[2].current.offset) + slots[2].current.length, start + kRecordBufferSize);
  add({"fourth"}, 3, false);
  ASSERT_FALSE(run_pass2_over(rig, tb.bytes, slots)) << rig.r.end_message;

  std::vector<std::string> order = {"First", "Second", "Crossing", "Third", "Fourth"};
  std::map<std::string, uint16_t> ids = ids_of(order);
  IndexFiles want = expected_index({{ids["First"]}, {ids["Second"], ids["Crossing"]}, {ids["Third"]}, {ids["Fourth"]}});
  EXPECT_EQ(test::read_file(rig.target("TIX")), want.tix);
  EXPECT_EQ(test::read_file(rig.target("TKY")), want.tky);
}

TEST(Pass2, WalksStopAtTheTextsBytes) {
  // Descriptors that do not match the bytes (a keyword element that runs
  // past the text's length, a length beyond the end of the file): nothing
  // outside the text is read, and only whole keywords are taken.
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    int cut;  // bytes of the record left out of the length
    std::vector<std::string> list;
  } cases[] = {
      {"element cut inside a keyword", {0xFE, 0x72, 1, 0, 0x1F, 'a', 'b', 0, 'c', 'd', 0, 0xFF, 'x', 0}, 6, {"Ab"}},
      {"element without its closer", {0xFE, 0x72, 1, 0, 0x1F, 'a', 'b', 0, 'c', 'd', 0}, 0, {"Ab", "Cd"}},
      {"keyword without its NUL", {0xFE, 0x72, 1, 0, 0x1F, 'a', 'b', 0, 'c', 'd', 0xFF, 0}, 1, {"Ab"}},
      {"head cut inside an element", {0xFE, 0x72, 1, 0, 0x4F, 'a', 'b'}, 0, {}},
  };
  for (const auto& c : cases) {
    TextbaseRig rig;
    // Stale bytes in the buffer beyond what is read would read as keywords.
    for (size_t i = 0; i < rig.r.record_buffer.size(); ++i) rig.r.record_buffer[i] = i % 2 ? 0 : 'z';
    test::TextBuilder tb("NEW");
    SlotRecord s;
    s.current.offset = static_cast<int32_t>(tb.size());
    s.current.length = static_cast<uint16_t>(static_cast<int>(c.record.size()) - c.cut);
    tb.raw(c.record);
    ASSERT_FALSE(run_pass2_over(rig, tb.bytes, {s})) << c.name;
    std::map<std::string, uint16_t> ids = ids_of(c.list);
    std::vector<uint16_t> list;
    for (const auto& k : c.list) list.push_back(ids[k]);
    EXPECT_EQ(test::read_file(rig.target("TKY")), expected_index({list}).tky) << c.name;
  }
}

TEST(Pass2, ATextPastTheEndOfTheFileOrAReadThatFailsEndsTheRun) {
  // The file no longer holds what Pass 1 found there, or cannot be read:
  // nothing is indexed from bytes that are not the text's.
  const std::vector<uint8_t> record = {0xFE, 0x72, 1, 0, 0x1F, 'a', 'b', 0, 0xFF};
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "read fails" : "length past the end");
    TextbaseRig rig;
    test::TextBuilder tb("NEW");
    SlotRecord s;
    s.current.offset = static_cast<int32_t>(tb.size());
    s.current.length = static_cast<uint16_t>(record.size() + (failing ? 0 : 40));
    tb.raw(record);
    const std::string input = rig.input().string();
    if (failing) rig.r.files.faults.fail_if = [&](FileOp op, const std::string& host) { return op == FileOp::read && host == input; };
    EXPECT_TRUE(run_pass2_over(rig, tb.bytes, {s}));
    EXPECT_EQ(rig.r.end_message, msg::kReadFailed);
  }
}

TEST(Pass2, AppendKeepsTheIdsOfTheTargetsKeywords) {
  // The target LAW holds ids 1 to 3 and the keywords Cat (6), Dog (7) and
  // Rgn_damaged (8); the input's texts continue both.
  TextbaseRig rig('a');
  rig.found.last_text_id = 3;
  ASSERT_FALSE(rig.ends_run([&] { create_file_set(rig.r, {}); }));
  std::vector<uint8_t> tix = test::read_file(rig.target("TIX"));
  tix.resize(tix.size() + 3 * 6, 0);
  test::write_file(rig.target("TIX"), tix);
  std::vector<uint8_t> tky = test::read_file(rig.target("TKY"));
  tky.resize(tky.size() + 10, 0x33);  // records of the target's texts
  test::write_file(rig.target("TKY"), tky);
  test::write_file(rig.target("KEY"), test::key_file_bytes({"Cat", "Dog", "Rgn_damaged"}));
  ASSERT_FALSE(rig.ends_run([&] { load_keyword_file(rig.r); }));

  test::TextBuilder tb("NEW");
  std::vector<SlotRecord> slots = add_texts(tb, {{0, {"dog", "emu"}}, {kFlagDamaged, {"fox"}}});
  ASSERT_FALSE(run_pass2_over(rig, tb.bytes, slots)) << rig.r.end_message;

  EXPECT_EQ(test::read_file(rig.target("KEY")), test::key_file_bytes({"Cat", "Dog", "Rgn_damaged", "Emu", "Fox"}));
  const uint16_t emu = 6 + 1 + 1 + 3, fox = emu + 1;
  std::vector<uint8_t> want_tky = tky;
  const uint32_t first_record = static_cast<uint32_t>(want_tky.size());
  for (uint16_t w : {uint16_t{4}, uint16_t{0xFFFF}, uint16_t{7}, emu, uint16_t{0}, uint16_t{5}, uint16_t{0xFFFF},
                     uint16_t{8}, fox, uint16_t{0}}) {
    uint8_t b[2];
    put_u16(b, w);
    want_tky.insert(want_tky.end(), b, b + 2);
  }
  EXPECT_EQ(test::read_file(rig.target("TKY")), want_tky);
  std::vector<uint8_t> want_tix = tix;
  for (uint32_t at : {first_record, first_record + 10}) {
    uint8_t e[6];
    put_u32(e, at);
    put_u16(e + 4, 10);
    want_tix.insert(want_tix.end(), e, e + 6);
  }
  EXPECT_EQ(test::read_file(rig.target("TIX")), want_tix);
}

TEST(Pass2, EscEndsTheRunAndKeepsWhatWasWritten) {
  TextbaseRig rig;
  rig.platform.escape_at_poll = 2;
  test::TextBuilder tb("NEW");
  std::vector<SlotRecord> slots = add_texts(tb, {{0, {"cat"}}, {0, {"dog"}}});
  ASSERT_TRUE(run_pass2_over(rig, tb.bytes, slots));
  EXPECT_EQ(rig.r.outcome, RunOutcome::escaped);
  EXPECT_TRUE(rig.r.end_message.empty());
  // The first text's record went out; no .TIX entry of the chunk did.
  EXPECT_EQ(test::read_file(rig.target("TIX")).size(), 24u);
  EXPECT_EQ(test::read_file(rig.target("TKY")).size(), 20u + 8u);
}

TEST(Pass2, FailuresEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(TextbaseRig&)> arrange;
    const char* message;
  } cases[] = {
      {"short write", [](TextbaseRig& rig) { rig.r.files.faults.short_write_at = rig.r.files.writes + 1; },
       msg::kDiskFull},
      {"no input", [](TextbaseRig& rig) { std::filesystem::remove(rig.input()); }, msg::kCantOpenInput},
      {"no .TKY", [](TextbaseRig& rig) { std::filesystem::remove(rig.target("TKY")); }, msg::kDiskFull},
      {"chunk", [](TextbaseRig& rig) { rig.r.fail_alloc = [](AllocSite s) { return s == AllocSite::workfile_chunk; }; },
       msg::kNoMemory},
      {"staging", [](TextbaseRig& rig) { rig.r.fail_alloc = [](AllocSite s) { return s == AllocSite::staging; }; },
       msg::kNoMemory},
  };
  for (const auto& c : cases) {
    TextbaseRig rig;
    test::TextBuilder tb("NEW");
    std::vector<SlotRecord> slots = add_texts(tb, {{0, {"cat"}}});
    test::write_file(rig.input(), tb.bytes);
    rig.write_workfile(slots);
    ASSERT_FALSE(rig.ends_run([&] { create_file_set(rig.r, {}); }));
    c.arrange(rig);
    ASSERT_TRUE(rig.ends_run([&] { run_pass2(rig.r, rig.workfile, rig.found.last_text_id); })) << c.name;
    EXPECT_EQ(rig.r.end_message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace vuk
