#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "console/messages.h"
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
V kw(const std::string& t) {
  V v(t.begin(), t.end());
  v.push_back(0);
  return v;
}

struct Fixture {
  MemoryPlatform platform;
  RunState r{platform};
  Fixture(uint16_t last_text_id, std::vector<uint16_t> cells) {
    r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
    r.last_text_id = last_text_id;
    r.id_table = std::move(cells);
    build_renumber_map(r);
  }
  uint16_t renumber(uint16_t old_id) {
    uint8_t b[2];
    put_u16(b, old_id);
    renumber_id(r, b);
    return get_u16(b);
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

TEST(RenumberId, WithoutItsMapEndsTheRunInsteadOfReadingPastIt) {
  MemoryPlatform platform;
  RunState r(platform);
  r.id_table = {4, 0};
  uint8_t b[2] = {4, 0};
  EXPECT_THROW(renumber_id(r, b), RunEnded);
  EXPECT_EQ(r.end_message, msg::kInternalError);
  EXPECT_EQ(get_u16(b), 4);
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
  std::copy(body.begin(), body.end(), f.r.record_buffer.begin());
  renumber_links(f.r, body.size());
  EXPECT_EQ(V(f.r.buffer(), f.r.buffer() + body.size()), want);
}

TEST(RenumberLinks, ElementReachingPastTheBodyIsLeftAlone) {
  Fixture f(0, {10, 0});
  const V body = {0xFE, 0x22, 10, 0, 0x54, 10};
  std::copy(body.begin(), body.end(), f.r.record_buffer.begin());
  f.r.record_buffer[body.size()] = 0;
  renumber_links(f.r, body.size());
  EXPECT_EQ(V(f.r.buffer(), f.r.buffer() + body.size()), (V{0xFE, 0x22, 1, 0, 0x54, 10}));
}

TEST(RenumberLinks, HeadLinksStayWhenATextIsRebuilt) {
  Fixture f(0, {10, 20, 0});
  const V text = {0xFE, 0x72, 20, 0, 0x22, 10, 0, 0xFF, 0xFE, 0x22, 10, 0, 0xFF, 0};
  std::copy(text.begin(), text.end(), f.r.record_buffer.begin());
  TextDescriptor d;
  d.length = static_cast<uint16_t>(text.size() - 1);
  d.flags = kFlagHasLinks;
  auto head = rebuild_text(f.r, d, 0, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (V{0xFE, 0x72, 2, 0, 0x22, 10, 0, 0xFF}));
  EXPECT_EQ(V(f.r.buffer(), f.r.buffer() + d.length), (V{0xFE, 0x22, 1, 0, 0xFF}));
}

TEST(InsertMarker, Examples) {
  Fixture f(0, {0});
  V head = V{0xFE, 0x72, 1, 0, 0x1F} + kw("a") + V{0xFF};
  insert_marker(f.r, head, 5, "rgn_damaged", false);
  EXPECT_EQ(head, (V{0xFE, 0x72, 1, 0, 0x1F} + kw("rgn_damaged") + kw("a") + V{0xFF}));

  V empty = {0xFE, 0x72, 1, 0, 0x1F, 0xFF};
  insert_marker(f.r, empty, 5, "rgn_damaged", false);
  insert_marker(f.r, empty, 5, "rgn_purged", false);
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
  };
  for (const auto& c : cases) {
    V head = V{0xFE, 0x72, 1, 0, 0x1F} + c.keywords + V{0xFF};
    remove_duplicate_keywords(head, 5);
    EXPECT_EQ(head, (V{0xFE, 0x72, 1, 0, 0x1F} + c.want + V{0xFF}));
  }
}

}  // namespace
}  // namespace vuk
