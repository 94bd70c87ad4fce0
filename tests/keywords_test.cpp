/*
 * Checks how keywords are numbered, queued, written to the .KEY file and loaded back. A keyword's
 * id is its entry's offset in that file divided by 4: the header takes 24 bytes, so ids begin at
 * 6, and an entry is the text, a 0x00 and padding to a multiple of 4. New keywords go into a
 * dictionary and a queue in the run state, and the file sees them only when the queue overflows or
 * the dictionary is released. The loading tests go the other way and rebuild the ids from the
 * positions in the file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/access_key.h"
#include "keywords/dictionary.h"
#include "messages/messages.h"
#include "support/fixtures.h"
#include "support/textbase_rig.h"

namespace vuk {
namespace {

using test::key_file_bytes;
using test::TextbaseRig;

// The third argument is either one of the two requests or an id to give the keyword. The result is
// the keyword's id, or 0 when it is absent and was not to be added.
uint16_t add(RunState& r, const std::string& s) { return lookup_keyword(r, s, kLookupAdd); }
uint16_t find(RunState& r, const std::string& s) { return lookup_keyword(r, s, kLookupOnly); }

// A rig whose target file set exists (empty .KEY).
struct KeyRig : TextbaseRig {
  // The file has to exist before a full queue or a release appends to it.
  KeyRig() { create_file_set(r, {}); }
  // Reads what is on disk now, so keywords still queued do not show.
  std::vector<uint8_t> key_file() const { return test::read_file(target("KEY")); }
};

// "abc" and its 0x00 fill 4 bytes, one id; "abcd" needs 8 bytes, two ids, so 7 is followed by 9;
// the empty keyword still takes 4 bytes.
TEST(KeywordIds, EntryLengthsThreeFourAndZero) {
  KeyRig rig;
  EXPECT_EQ(add(rig.r, "abc"), 6);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 7);
  EXPECT_EQ(add(rig.r, "abcd"), 7);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 9);
  EXPECT_EQ(add(rig.r, ""), 9);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 10);
  release_keywords(rig.r);
  EXPECT_EQ(rig.key_file(), key_file_bytes({"abc", "abcd", ""}));
  EXPECT_EQ(rig.key_file().size(), 4u * 10);
  // A release empties the dictionary but keeps the counter, which still matches the file's end: 40
  // bytes / 4 = 10.
  EXPECT_EQ(rig.r.keywords.size(), 0u);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 10);
}

TEST(KeywordIds, PresentKeywordGivesItsIdWhateverTheRequest) {
  KeyRig rig;
  ASSERT_EQ(add(rig.r, "Cat"), 6);
  // The 500 shows that an id handed in does not replace the one a present keyword has.
  for (uint16_t request : {kLookupOnly, kLookupAdd, uint16_t{500}}) {
    EXPECT_EQ(lookup_keyword(rig.r, std::string("Cat"), request), 6) << request;
    EXPECT_EQ(rig.r.keywords.next_keyword_id, 7);
    EXPECT_EQ(rig.r.keywords.queue.size(), 1u);
  }
  unsigned char c_text[] = "Cat";
  EXPECT_EQ(lookup_keyword(rig.r, c_text, kLookupOnly), 6);
}

TEST(KeywordIds, AbsentKeywordLookedUpOnlyAddsNothing) {
  KeyRig rig;
  EXPECT_EQ(find(rig.r, "Dog"), 0);
  EXPECT_EQ(rig.r.keywords.size(), 0u);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 6);
}

// The counter still moves by the entry's size, from 6 to 7 for "Emu", although the id given is 40
// and nothing is queued for the file.
TEST(KeywordIds, GivenIdIsKeptAndNotQueued) {
  KeyRig rig;
  EXPECT_EQ(lookup_keyword(rig.r, std::string("Emu"), 40), 40);
  EXPECT_EQ(rig.r.keywords.queue.size(), 0u);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 7);
  EXPECT_EQ(find(rig.r, "Emu"), 40);
}

TEST(KeywordIds, CaseAndPrefixMakeDifferentKeywords) {
  KeyRig rig;
  // Case, prefixes and bytes above 0x7F (compared as unsigned) all count.
  const std::vector<std::string> words = {"cat", "Cat", "CAT", "ca", "cat\x80", "cat\x01", "\x82lan", "Elan"};
  std::vector<uint16_t> ids;
  for (const auto& w : words) ids.push_back(add(rig.r, w));
  // Looked up only after all eight are in, so a later insertion that hid an earlier keyword would
  // show.
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(find(rig.r, words[i]), ids[i]) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

TEST(KeywordIds, NullTextReleases) {
  KeyRig rig;
  add(rig.r, "abc");
  EXPECT_EQ(lookup_keyword(rig.r, static_cast<const unsigned char*>(nullptr), kLookupAdd), 0);
  EXPECT_EQ(rig.r.keywords.size(), 0u);
  EXPECT_EQ(rig.key_file(), key_file_bytes({"abc"}));
}

// The queue holds 512. The next new keyword first writes those out and is then queued alone, so
// the file stays a prefix of the words in the order they were added.
TEST(KeywordQueue, The513thNewKeywordSendsTheFirst512ToTheFile) {
  KeyRig rig;
  std::vector<std::string> words;
  for (int i = 0; i < 513; ++i) words.push_back("w" + std::to_string(i));
  for (int i = 0; i < 512; ++i) add(rig.r, words[static_cast<size_t>(i)]);
  EXPECT_EQ(rig.key_file(), key_file_bytes({}));
  EXPECT_EQ(rig.r.keywords.queue.size(), 512u);
  add(rig.r, words[512]);
  EXPECT_EQ(rig.key_file(), key_file_bytes(std::vector<std::string>(words.begin(), words.begin() + 512)));
  EXPECT_EQ(rig.r.keywords.queue.size(), 1u);
  release_keywords(rig.r);
  EXPECT_EQ(rig.key_file(), key_file_bytes(words));
}

TEST(KeywordQueue, BatchLargerThanTheStagingBufferKeepsOrderAndIds) {
  // Ordinary keywords around ones that reach the staging buffer's size
  // (length + 4 = 4095, 4096 and more): each id stays its entry's offset / 4.
  const std::vector<size_t> lengths = {10, 3000, 1200, 4091, 4092, 7, 4093, 9000, 0, 2000, 2500, 1};
  KeyRig rig;
  std::vector<std::string> words;
  std::vector<uint16_t> ids;
  for (size_t i = 0; i < lengths.size(); ++i) {
    // A letter of its own for each index keeps the words distinct; a repeated word would get its
    // old id and no entry.
    std::string w(lengths[i], static_cast<char>('a' + i));
    words.push_back(w);
    ids.push_back(add(rig.r, w));
  }
  release_keywords(rig.r);
  std::vector<uint8_t> file = rig.key_file();
  EXPECT_EQ(file, key_file_bytes(words));
  EXPECT_EQ(file.size(), 4u * rig.r.keywords.next_keyword_id);
  for (size_t i = 0; i < words.size(); ++i) {
    // For example, the first word has 10 bytes and takes 12 in the file, ids 6 to 8, so the second
    // has id 9 and starts at byte 36.
    size_t at = 4u * ids[i];
    ASSERT_LE(at + words[i].size() + 1, file.size());
    EXPECT_EQ(std::string(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + words[i].size())),
              words[i]);
    EXPECT_EQ(file[at + words[i].size()], 0);
  }
}

TEST(KeywordQueue, StagedWritesGiveTheBytesOfOneWrite) {
  // Many short keywords: the file grows by several staging buffers.
  KeyRig rig;
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) words.push_back("keyword-" + std::to_string(i * 7919));
  for (const auto& w : words) add(rig.r, w);
  // 400 keywords stay below the queue's 512, so nothing has been written for them yet and the
  // difference counts the release alone.
  const long writes_before = rig.r.files.writes;
  release_keywords(rig.r);
  // The entries come to 12 + 399 * 16 = 6396 bytes, more than one staging buffer of 4096.
  EXPECT_GT(rig.r.files.writes - writes_before, 1);
  EXPECT_EQ(rig.key_file(), key_file_bytes(words));
}

TEST(KeywordLimits, NewIdsStopAt32766) {
  KeyRig rig;
  rig.r.keywords.next_keyword_id = 32766;
  // The limit applies to the id a keyword starts at: "last" takes two ids and leaves the counter
  // at 32768, which the next new keyword cannot have.
  EXPECT_EQ(add(rig.r, "last"), 32766);
  EXPECT_EQ(add(rig.r, "last"), 32766);  // present: no new id needed
  EXPECT_TRUE(rig.ends_run([&] { add(rig.r, "one more"); }));
  EXPECT_EQ(rig.r.end_message, msg::kTooManyKeywords);
}

TEST(KeywordLimits, NodeAllocationFailureIsFatal) {
  KeyRig rig;
  // Failing this one site leaves other allocations working, so the message can only come from the
  // node.
  rig.r.fail_alloc = [](AllocSite s) { return s == AllocSite::keyword_node; };
  EXPECT_TRUE(rig.ends_run([&] { add(rig.r, "cat"); }));
  EXPECT_EQ(rig.r.end_message, msg::kNoMemory);
}

TEST(KeywordLimits, StagingBufferAllocationFailureIsFatal) {
  KeyRig rig;
  // Added before the fault is set, so that the release has a queued keyword to write.
  add(rig.r, "cat");
  rig.r.fail_alloc = [](AllocSite s) { return s == AllocSite::key_write_buffer; };
  EXPECT_TRUE(rig.ends_run([&] { release_keywords(rig.r); }));
  EXPECT_EQ(rig.r.end_message, msg::kNoMemory);
}

// ---- loading .KEY ------------------------------------------------------------

struct LoadRig : TextbaseRig {
  LoadRig() : TextbaseRig('a') {}
  void write_key(const std::vector<uint8_t>& bytes) { test::write_file(target("KEY"), bytes); }
  // True means the run ended, that is, the load was refused; a successful load gives false.
  bool load() {
    return ends_run([&] { load_keyword_file(r); });
  }
};

TEST(KeywordLoad, HeaderOnlyLeavesTheDictionaryEmpty) {
  LoadRig rig;
  rig.write_key(key_file_bytes({}));
  ASSERT_FALSE(rig.load());
  EXPECT_EQ(rig.r.keywords.size(), 0u);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 6);
}

TEST(KeywordLoad, EntriesGetTheIdsOfTheirPositions) {
  LoadRig rig;
  rig.write_key(key_file_bytes({"abc", "abcd", "", "Cat"}));
  ASSERT_FALSE(rig.load());
  EXPECT_EQ(find(rig.r, "abc"), 6);
  EXPECT_EQ(find(rig.r, "abcd"), 7);
  EXPECT_EQ(find(rig.r, ""), 9);
  EXPECT_EQ(find(rig.r, "Cat"), 10);
  EXPECT_EQ(rig.r.keywords.next_keyword_id, 11);
  // Loaded entries are in the file already; queueing them would write them a second time.
  EXPECT_TRUE(rig.r.keywords.queue.empty());
}

TEST(KeywordLoad, EntryStraddlingAChunkIsReadAgainFromItsStart) {
  // Entries of 8 bytes up to 16,376 bytes after byte 24, then one of 12
  // bytes across the chunk's end, one whose NULs run past it, and a last one.
  std::vector<std::string> words;
  for (int i = 0; i < 2047; ++i) {
    char w[8];
    // Seven digits and the 0x00 fill the array exactly and make an entry of 8 bytes, two ids.
    std::snprintf(w, sizeof w, "%07d", i);
    words.push_back(w);
  }
  words.push_back("straddling!");  // 11 bytes: offsets 16,376 to 16,387 of the chunk
  words.push_back("z");
  {
    LoadRig rig;
    rig.write_key(key_file_bytes(words));
    ASSERT_FALSE(rig.load());
    // 6 + 4094 = 4100. The entry's 12 bytes take three ids, so "z" gets 4103.
    EXPECT_EQ(find(rig.r, "straddling!"), 6 + 2047 * 2);
    EXPECT_EQ(find(rig.r, "z"), 6 + 2047 * 2 + 3);
    EXPECT_EQ(find(rig.r, "0000000"), 6);
    EXPECT_EQ(rig.r.keywords.next_keyword_id, 6 + 2047 * 2 + 4);
    EXPECT_EQ(rig.r.keywords.size(), words.size());
  }
  // A text that fills the chunk to its last byte has its NULs beyond it.
  words.resize(2047);
  words.push_back("abc");   // 16,376 to 16,379
  words.push_back("wxyz");  // text 16,380 to 16,383, NULs in the next chunk
  words.push_back("next");
  {
    LoadRig rig;
    rig.write_key(key_file_bytes(words));
    ASSERT_FALSE(rig.load());
    EXPECT_EQ(find(rig.r, "abc"), 6 + 2047 * 2);
    // "abc" takes one id and "wxyz" two, since its 0x00 needs four more bytes; a loader that lost
    // count at the chunk's end would give "next" a wrong id.
    EXPECT_EQ(find(rig.r, "wxyz"), 6 + 2047 * 2 + 1);
    EXPECT_EQ(find(rig.r, "next"), 6 + 2047 * 2 + 3);
    EXPECT_EQ(rig.r.keywords.next_keyword_id, 6 + 2047 * 2 + 5);
  }
}

TEST(KeywordLoad, DamagedFilesEndTheRunWithTheFileSystemMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Ids 6 and 8 would both stand for "abc", and a lookup by text can give only one.
  cases.push_back({"same text twice", key_file_bytes({"abc", "dog", "abc"})});
  cases.push_back({"two empty entries", key_file_bytes({"x", "", ""})});
  {
    std::vector<uint8_t> b = key_file_bytes({"abc"});
    b.insert(b.end(), {'d', 'o', 'g'});  // the file ends inside an entry
    cases.push_back({"cut at the end", b});
  }
  {
    std::vector<uint8_t> b = key_file_bytes({"abc"});
    // The missing 0x00 is what counts here, not the length: a terminated keyword of 17000 bytes
    // loads, as a later test shows.
    b.resize(b.size() + 20000, 'k');  // no NUL within a whole chunk
    cases.push_back({"no NUL in a chunk", b});
  }
  {
    std::vector<uint8_t> b = key_file_bytes({"abcd"});
    // 32 bytes become 30: the text and its 0x00 are whole, but the next id, 8, stands for byte 32.
    b.resize(b.size() - 2);  // the entry's padding cut: the next id would point past the end
    cases.push_back({"cut in the padding", b});
  }
  {
    std::vector<uint8_t> b = key_file_bytes({"abc"});
    b.insert(b.end(), {0, 0});  // stray NULs after the last entry
    cases.push_back({"stray bytes at the end", b});
  }
  {
    std::vector<uint8_t> b = key_file_bytes({"abc"});
    // The entry is terminated and padded, so only its length can be the reason for refusing it.
    b.resize(b.size() + 70000, 'k');  // longer than any keyword a text holds
    b.push_back(0);
    while (b.size() % 4) b.push_back(0);
    cases.push_back({"an entry longer than any text", b});
  }
  {
    // Entries of 4,000 bytes reach id 0xFFFF after 65 of them.
    std::vector<std::string> words;
    // The number in front keeps the texts distinct, so the load does not stop at a duplicate. Each
    // entry takes 1000 ids: the 66th starts at 65006 and the one after it would start at 66006.
    for (int i = 0; i < 70; ++i) words.push_back(std::to_string(i) + std::string(3996, 'q'));
    cases.push_back({"ids past 0xFFFF", key_file_bytes(words)});
  }
  for (const auto& c : cases) {
    LoadRig rig;
    rig.write_key(c.bytes);
    ASSERT_TRUE(rig.load()) << c.name;
    EXPECT_EQ(rig.r.end_message, msg::kFileSystemError) << c.name;
  }
}

TEST(KeywordLoad, KeywordLongerThanALoadChunkLoadsBack) {
  KeyRig writer;
  // With its 0x00 and padding the entry takes 17004 bytes, more than the chunk of 16,384, and 4251
  // ids, so "after" tells whether the count went on correctly.
  const std::string longest(17000, 'w');
  uint16_t before = add(writer.r, "before");
  uint16_t id = add(writer.r, longest);
  uint16_t after = add(writer.r, "after");
  release_keywords(writer.r);
  LoadRig rig;
  rig.write_key(writer.key_file());
  ASSERT_FALSE(rig.load()) << rig.r.end_message;
  EXPECT_EQ(find(rig.r, "before"), before);
  EXPECT_EQ(find(rig.r, longest), id);
  EXPECT_EQ(find(rig.r, "after"), after);
}

TEST(KeywordLoad, FileThatWasWrittenLoadsBackWithTheSameIds) {
  KeyRig writer;
  std::vector<std::string> words;
  std::vector<uint16_t> ids;
  for (int i = 0; i < 3000; ++i) {
    // The running number makes each word unique, while the changing run of x varies the padding.
    // 3000 words fill the queue five times and leave 440 for the release.
    words.push_back(std::string(static_cast<size_t>(i % 23), 'x') + std::to_string(i));
    ids.push_back(add(writer.r, words.back()));
  }
  release_keywords(writer.r);

  LoadRig rig;
  // Copied only after the release, since before it the last keywords are still in the queue.
  rig.write_key(writer.key_file());
  ASSERT_FALSE(rig.load());
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(find(rig.r, words[i]), ids[i]) << i;
  // Equal counters mean that keywords added after a load continue where the writer would have.
  EXPECT_EQ(rig.r.keywords.next_keyword_id, writer.r.keywords.next_keyword_id);
}

}  // namespace
}  // namespace vuk
