#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/codes.h"
#include "text/keyword_list.h"

namespace vuk {
namespace {

// The keywords a walk hands out, each as its bytes, with '|' after one that
// its 0x00 ends and '~' after one that the list's end cuts.
std::string walked(const std::vector<uint8_t>& data, size_t first, bool* closed = nullptr) {
  KeywordWalk walk(data, first);
  std::string out;
  while (std::optional<StoredKeyword> k = walk.next()) {
    EXPECT_LE(k->end, data.size());
    out.append(data.begin() + static_cast<std::ptrdiff_t>(k->begin), data.begin() + static_cast<std::ptrdiff_t>(k->end));
    out += k->terminated ? '|' : '~';
  }
  if (closed) *closed = walk.closed();
  return out;
}

TEST(KeywordWalk, SoundAndDamagedLists) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;  // the code 0x1F at 0
    std::string keywords;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"two_keywords", {0x1F, 'a', 'b', 0, 'c', 0, 0xFF}, "ab|c|", true},
      {"bytes_after_the_closer_are_not_read", {0x1F, 'a', 0, 0xFF, 'x', 0}, "a|", true},
      {"empty_list", {0x1F, 0xFF}, "", true},
      {"empty_first_keyword", {0x1F, 0, 'a', 0, 0xFF}, "|a|", true},
      {"empty_keyword_between", {0x1F, 'a', 0, 0, 'b', 0, 0xFF}, "a||b|", true},
      {"last_keyword_without_its_nul", {0x1F, 'a', 0, 'b', 'c', 0xFF}, "a|bc~", true},
      {"no_closer", {0x1F, 'a', 0, 'b'}, "a|b~", false},
      {"no_closer_after_a_nul", {0x1F, 'a', 0}, "a|", false},
      {"code_alone", {0x1F}, "", false},
      {"element_end_inside_a_keyword", {0x1F, 'a', 'b', 0xFF, 'c', 0}, "ab~", true},
      {"opener_is_a_keyword_byte_here", {0x1F, 0xFE, 0, 0xFF}, "\xFE|", true},
  };
  for (const Case& c : cases) {
    bool closed = false;
    EXPECT_EQ(walked(c.data, 1, &closed), c.keywords) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
  }
}

TEST(KeywordWalk, StartsAtTheGivenKeywordAndStopsAtTheEndOfData) {
  const std::vector<uint8_t> data = {0x1F, 'c', 'a', 't', 0, 'd', 'o', 'g', 0, 0xFF};
  EXPECT_EQ(walked(data, 5), "dog|");
  EXPECT_EQ(walked(data, data.size()), "");
  EXPECT_EQ(walked(data, data.size() + 7), "");  // a start past the data reads nothing
  // The same list handed over only up to inside "dog".
  const std::vector<uint8_t> cut(data.begin(), data.begin() + 7);
  EXPECT_EQ(walked(cut, 1), "cat|do~");
}

TEST(KeywordInElement, WholeTerminatedKeywordsUpToTheCloser) {
  const std::vector<uint8_t> el = {'c', 'a', 't', 0, 'd', 'o', 'g', 0, 0xFF, 'e', 'm', 'u', 0};
  auto in = [&](const std::string& k, size_t first = 0, size_t end = 13) {
    return keyword_in_element(std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()),
                              std::span(el.data(), end), first);
  };
  EXPECT_TRUE(in("cat"));
  EXPECT_TRUE(in("dog"));
  EXPECT_FALSE(in("do"));
  EXPECT_FALSE(in("emu"));        // past the closer
  EXPECT_FALSE(in("cat", 4));     // from the given keyword on
  EXPECT_FALSE(in("dog", 0, 7));  // cut before its NUL
  EXPECT_FALSE(in(""));
  const std::vector<uint8_t> empty_kw = {0, 'a', 0, 0xFF};
  EXPECT_TRUE(keyword_in_element({}, empty_kw, 0));
}

TEST(KeywordBytes, OneAndTheRangeFrom0x21To0xEF) {
  for (int c = 0; c < 256; ++c) {
    const bool expected = c == 0x01 || (c >= 0x21 && c <= 0xEF);
    EXPECT_EQ(is_keyword_byte(static_cast<uint8_t>(c)), expected) << c;
  }
}

}  // namespace
}  // namespace vuk
