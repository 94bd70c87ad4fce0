// The damage judge: one text's bytes judged by the rule of Pass 1, and vuk
// check judging a regenerated textbase by that rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "text/judge.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

const Bytes kHead = {0xFE, 0x72, 0x05, 0x00, 0xFF};
const Bytes kDate = {0x06, 14, 3, 15, 10, 15, 0};  // 1995-03-14 10:15:00
const Bytes kLaterDate = {0x06, 20, 5, 16, 11, 12, 14};

uint32_t stamp_of(const Bytes& date) { return pack_date_time(date.data() + 1); }

struct JudgeCase {
  const char* what;
  Bytes text;
  uint16_t flags;  // damaged, keywords_damaged, has_links, tool
  TextEnd ended_by;
  size_t length;
  size_t resume;
  bool dropped = false;
};

TEST(JudgeText, FollowsTheRulesOfThePass1Scan) {
  const uint16_t D = kFlagDamaged, K = kFlagKeywordsDamaged, L = kFlagHasLinks;
  const Bytes group_keywords = {0xFE, 0x1F, 'i', 0x00, 0xFF};
  const JudgeCase cases[] = {
      {"sound", cat({kHead, {'a', 'b', 0x00}}), 0, TextEnd::terminator, 7, 8},
      {"a keyword element closes a group of the body", cat({kHead, {'a'}, group_keywords, {'b', 0x00}}), 0,
       TextEnd::terminator, 12, 13},
      {"after a link", cat({kHead, {0xFE, 0x22, 0x01, 0x00, 0x1F, 'i', 0x00, 0xFF, 0x00}}), L, TextEnd::terminator, 13,
       14},
      {"an empty keyword in a group", cat({kHead, {0xFE, 0x1F, 0x00, 0xFF, 0x00}}), D | K, TextEnd::terminator, 9, 10},
      {"0xFE inside a keyword list is not looked at", cat({kHead, {0xFE, 0x1F, 'i', 0xFE, 0x00, 0xFF, 0x00}}), 0,
       TextEnd::terminator, 11, 12},
      {"a keyword ending in 0x1F", Bytes{0xFE, 0x72, 0x05, 0x00, 0x1F, 'a', 0x1F, 0x00, 0xFF, 0x00}, D | K,
       TextEnd::terminator, 9, 10},
      {"stray closer", cat({kHead, {'a', 0xFF, 'b', 0x00}}), D, TextEnd::closer, 6, 7},
      {"closer too many, the text goes on", cat({kHead, {0xFD, 'b', 0x00}}), D, TextEnd::terminator, 7, 8},
      {"bracket left open at the end of the data", cat({kHead, {0xFC, 'b'}}), D, TextEnd::end_of_data, 7, 7},
      {"an id element in a group: the next text starts there", cat({kHead, {'a', 0xFE, 0x72, 0x06, 0x00, 0xFF}}), D,
       TextEnd::opener, 6, 6},
      {"a bad byte in a group: the scan goes on after it", cat({kHead, {'a', 0xFE, 0x22, 0x01, 0xFF, 'x', 0x00}}), D,
       TextEnd::opener, 6, 10},
      {"a group cut off by the end of the data", cat({kHead, {'a', 0xFE, 0x22, 0x01}}), D, TextEnd::end_of_data, 9, 9},
      {"a bad byte in its own head", Bytes{0xFE, 0x72, 0x05, 0x00, 0x22, 0x01, 0xFF, 'a', 0x00}, 0,
       TextEnd::end_of_data, 6, 7, true},
      {"its own head cut off", Bytes{0xFE, 0x72, 0x05, 0x00, 0x4F, 'a'}, 0, TextEnd::end_of_data, 6, 6, true},
  };
  for (const auto& c : cases) {
    const TextVerdict v = judge_text(c.text);
    EXPECT_EQ(v.dropped, c.dropped) << c.what;
    EXPECT_EQ(v.ended_by, c.ended_by) << c.what;
    EXPECT_EQ(v.length, c.length) << c.what;
    EXPECT_EQ(v.resume, c.resume) << c.what;
    if (!c.dropped) {
      EXPECT_EQ(v.flags & (D | K | L | kFlagTool), c.flags) << c.what;
    }
    EXPECT_EQ(v.id, 5) << c.what;
  }
}

TEST(JudgeText, TakesTheLastDateOfTheHeadAndOfTheGroupsItKeeps) {
  const Bytes head = cat({{0xFE, 0x72, 0x05, 0x00}, kDate, {0xFF}});
  TextVerdict v = judge_text(cat({head, {'a', 0xFE}, kLaterDate, {0xFF, 0x00}}));
  EXPECT_TRUE(v.sound());
  EXPECT_EQ(v.stamp, stamp_of(kLaterDate));
  // A group that ends the text takes back what its elements gave.
  v = judge_text(cat({head, {'a', 0xFE}, kLaterDate, {0x51, 0xFE, 0xFF, 0x00}}));
  EXPECT_EQ(v.ended_by, TextEnd::opener);
  EXPECT_EQ(v.stamp, stamp_of(kDate));
  EXPECT_EQ(v.flags & kFlagTool, 0);
  // Elements before the id element count for the text it starts.
  v = judge_text(cat({{0xFE}, kDate, {0x51, 0x00, 0x72, 0x05, 0x00, 0xFF, 'a', 0x00}}));
  EXPECT_TRUE(v.sound());
  EXPECT_EQ(v.stamp, stamp_of(kDate));
  EXPECT_NE(v.flags & kFlagTool, 0);
}

