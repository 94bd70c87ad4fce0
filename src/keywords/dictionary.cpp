#include "keywords/dictionary.h"

#include <cstring>
#include <span>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"
#include "messages/messages.h"

namespace vuk {

namespace {

// Appends the queued keywords to the target .KEY, each as its bytes and 1 to
// 4 NULs, through a 4096-byte staging buffer; empties the queue.
void write_queue(RunState& r) {
  auto& queue = r.keywords.queue;
  if (queue.empty()) return;
  if (!alloc_allowed(r, AllocSite::key_write_buffer)) fail_no_memory(r);
  std::vector<uint8_t> staging(kKeyWriteBufferSize);
  int h = open_file_or_fail(r, kRowKey, OpenMode::write_only, 0);
  if (r.files.seek(h, 0, kSeekEnd) < 0) fail_disk_write(r);
  size_t fill = 0;
  for (const std::string* text : queue) {
    const size_t length = text->size();
    const size_t entry = key_entry_size(length);
    const std::span<const uint8_t> keyword(reinterpret_cast<const uint8_t*>(text->data()), length);
    if (length + 4 >= kKeyWriteBufferSize) {
      // Too long for the staging buffer with its NULs: written whole, by
      // itself, after what is staged, so the file keeps the queue's order.
      if (fill != 0) write_all(r, h, staging.data(), fill);
      fill = 0;
      std::vector<uint8_t> whole(entry, 0);
      encode_key_entry(keyword, whole.data());
      write_all(r, h, whole.data(), whole.size());
      continue;
    }
    if (length + fill + 4 >= kKeyWriteBufferSize) {
      write_all(r, h, staging.data(), fill);
      fill = 0;
    }
    encode_key_entry(keyword, staging.data() + fill);
    fill += entry;
  }
  if (fill != 0) write_all(r, h, staging.data(), fill);
  r.files.start_writeback(h);  // on its way to the disk while Pass 3 works
  r.files.close(h);
  queue.clear();
}

}  // namespace

uint16_t lookup_keyword(RunState& r, std::string_view text, uint16_t request) {
  KeywordDictionary& d = r.keywords;
  auto it = d.table.find(text);
  if (it != d.table.end()) return it->second;
  if (request == kLookupOnly) return 0;

  uint16_t id = request;
  if (request == kLookupAdd) {
    if (d.next_keyword_id >= kKeywordIdLimit) end_with(r, Problem::kTooManyKeywords);
    id = d.next_keyword_id;
  }
  if (!alloc_allowed(r, AllocSite::keyword_node)) fail_no_memory(r);
  auto node = d.table.emplace(std::string(text), id).first;
  if (request == kLookupAdd) {
    if (d.queue.size() >= kKeywordQueueSize) write_queue(r);
    d.queue.push_back(&node->first);
  }
  d.next_keyword_id = static_cast<uint16_t>(d.next_keyword_id + key_entry_units(text.size()));
  return id;
}

uint16_t lookup_keyword(RunState& r, const unsigned char* text, uint16_t request) {
  if (text == nullptr) {
    release_keywords(r);
    return 0;
  }
  return lookup_keyword(r, std::string_view(reinterpret_cast<const char*>(text)), request);
}

void release_keywords(RunState& r) {
  write_queue(r);
  r.keywords.clear();
}

namespace {
// Chunks grow up to this for a keyword longer than one chunk: more than the
// longest keyword a text can carry.
constexpr size_t kLongestKeywordChunk = 4 * kKeyLoadChunkSize;
}  // namespace

void load_keyword_file(RunState& r) {
  int h = open_verified_retry(r, kRowKey, OpenMode::read_only, 0);
  if (!alloc_allowed(r, AllocSite::key_load_chunk)) fail_no_memory(r);
  std::vector<uint8_t> chunk(kKeyLoadChunkSize);
  const uint32_t first_offset = kFileHeaderSize + kKeyInitial;
  static_assert(kFileHeaderSize + kKeyInitial == 4 * kFirstKeywordId);
  uint32_t base = kFirstKeywordId;  // id of the chunk's first byte
  if (r.files.seek(h, first_offset, kSeekSet) != first_offset) end_with(r, Problem::kReadFailed);
  for (;;) {
    const size_t n = r.files.read(h, chunk.data(), chunk.size());
    if (n == 0) break;
    size_t i = 0;
    bool cut = false;
    while (i < n) {
      const uint32_t id = base + static_cast<uint32_t>(i / 4);
      const void* nul = std::memchr(chunk.data() + i, 0, n - i);
      if (nul == nullptr) {
        // An entry that the end of the file cuts can never be read whole.
        if (n < chunk.size()) end_with(r, Problem::kFileSystemError);
        // A keyword longer than a chunk (the writer puts such keywords in
        // whole) is read again into a larger chunk; one longer than any
        // text can hold belongs to no file this program wrote.
        if (i == 0) {
          if (chunk.size() >= kLongestKeywordChunk) end_with(r, Problem::kFileSystemError);
          chunk.resize(chunk.size() * 2);
        }
        base = id;
        cut = true;
        break;
      }
      const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - chunk.data());
      const size_t length = end - i;
      // Ids are 16 bits and 0xFFFF is no id: an entry reaching past that
      // belongs to no file the dictionary can have written.
      if (id + key_entry_units(length) > 0xFFFF) end_with(r, Problem::kFileSystemError);
      std::string_view text(reinterpret_cast<const char*>(chunk.data() + i), length);
      if (lookup_keyword(r, text, static_cast<uint16_t>(id)) != id) end_with(r, Problem::kFileSystemError);
      i = (end + 4) & ~static_cast<size_t>(3);
    }
    if (!cut) base += static_cast<uint32_t>(i / 4);
    if (r.files.seek(h, static_cast<int64_t>(base) * 4, kSeekSet) != static_cast<int64_t>(base) * 4)
      end_with(r, Problem::kReadFailed);
  }
  // A file whose length is not where the next id puts it (an entry cut in
  // its padding, stray bytes at the end) would have every new keyword
  // written away from the position its id names.
  const int64_t length = r.files.length(h);
  r.files.close(h);
  if (length != static_cast<int64_t>(r.keywords.next_keyword_id) * 4) end_with(r, Problem::kFileSystemError);
}

}  // namespace vuk
