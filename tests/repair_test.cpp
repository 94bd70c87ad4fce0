/*
 * Checks rebuild_text, and repair_body on its own, against byte strings written out by hand. A
 * stored text goes in; its new head comes back as the return value and its body is left at the
 * front of the same buffer, with the new length in the descriptor. Fixture::rebuild wraps that
 * call for the table of cases and for the tests on renumbering, long texts and random bytes, while
 * the tests on allocation and exact buffer sizes call the functions directly. Two tests feed a
 * repaired text back in, so no repair may leave bytes that another repair would change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "format/format.h"
#include "text/codes.h"
#include "write/links.h"
#include "write/repair.h"

namespace vuk {
namespace {

using V = std::vector<uint8_t>;

V operator+(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
V s(const std::string& t) { return V(t.begin(), t.end()); }
// A keyword with its NUL.
V kw(const std::string& t) { return s(t) + V{0}; }

// Has no closing 0xFF, so a case can append more elements before it. The id is stored low byte
// first: 5 is 0x05, 0x00.
const V kOldHead = {0xFE, 0x72, 0x05, 0x00};  // opener and id element, id 5
const V kNewHead = {0xFE, 0x72, 0x07, 0x00};  // as written with new id 7
const V kDamagedKeywords = V{0x1F} + kw("rgn_damaged") + V{0xFF};

// D marks the text as damaged; K adds the flag for its keywords, and the table uses K where the
// fault lies in the 0x1F element.
constexpr uint16_t D = kFlagDamaged;
constexpr uint16_t K = kFlagDamaged | kFlagKeywordsDamaged;

// A RecordBuffer and an IdTable (numbered from 0), with no run around them.
struct Fixture {
  // Stale bytes everywhere: a walk that strays past a text meets closers.
  V buffer = V(kRecordBufferSize + kRecordBufferSlack, 0xFF);
  std::vector<uint16_t> id_table = {0};
  // Runs rebuild_text over text (opener through its ending byte).
  std::optional<V> rebuild(const V& text, uint16_t flags, V& body, Half half = Half::current, uint16_t new_id = 7) {
    // The text must fit, since std::copy checks nothing. Behind it stay the 0xFF fill or the bytes
    // of an earlier call on this Fixture.
    std::copy(text.begin(), text.end(), buffer.begin());
    TextDescriptor d;
    // The length leaves out the ending byte, whatever its value: FE 72 05 00 FF 61 00 has 7 bytes
    // and gives 6. An empty text would make the subtraction wrap.
    d.length = static_cast<uint16_t>(text.size() - 1);
    d.flags = flags;
    const std::vector<uint16_t> map = renumber_map_of(id_table, 0);
    RebuildSetting how;
    how.renumber_map = map;
    auto head = rebuild_text(buffer, how, d, half, new_id);
    // By now the body has moved to offset 0, over the old head, and d.length is the body's.
    // Without a head these bytes mean nothing, so callers check the optional first.
    body.assign(buffer.begin(), buffer.begin() + d.length);
    return head;
  }
};

// text includes its ending byte, which is 0x00, 0xFF or 0xFE depending on what stopped the text.
// With dropped set, head and body are not compared.
struct RepairCase {
  const char* name;
  V text;
  uint16_t flags;
  bool dropped;
  V head;
  V body;
};

// Take the bracket left open after 'x': the text has 14 bytes and a length of 13, the 5 head bytes
// come off, and the closer 0xFD makes the body of 8 into 9. Where a letter follows the group, the
// closer overwrites that letter and the length stays the same.
TEST(RebuildText, RepairTable) {
  const uint8_t i1 = 0x21, i2 = 0x01;  // a valid id in a link
  // A single wrong byte is overwritten in place, while a faulty element or group is cut out and
  // the rest moves up. The empty first keyword shows the former: in 00 61 62 00 the first NUL
  // turns into '_', which joins it to the next keyword as "_ab".
  const RepairCase cases[] = {
      {"sound text: new code and id, terminator trimmed", kOldHead + V{0xFF} + s("ab") + V{0}, 0, false,
       kNewHead + V{0xFF}, s("ab")},
      {"empty first keyword becomes '_'", kOldHead + V{0x1F, 0x00} + s("ab") + V{0, 0xFF} + s("x") + V{0}, K, false,
       kNewHead + V{0x1F} + kw("rgn_damaged") + kw("_ab") + V{0xFF}, s("x")},
      {"unterminated keyword loses its last character", kOldHead + V{0x1F} + s("ab") + V{0xFF, 'x', 0}, K, false,
       kNewHead + V{0x1F} + kw("rgn_damaged") + kw("a") + V{0xFF}, s("x")},
      {"blank in a keyword becomes '_'", kOldHead + V{0x1F} + kw("a b") + V{0xFF, 'x', 0}, K, false,
       kNewHead + V{0x1F} + kw("rgn_damaged") + kw("a_b") + V{0xFF}, s("x")},
      {"unterminated one-character keyword goes rather than staying empty",
       kOldHead + V{0x1F} + kw("a") + s("b") + V{0xFF, 'x', 0}, K, false,
       kNewHead + V{0x1F} + kw("rgn_damaged") + kw("a") + V{0xFF}, s("x")},
      {"element of one unterminated character goes", kOldHead + V{0x1F, 'b', 0xFF, 'x', 0}, K, false,
       kNewHead + kDamagedKeywords, s("x")},
      {"empty keyword element goes", kOldHead + V{0x1F, 0xFF, 'x', 0}, K, false, kNewHead + kDamagedKeywords, s("x")},
      {"head code 0x41, damaged: dropped", V{0xFE, 0x41, 0x05, 0x00, 0xFF, 'x', 0}, D, true, {}, {}},
      {"head code 0x41, sound: written with an id element in front",
       V{0xFE, 0x41, 0x05, 0x00, 0xFF, 'x', 0}, 0, false, kNewHead + V{0x41, 0x05, 0x00, 0xFF}, s("x")},
      {"0xFD without opener becomes 0xF0", kOldHead + V{0xFF} + s("ab") + V{0xFD} + s("c") + V{0}, D, false,
       kNewHead + kDamagedKeywords, s("ab") + V{0xF0} + s("c")},
      {"stray 0xFF becomes 0xF0", kOldHead + V{0xFF, 'a', 0xFF, 'b', 0}, D, false, kNewHead + kDamagedKeywords,
       V{'a', 0xF0, 'b'}},
      {"stray 0xFF that ended the text becomes 0xF0", kOldHead + V{0xFF, 'a', 'b', 0xFF}, D, false,
       kNewHead + kDamagedKeywords, V{'a', 'b', 0xF0}},
      {"unclosed bracket is closed, one byte longer",
       kOldHead + V{0xFF, 'x', 0xFC, 0xF1, 0xFE, 0x22, i1, i2, 0xFF, 0x00}, D, false, kNewHead + kDamagedKeywords,
       V{'x', 0xFC, 0xF1, 0xFE, 0x22, i1, i2, 0xFF, 0xFD}},
      {"unclosed bracket at position 0 is closed too", kOldHead + V{0xFF, 0xFC, 0xF1, 0xFE, 0x22, i1, i2, 0xFF, 0x00},
       D, false, kNewHead + kDamagedKeywords, V{0xFC, 0xF1, 0xFE, 0x22, i1, i2, 0xFF, 0xFD}},
      {"unclosed bracket with a group followed by text: the text byte becomes the closer",
       kOldHead + V{0xFF, 0xFC, 0x03, 0x10, 0x13, 0xFE, 0x22, i1, i2, 0xFF, 'a', 'b', 0x00}, D, false,
       kNewHead + kDamagedKeywords, V{0xFC, 0x03, 0x10, 0x13, 0xFE, 0x22, i1, i2, 0xFF, 0xFD, 'b'}},
      {"unclosed bracket before a letter becomes 0xF0", kOldHead + V{0xFF, 'x', 0xFC, 'a', 'b', 0}, D, false,
       kNewHead + kDamagedKeywords, V{'x', 0xF0, 'a', 'b'}},
      {"group running off the end cuts the body at its opener",
       kOldHead + V{0xFF, 'a', 0xFE, 0x22, i1, i2, 'b', 'c', 0x00}, D, false, kNewHead + kDamagedKeywords, s("a")},
      {"text ended by the next opener: the group is cut", kOldHead + V{0xFF, 'a', 'b', 0xFE}, D, false,
       kNewHead + kDamagedKeywords, s("ab")},
      {"group whose first element is 0x72 goes whole", kOldHead + V{0xFF, 'a', 0xFE, 0x72, i1, i2, 0xFF, 'b', 0},
       D, false, kNewHead + kDamagedKeywords, s("ab")},
      {"the byte that moves into a removed group's place is examined",
       kOldHead + V{0xFF, 'a', 0xFE, 0x72, i1, i2, 0xFF, 0xFD, 'b', 0}, D, false, kNewHead + kDamagedKeywords,
       V{'a', 0xF0, 'b'}},
      {"group whose second element is faulty keeps its first and its closer",
       kOldHead + V{0xFF, 'a', 0xFE, 0x22, i1, i2, 0x82, 0x01, 0x00, 0xFF, 'b', 0}, D, false,
       kNewHead + kDamagedKeywords, V{'a', 0xFE, 0x22, i1, i2, 0xFF, 'b'}},
      {"resynchronisation looks no further than the body (stale 0xFF after it)",
       kOldHead + V{0xFF, 'a', 0xFE, 0x72, i1, i2, 'b', 0}, D, false, kNewHead + kDamagedKeywords, s("a")},
      {"resynchronisation meeting an opener first cuts at the group",
       kOldHead + V{0xFF, 'a', 0xFE, 0x22, 0xFE, 0x01, 0xFF, 'b', 0}, D, false, kNewHead + kDamagedKeywords,
       s("a")},
      {"no 0xFF at all: no head, dropped (sound)", kOldHead + s("ab") + V{0}, 0, true, {}, {}},
      {"no 0xFF at all: no head, dropped (damaged)", kOldHead + s("ab") + V{0}, D, true, {}, {}},
      {"no opener at byte 0: no head, dropped", V{0x92, 0x72, 0x05, 0x00, 0xFF, 'a', 0}, 0, true, {}, {}},
      {"closer before byte 4: dropped", V{0xFE, 0x72, 0x05, 0xFF, 'a', 0}, 0, true, {}, {}},
      {"id byte 0xFE: the id element is cut, dropped", V{0xFE, 0x72, 0x05, 0xFE, 0x06, 0xFF, 'a', 0}, D, true, {}, {}},
      {"bad element after the id: cut from the head",
       kOldHead + V{0x22, 0x05, 0xFE, 0x06, 0x1F} + kw("k") + V{0xFF, 'a', 0}, D, false, kNewHead + kDamagedKeywords,
       s("a")},
      {"damaged tool: repaired without marker", kOldHead + V{0x51, 0x00, 0xFF, 'a', 0xFD, 0}, D | kFlagTool, false,
       kNewHead + V{0x51, 0x00, 0xFF}, V{'a', 0xF0}},
      {"purged text: current code and rgn_purged in front", V{0xFE, 0x82, 0x05, 0x00, 0x1F} + kw("k") + V{0xFF, 'a', 0},
       kFlagPurged, false, kNewHead + V{0x1F} + kw("rgn_purged") + kw("k") + V{0xFF}, s("a")},
      {"purged text that already carries rgn_purged keeps one, in front",
       V{0xFE, 0x82, 0x05, 0x00, 0x1F} + kw("k") + kw("rgn_purged") + V{0xFF, 'a', 0}, kFlagPurged, false,
       kNewHead + V{0x1F} + kw("rgn_purged") + kw("k") + V{0xFF}, s("a")},
      {"a stored Rgn_purged is another keyword",
       V{0xFE, 0x82, 0x05, 0x00, 0x1F} + kw("Rgn_purged") + V{0xFF, 'a', 0}, kFlagPurged, false,
       kNewHead + V{0x1F} + kw("rgn_purged") + kw("Rgn_purged") + V{0xFF}, s("a")},
      {"second id element: the last one moves to the front, the other goes",
       kOldHead + V{0x06, 1, 2, 3, 4, 5, 6, 0x92, 0x09, 0x00, 0xFF, 'a', 0}, D, false,
       kNewHead + V{0x06, 1, 2, 3, 4, 5, 6} + kDamagedKeywords, s("a")},
      {"id element behind another element moves to the front",
       V{0xFE, 0x06, 1, 2, 3, 4, 5, 6, 0x72, 0x05, 0x00, 0xFF, 'a', 0}, 0, false,
       kNewHead + V{0x06, 1, 2, 3, 4, 5, 6, 0xFF}, s("a")},
  };
  // A new Fixture for each case keeps the bytes of a longer earlier text from lying behind a
  // shorter one.
  for (const auto& c : cases) {
    Fixture f;
    V body;
    auto head = f.rebuild(c.text, c.flags, body);
    if (c.dropped) {
      EXPECT_FALSE(head.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(head.has_value()) << c.name;
    EXPECT_EQ(*head, c.head) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
}

// The half decides the code: the purged 0x82 is written as 0x92 here, where the table's current
// half gets 0x72. The order of the two markers is fixed too.
TEST(RebuildText, PreviousVersionOfPurgedDamagedTextCarriesBothMarkers) {
  Fixture f;
  V body;
  auto head = f.rebuild(V{0xFE, 0x82, 0x05, 0x00, 0xFF, 'a', 0}, kFlagPurged | kFlagDamaged, body, Half::previous, 9);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (V{0xFE, 0x92, 0x09, 0x00, 0x1F} + kw("rgn_purged") + kw("rgn_damaged") + V{0xFF}));
}

// With a new id of 0 the id comes from the head's own elements, through the map. The head holds 5
// and then 9; the last one counts, so the result is 1, where the first would give 2. The surplus
// element is gone from the new head.
TEST(RebuildText, NewIdZeroRenumbersTheLastIdElementOfTheHead) {
  Fixture f;
  f.id_table = {9, 5, 0};  // old 9 becomes 1, old 5 becomes 2
  V body;
  auto head = f.rebuild(kOldHead + V{0x72, 0x09, 0x00, 0xFF, 'a', 0}, D, body, Half::current, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (V{0xFE, 0x72, 0x01, 0x00} + kDamagedKeywords));
}

TEST(RebuildText, RepairedTextIsSoundOnASecondPass) {
  // What a repair leaves must need no repair: the second run changes nothing.
  const V texts[] = {
      kOldHead + V{0xFF, 0xFC, 0xF1, 0xFE, 0x22, 0x21, 0x01, 0xFF, 0x00},
      kOldHead + V{0xFF, 'a', 0xFE, 0x72, 1, 1, 0xFF, 0xFD, 0xFC, 'b', 0},
      kOldHead + V{0x1F, 'a', 0, 'b', 0xFF, 0xFF, 0xFD, 0xFE, 0x22, 1, 0},
  };
  for (const auto& t : texts) {
    Fixture f;
    V body1, body2;
    auto head1 = f.rebuild(t, D, body1);
    ASSERT_TRUE(head1);
    auto again = *head1 + body1 + V{0};
    // D is still set although the head already carries rgn_damaged, so the equal heads below also
    // show that the marker is not added twice.
    auto head2 = f.rebuild(again, D, body2);
    ASSERT_TRUE(head2);
    EXPECT_EQ(*head2, *head1);
    EXPECT_EQ(body2, body1);
  }
}

TEST(RebuildText, HeadBufferAllocationFailureIsFatal) {
  MemoryPlatform platform;
  RunState r(platform);
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
  r.fail_alloc = [](AllocSite s) { return s == AllocSite::head_buffer; };
  const std::vector<uint16_t> map = renumber_map_of(std::vector<uint16_t>{0}, 0);
  const RebuildSetting how = rebuild_setting(r, map);
  // A text without a head takes no head buffer.
  const V no_head = {'a', 'b', 0};
  std::copy(no_head.begin(), no_head.end(), r.record_buffer.begin());
  TextDescriptor d;
  d.length = 2;
  // Comes first, with the failing hook already set: no exception here shows that the missing head
  // is noticed before the buffer is asked for.
  EXPECT_FALSE(rebuild_text(r.record_buffer, how, d, Half::current, 7));
  const V text = kOldHead + V{0xFF, 'a', 0};
  std::copy(text.begin(), text.end(), r.record_buffer.begin());
  d.length = static_cast<uint16_t>(text.size() - 1);
  // The refusal has to throw; an empty optional would look like a text that was merely dropped.
  EXPECT_THROW(rebuild_text(r.record_buffer, how, d, Half::current, 7), RunEnded);
  EXPECT_EQ(r.outcome, RunOutcome::fatal);
  EXPECT_EQ(r.end_message, "Error: insufficient memory.");
}

TEST(RebuildText, TextHandedOverExactlyStaysInItsBytes) {
  // The buffer is the text alone, without the room after it (the sanitizer
  // catches any access past it): the closer of a bracket left open goes
  // where the head was.
  const V text = kOldHead + V{0xFF, 'a', 0xFC, 0xF1, 0xFE, 0x22, 0x01, 0x00, 0xFF, 0x00};
  V exact = text;
  TextDescriptor d;
  d.length = static_cast<uint16_t>(text.size() - 1);
  d.flags = D;
  auto head = rebuild_text(exact, RebuildSetting{}, d, Half::current, 7);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, kNewHead + kDamagedKeywords);
  EXPECT_EQ(V(exact.begin(), exact.begin() + d.length), (V{'a', 0xFC, 0xF1, 0xFE, 0x22, 0x01, 0x00, 0xFF, 0xFD}));
}

TEST(RepairBody, ABracketCloserWithoutRoomNeutralisesTheOpener) {
  // Body and its 0x00 fill the buffer: no room for a closer after the group.
  V b = {'a', 0xFC, 0xF1, 0xFE, 0x22, 0x01, 0x00, 0xFF, 0x00};
  TextDescriptor d;
  // Index 8 is the ending 0x00, the last of 9 bytes. A closer would make the body 9 and need a
  // tenth byte for the 0x00, so the opener at index 1 turns into 0xF0 instead.
  d.length = 8;
  repair_body(b, d);
  EXPECT_EQ(b, (V{'a', 0xF0, 0xF1, 0xFE, 0x22, 0x01, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(d.length, 8);
  // A length that claims more than the buffer holds is cut to it.
  V small = {'a', 0xFD, 'b'};
  // With 3 bytes in the buffer the length falls from 200 to 2: the last byte goes to the ending
  // 0x00, which costs the 'b'.
  d.length = 200;
  repair_body(small, d);
  EXPECT_EQ(small, (V{'a', 0xF0, 0x00}));
  EXPECT_EQ(d.length, 2);
}

TEST(RebuildText, LongDamagedTextStaysInsideTheBuffer) {
  // A body of 0xFC bytes up to the length cap, ending in a group: every
  // bracket is unclosed and the closer goes after the last byte.
  Fixture f;
  V text = kOldHead + V{0xFF};
  while (text.size() < kMaxMeasuredLength - 7) text.push_back(0xFC);
  // The filler stops 7 bytes short of the cap and these 7 reach it exactly. The group is what
  // earns the last bracket a closer rather than 0xF0.
  text = text + V{0xFC, 0xF1, 0xFE, 0x22, 0x01, 0x01, 0xFF};
  text.push_back(0x00);
  ASSERT_EQ(text.size(), kMaxMeasuredLength + 1u);
  V body;
  auto head = f.rebuild(text, D, body);
  ASSERT_TRUE(head);
  EXPECT_EQ(body.back(), 0xFD);
  // The 5 head bytes and the ending 0 go and one closer comes: minus 6 plus 1. A second closer
  // would break the equality.
  EXPECT_EQ(body.size(), text.size() - 5);
}

TEST(RebuildText, GeneratedDamagedTextsStayInTheirBytes) {
  // Byte soups rich in the bytes the repair acts on, of every length class;
  // the sanitizer build watches every access. What the repair leaves is
  // repaired the same way again.
  std::mt19937 rng(7);
  const uint8_t special[] = {0x00, 0xFC, 0xFD, 0xFE, 0xFF, 0x1F, 0x22, 0x54, 0x72, 0x92, 0xF1, 0x03, 0x10, 0x13, 0x4F};
  for (int round = 0; round < 3000; ++round) {
    // Every hundredth round, starting with 0, has 20000 to 31999 bytes before any prefix, the
    // others 1 to 120.
    size_t n = round % 100 == 0 ? 20000 + rng() % 12000 : 1 + rng() % 120;
    V text = {0xFE};
    for (size_t i = 1; i < n; ++i)
      text.push_back(rng() % 2 ? special[rng() % sizeof special] : static_cast<uint8_t>('a' + rng() % 26));
    // Random bytes seldom form an id element, so every third round starts with a sound one to get
    // past the head more often.
    if (round % 3 == 0) text = kOldHead + text;
    uint16_t flags = static_cast<uint16_t>(rng() % 2 ? K : D);
    if (rng() % 3 == 0) flags |= kFlagHasLinks;
    if (rng() % 4 == 0) flags |= kFlagPurged;
    Fixture f;
    f.id_table = {0x0105, 0x0022, 0};
    V body;
    auto head = f.rebuild(text, flags, body, rng() % 2 ? Half::previous : Half::current,
                          static_cast<uint16_t>(rng() % 3));
    if (!head) continue;
    ASSERT_GE(head->size(), 5u);
    EXPECT_EQ(head->back(), 0xFF);
    EXPECT_EQ(std::count(head->begin(), head->end(), 0xFF), 1);
    EXPECT_LE(body.size(), text.size());
    V body2;
    // The links already hold new ids, so kFlagHasLinks is cleared to keep them from being
    // renumbered twice: old 0x0022 became 2, and 2 is no old id in this table. Heads are not
    // compared, as the first pass may have written the previous half and this one writes the
    // current.
    auto head2 = f.rebuild(*head + body + V{0}, flags & ~kFlagHasLinks, body2, Half::current, get_u16(head->data() + 2));
    ASSERT_TRUE(head2) << round;
    EXPECT_EQ(body2, body) << round;
  }
}

}  // namespace
}  // namespace vuk