TEST(JudgeText, ASecondIdElementIsCountedAndTheTextGoesOnUnderIt) {
  const TextVerdict v = judge_text(Bytes{0xFE, 0x72, 0x05, 0x00, 0x92, 0x07, 0x00, 0xFF, 'a', 0x00});
  EXPECT_EQ(v.id_code, 0x92);
  EXPECT_EQ(v.id, 7);
  EXPECT_FALSE(v.damaged());
  ASSERT_EQ(v.damage.size(), 1u);
  EXPECT_EQ(v.damage[0].kind, DamageKind::second_id);
  EXPECT_FALSE(v.sound());
}

TEST(JudgeText, ReadsNothingPastTheBytesItIsGiven) {
  // Each prefix of a text with every kind of element, in a buffer of
  // exactly its size (the sanitizer build catches a read past it).
  const Bytes text = cat({{0xFE, 0x72, 0x05, 0x00}, kDate, {0x4F, 'a', 0x00, 0x1F, 'k', 0x00, 0xFF, 'b', 0xFC},
                          {0xFE, 0x54, 1, 0, 2, 3, 0x1F, 'i', 0x00, 0xFF, 0xFD, 0x00}});
  for (size_t n = 0; n <= text.size(); ++n) {
    std::vector<uint8_t> exact(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    const TextVerdict v = judge_text(exact);
    EXPECT_LE(v.length, n);
    EXPECT_LE(v.resume, n);
  }
}

TEST(ElementScan, JudgesAnElementHandedOverInPieces) {
  // A string element split after each byte ends at its 0x00, as in one piece.
  const Bytes payload = {'a', 'b', 0x00, 'x'};
  ElementScan whole(0x4F);
  size_t taken = 0;
  EXPECT_EQ(whole.feed(payload.data(), payload.size(), taken), ElementScan::Step::end);
  EXPECT_EQ(taken, 3u);
  ElementScan pieces(0x4F);
  size_t at = 0;
  for (ElementScan::Step s = ElementScan::Step::more; s == ElementScan::Step::more; at += taken)
    s = pieces.feed(payload.data() + at, 1, taken);
  EXPECT_EQ(at, 3u);
  // A bad byte in a link's payload; a keyword list's empty keyword, then its end.
  ElementScan link(0x22);
  EXPECT_EQ(link.feed(Bytes{0x01, 0xFF}.data(), 2, taken), ElementScan::Step::bad_byte);
  EXPECT_EQ(taken, 1u);
  const Bytes list = {0x00, 'a', 0x00, 0xFF};
  ElementScan keywords(kCodeKeywords);
  EXPECT_EQ(keywords.feed(list.data(), list.size(), taken), ElementScan::Step::empty_keyword);
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(keywords.feed(list.data() + 1, list.size() - 1, taken), ElementScan::Step::end);
  EXPECT_EQ(taken, 2u);
  EXPECT_FALSE(keywords.faulty_close());
}

// ---- a regenerated textbase, judged by vuk check ------------------------------

const std::string kBin = VUK_BINARY_DIR;

Result vuk(const std::string& args) { return run_shell(kBin + "/vuk " + args, ""); }

// The text file without its header, whose copy stamp each run draws anew.
Bytes texts_of(const fs::path& p) {
  Bytes b = read_file(p);
  return Bytes(b.begin() + std::min<std::ptrdiff_t>(18, static_cast<std::ptrdiff_t>(b.size())), b.end());
}

struct GroupCase {
  const char* what;
  Bytes group;  // a group of the first text's body, in a bracket
};

// A keyword element or a date element inside a group of a body: the
// regeneration takes the text for sound and writes it as it is (the date
// going into .TPT), and vuk check finds the result consistent, so that a
// second regeneration changes nothing.
TEST(VukCheck, JudgesAGroupOfABodyAsTheRegenerationDoes) {
  const GroupCase cases[] = {
      {"a keyword element", {0xFE, 0x1F, 'i', 'n', 0x00, 0xFF}},
      {"a keyword element after a link", {0xFE, 0x22, 0x02, 0x00, 0x1F, 'i', 0x00, 'j', 0x00, 0xFF}},
      {"a date element", cat({{0xFE}, kLaterDate, {0xFF}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TextBuilder t;
    t.head(0x72, 1).date(14, 3, 15, 10, 15, 0).keywords({"one"});
    t.text("Text one ").raw({0xFC, 0x01}).raw(c.group).text("x").raw({0xFD, 0x00, 0x00, 0x00, 0x00});
    t.record(0x72, 2, "Text two", {"two"});
    write_file(d / "LAW.VUK", t.bytes);
    const std::string tb = (d / "LAW").string();
    Result r = vuk("regen " + tb + " --yes");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Result check = vuk("check " + tb);
    EXPECT_EQ(check.status, 0) << check.out;
    const Bytes first = texts_of(d / "LAW.VUK");
    ASSERT_EQ(vuk("regen " + tb + " --yes").status, 0);
    EXPECT_EQ(texts_of(d / "LAW.VUK"), first);
    check = vuk("check " + tb);
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

}  // namespace
}  // namespace vuk::test
