#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "format/format.h"
#include "messages/messages.h"
#include "text/codes.h"
#include "workfile/link_places.h"
#include "write/links.h"
#include "write/repair.h"

namespace vuk {
namespace {

using V = std::vector<uint8_t>;

V operator+(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
V kw(const std::string& t) {
  V v(t.begin(), t.end());
  v.push_back(0);
  return v;
}

// A renumbering map over an IdTable and a RecordBuffer, with no run around them.
struct Fixture {
  std::vector<uint16_t> map;
  V buffer = V(kRecordBufferSize + kRecordBufferSlack, 0);
  Fixture(uint16_t last_text_id, const std::vector<uint16_t>& cells) : map(renumber_map_of(cells, last_text_id)) {}
  uint16_t renumber(uint16_t old_id) {
    uint8_t b[2];
    put_u16(b, old_id);
    renumber_id(map, b);
    return get_u16(b);
  }
  RebuildSetting setting() const {
    RebuildSetting how;
    how.renumber_map = map;
    return how;
  }
};

TEST(RenumberId, Table) {
  struct Case {
    uint16_t last_text_id;
    std::vector<uint16_t> cells;
    uint16_t old_id, new_id;
  } cases[] = {
      {0, {10, 20, 30, 40, 50, 0}, 50, 5},
      {0, {10, 20, 30, 40, 50, 0}, 10, 1},
      {250, {10, 20, 30, 40, 50, 0}, 10, 251},
      {250, {10, 20, 30, 40, 50, 0}, 20, 252},
      {250, {10, 20, 30, 40, 50, 0}, 30, 253},
      {250, {10, 20, 30, 40, 50, 0}, 40, 256},  // 254 and 255 are not valid ids
      {250, {10, 20, 30, 40, 50, 0}, 50, 257},
      {0, {10, 20, 0}, 99, 0},                  // no cell holds it
      {0, {10, 20, 0}, 0, 0},                   // 0 is the end mark, never a slot
      {0, {10, 0, 30}, 30, 0},                  // the walk ends at the first 0 cell
      {0, {0xFFFF, 7, 0xFFFF, 0}, 0xFFFF, 1},   // unusable ids: the first cell wins
      {0, {0xFFFF, 7, 0xFFFF, 0}, 7, 2},
      {5, {3, 0}, 3, 6},
  };
  for (const auto& c : cases) {
    Fixture f(c.last_text_id, c.cells);
    EXPECT_EQ(f.renumber(c.old_id), c.new_id) << c.last_text_id << " " << c.old_id;
  }
}

TEST(RenumberId, TheRunBuildsItsMapFromItsIdTable) {
  const std::vector<uint16_t> id_table = {4, 0};
  const std::vector<uint16_t> map = renumber_map_of(id_table, 9);
  uint8_t b[2] = {4, 0};
  renumber_id(map, b);
  EXPECT_EQ(get_u16(b), 10);
  // A map that does not reach an id gives it 0.
  put_u16(b, 4);
  renumber_id({}, b);
  EXPECT_EQ(get_u16(b), 0);
}

TEST(RenumberId, ARunWithoutItsMapEndsInsteadOfRenumberingEveryIdTo0) {
  MemoryPlatform platform;
  RunState r(platform);
  EXPECT_THROW(rebuild_setting(r, {}), RunEnded);
  EXPECT_EQ(r.end_message, msg::kInternalError);
}

TEST(RenumberLinks, OnlyLinkElementsInsideGroups) {
  // Old 10 becomes 1, old 20 becomes 2.
  Fixture f(0, {10, 20, 0});
  const V body = {'a', 0x22, 10, 'y',                              // 0x22 in the text: untouched
                  0xFE, 0x22, 10, 0, 0x52, 20, 0, 0x54, 20, 0, 0xAA, 0xBB, 0x64, 99, 0, 0x11, 0x22,
                  0x10, 0x4F, 'x', 0x22, 0, 0xFF,                   // other elements carried
                  'b', 0xFE, 0x22, 20, 0, 0xFF, 0x52, 10, 0, 0x00,  // after the group: text again
                  0xFE, 0x22, 10, 0, 0xFF};                         // after the terminator: not scanned
  const V want = {'a', 0x22, 10, 'y',
                  0xFE, 0x22, 1, 0, 0x52, 2, 0, 0x54, 2, 0, 0xAA, 0xBB, 0x64, 0, 0, 0x11, 0x22,
                  0x10, 0x4F, 'x', 0x22, 0, 0xFF,
                  'b', 0xFE, 0x22, 2, 0, 0xFF, 0x52, 10, 0, 0x00,
                  0xFE, 0x22, 10, 0, 0xFF};
  std::copy(body.begin(), body.end(), f.buffer.begin());
  renumber_links(std::span(f.buffer).first(body.size()), f.map);
  EXPECT_EQ(V(f.buffer.begin(), f.buffer.begin() + body.size()), want);
}

TEST(RenumberLinks, ElementReachingPastTheBodyIsLeftAlone) {
  Fixture f(0, {10, 0});
  const V body = {0xFE, 0x22, 10, 0, 0x54, 10};
  // Handed over exactly: a read past the body is caught by the sanitizer.
  V exact = body;
  renumber_links(exact, f.map);
  EXPECT_EQ(exact, (V{0xFE, 0x22, 1, 0, 0x54, 10}));
}

TEST(RenumberLinks, HeadLinksStayWhenATextIsRebuilt) {
  Fixture f(0, {10, 20, 0});
  const V text = {0xFE, 0x72, 20, 0, 0x22, 10, 0, 0xFF, 0xFE, 0x22, 10, 0, 0xFF, 0};
  std::copy(text.begin(), text.end(), f.buffer.begin());
  TextDescriptor d;
  d.length = static_cast<uint16_t>(text.size() - 1);
  d.flags = kFlagHasLinks;
  auto head = rebuild_text(f.buffer, f.setting(), d, Half::current, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (V{0xFE, 0x72, 2, 0, 0x22, 10, 0, 0xFF}));
  EXPECT_EQ(V(f.buffer.begin(), f.buffer.begin() + d.length), (V{0xFE, 0x22, 1, 0, 0xFF}));
}

// Places as LinkPlaces keeps them: offsets from the text's opener, as gaps.
V gaps_of(const std::vector<size_t>& places) {
  LinkPlaces kept;
  EXPECT_TRUE(kept.open());
  size_t last = 0;
  for (size_t p : places) {
    EXPECT_TRUE(kept.add_gap(static_cast<int64_t>(p - last)));
    last = p;
  }
  return V(kept.gaps().begin(), kept.gaps().end());
}

// The gaps in their two widths read back as they were written; a gap that
// cannot be kept adds nothing, and a full room takes nothing more.
TEST(LinkPlaces, GapsReadBackAsWrittenAndWhatCannotBeKeptAddsNothing) {
  LinkPlaces kept;
  ASSERT_TRUE(kept.open());
  const int64_t gaps[] = {1, 254, 255, 256, 0xFFFF};
  for (int64_t g : gaps) EXPECT_TRUE(kept.add_gap(g)) << g;
  EXPECT_EQ(V(kept.gaps().begin(), kept.gaps().end()),
            (V{1, 254, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF}));
  size_t k = 0, place = 0;
  for (int64_t g : gaps) {
    const size_t before = place;
    ASSERT_TRUE(next_link_place(kept.gaps(), k, place));
    EXPECT_EQ(place - before, static_cast<size_t>(g));
  }
  EXPECT_FALSE(next_link_place(kept.gaps(), k, place));
  for (int64_t g : {int64_t{0}, int64_t{-3}, int64_t{0x10000}}) EXPECT_FALSE(kept.add_gap(g)) << g;
  EXPECT_EQ(kept.gap_count, 11u);
  while (kept.add_gap(300)) {
  }
  EXPECT_LE(kept.gap_count, LinkPlaces::kGapBytes);
  EXPECT_GT(kept.gap_count + 3, LinkPlaces::kGapBytes);
  EXPECT_FALSE(kept.add_gap(1));
}

TEST(RenumberLinksAt, RenumbersAtThePlacesOrChangesNothing) {
  // Old 10 becomes 1, old 20 becomes 2; the body starts 8 bytes after the
  // opener (a head of 8 bytes).
  Fixture f(0, {10, 20, 0});
  V body(600, 'a');
  body[3] = 0xFE, body[4] = 0x22, put_u16(&body[5], 10), body[7] = 0xFF;
  body[500] = 0xFE, body[501] = 0x54, put_u16(&body[502], 20), body[506] = 0xFF;
  V want = body;
  put_u16(&want[5], 1);
  put_u16(&want[502], 2);
  struct Case {
    const char* name;
    V gaps;
    uint32_t count;
    bool done;
  } cases[] = {
      {"both places, one gap past 255", gaps_of({8 + 5, 8 + 502}), 2, true},
      {"a place in the head", gaps_of({7, 8 + 502}), 2, false},
      {"a place whose id runs past the body", gaps_of({8 + 5, 8 + 599}), 2, false},
      {"more links than places", gaps_of({8 + 5}), 2, false},
      {"a wide gap cut short", V{13, 0xFF, 0x01}, 2, false},
  };
  for (const Case& c : cases) {
    V b = body;
    RepairTally tally;
    EXPECT_EQ(renumber_links_at(b, 8, c.gaps, c.count, f.map, &tally), c.done) << c.name;
    EXPECT_EQ(b, c.done ? want : body) << c.name;
    EXPECT_EQ(tally.links, c.done ? 2u : 0u) << c.name;
  }
}

// A text with more links than the renumbering keeps at hand: the same bytes
// as the walk over its groups.
TEST(RenumberLinksAt, ManyLinksAsTheWalkGives) {
  Fixture f(0, {10, 20, 30, 0});
  V body;
  std::vector<size_t> places;
  for (int k = 0; k < 700; ++k) {
    body.insert(body.end(), {'t', 0xFE, 0x22});
    places.push_back(4 + body.size());  // a head of 4 bytes before the body
    body.insert(body.end(), {static_cast<uint8_t>(10 * (1 + k % 4)), 0, 0xFF});
  }
  body.push_back(0);
  V walked = body;
  renumber_links(walked, f.map);
  V at = body;
  RepairTally tally;
  ASSERT_TRUE(renumber_links_at(at, 4, gaps_of(places), 700, f.map, &tally));
  EXPECT_EQ(at, walked);
  EXPECT_EQ(tally.links, 700u);
  EXPECT_EQ(tally.links_zeroed, 175u);  // old id 40: no text bears it
}

// Where Pass 1 noted a text's links, the rebuilt text is the one a walk
// over its body gives; a damaged text is walked whatever was noted.
TEST(RenumberLinksAt, RebuildUsesTheNotedPlacesOnlyForASoundText) {
  Fixture f(0, {10, 20, 0});
  const V text = {0xFE, 0x72, 20, 0, 0xFF, 'x', 0xFE, 0x22, 10, 0, 0xFF, 'y', 0xFE, 0x22, 20, 0, 0xFF, 0};
  for (const bool damaged : {false, true}) {
    TextDescriptor d;
    d.length = static_cast<uint16_t>(text.size() - 1);
    d.flags = static_cast<uint16_t>(kFlagHasLinks | (damaged ? kFlagDamaged : 0));
    // Noted places that would write the ids one byte off: used, they show.
    const V wrong = gaps_of({9, 15});
    std::copy(text.begin(), text.end(), f.buffer.begin());
    TextDescriptor walked = d;
    auto head = rebuild_text(f.buffer, f.setting(), walked, Half::current, 0);
    ASSERT_TRUE(head);
    const V by_walk(f.buffer.begin(), f.buffer.begin() + walked.length);
    std::copy(text.begin(), text.end(), f.buffer.begin());
    TextDescriptor noted = d;
    head = rebuild_text(f.buffer, f.setting(), noted, Half::current, 0, {gaps_of({8, 14}), 2});
    ASSERT_TRUE(head);
    EXPECT_EQ(V(f.buffer.begin(), f.buffer.begin() + noted.length), by_walk) << damaged;
    std::copy(text.begin(), text.end(), f.buffer.begin());
    TextDescriptor off = d;
    head = rebuild_text(f.buffer, f.setting(), off, Half::current, 0, {wrong, 2});
    ASSERT_TRUE(head);
    const V got(f.buffer.begin(), f.buffer.begin() + off.length);
    if (damaged) {
      EXPECT_EQ(got, by_walk);
    } else {
      EXPECT_NE(got, by_walk);
    }
  }
}

TEST(InsertMarker, Examples) {
  const AccessKey none{};
  V head = V{0xFE, 0x72, 1, 0, 0x1F} + kw("a") + V{0xFF};
  insert_marker(none, head, 5, "rgn_damaged", false);
  EXPECT_EQ(head, (V{0xFE, 0x72, 1, 0, 0x1F} + kw("rgn_damaged") + kw("a") + V{0xFF}));

  V empty = {0xFE, 0x72, 1, 0, 0x1F, 0xFF};
  insert_marker(none, empty, 5, "rgn_damaged", false);
  insert_marker(none, empty, 5, "rgn_purged", false);
  EXPECT_EQ(empty, (V{0xFE, 0x72, 1, 0, 0x1F} + kw("rgn_purged") + kw("rgn_damaged") + V{0xFF}));
}

TEST(RemoveDuplicateKeywords, Examples) {
  struct Case {
    V keywords, want;
  } cases[] = {
      {kw("a") + kw("b") + kw("a") + kw("c") + kw("a"), kw("a") + kw("b") + kw("c")},
      {kw("rgn_purged") + kw("k") + kw("rgn_purged"), kw("rgn_purged") + kw("k")},
      {kw("rgn_purged") + kw("Rgn_purged"), kw("rgn_purged") + kw("Rgn_purged")},
      {kw("ab") + kw("a") + kw("abc") + kw("ab"), kw("ab") + kw("a") + kw("abc")},
      {kw("x") + kw("x") + kw("x"), kw("x")},
      {kw("") + kw("a") + kw("") + kw("a"), kw("") + kw("a")},
      {kw("a") + kw("b") + V{'a'}, kw("a") + kw("b") + V{'a'}},  // a last keyword cut short stays
      {kw("a") + kw("a") + V{'a'}, kw("a") + V{'a'}},
  };
  for (const auto& c : cases) {
    V head = V{0xFE, 0x72, 1, 0, 0x1F} + c.keywords + V{0xFF};
    remove_duplicate_keywords(head, 5);
    EXPECT_EQ(head, (V{0xFE, 0x72, 1, 0, 0x1F} + c.want + V{0xFF}));
  }
}

}  // namespace
}  // namespace vuk
