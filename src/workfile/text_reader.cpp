#include "workfile/text_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "context/end.h"
#include "context/state.h"
#include "messages/messages.h"

namespace vuk {

namespace {

// A text that starts no further than this past the cache's end is taken as
// the next of a run of texts, and the cache moves on to it.
constexpr int64_t kNearAhead = 32 * 1024;
// A text is taken from the cache when it ends within this many bytes of
// the cache's start. Every text fits it, whatever its length says, so a
// text is read past the cache only for where it lies, never for its size.
constexpr size_t kCacheTextLimit = kPass3CacheSize - 1;
static_assert(kCacheTextLimit > UINT16_MAX);

}  // namespace

TextReader::TextReader(RunState& r, int in) : r_(r), in_(in) {
  if (alloc_allowed(r, AllocSite::read_cache)) cache_.assign(kPass3CacheSize, 0);
  in_length_ = r.files.length(in);
}

void TextReader::release() {
  cache_.clear();
  cache_.shrink_to_fit();
  cache_valid_ = false;
}

void TextReader::bring(const TextDescriptor& d) {
  uint8_t* b = r_.buffer();
  const size_t want = static_cast<size_t>(d.length) + 1;
  const int64_t offset = d.offset;
  const int64_t there = in_length_ - offset;
  if (offset < 0 || there < d.length) end_with(r_, Problem::kReadFailed);
  // Pass 1 caps every length it measures; a record that holds more was not
  // written by this run and would not fit the RecordBuffer.
  if (d.length > kMaxMeasuredLength) end_with(r_, Problem::kFileSystemError);
  const size_t expected = static_cast<size_t>(std::min<int64_t>(there, static_cast<int64_t>(want)));
  size_t got = 0;
  if (!cache_.empty() && cache_valid_ && offset >= cache_start_ &&
      offset + d.length < cache_start_ + static_cast<int64_t>(kCacheTextLimit)) {
    const size_t from = static_cast<size_t>(offset - cache_start_);
    got = from < cache_filled_ ? std::min(want, cache_filled_ - from) : 0;
    std::memcpy(b, cache_.data() + from, got);
  } else if (cache_.empty() ||
             (cache_valid_ && (offset < cache_start_ ||
                               offset > cache_start_ + static_cast<int64_t>(cache_filled_ + kNearAhead)))) {
    // A text away from the stretch held (a copy met later in the file, a
    // previous version further back) is read by itself, and the cache keeps
    // the stretch the next texts lie in.
    got = r_.files.read_at(in_, b, want, offset);
    if (r_.files.last_read_failed) got = 0;
  } else {
    cache_filled_ = r_.files.read_at(in_, cache_.data(), cache_.size(), offset);
    if (r_.files.last_read_failed) cache_filled_ = 0;
    cache_start_ = offset;
    cache_valid_ = true;
    got = std::min(want, cache_filled_);
    std::memcpy(b, cache_.data(), got);
  }
  if (got < expected) end_with(r_, Problem::kReadFailed);
  std::memset(b + got, 0, want - got);
}

std::span<const uint8_t> TextReader::held(const TextDescriptor& d) {
  const size_t want = static_cast<size_t>(d.length) + 1;
  const int64_t offset = d.offset;
  if (cache_.empty() || offset < 0 || d.length > kMaxMeasuredLength) return {};
  // A text whose ending byte lies past the end of the file is brought, and
  // that byte becomes 0x00 there.
  if (in_length_ - offset < static_cast<int64_t>(want)) return {};
  const bool in_cache = cache_valid_ && offset >= cache_start_ &&
                        offset + d.length < cache_start_ + static_cast<int64_t>(kCacheTextLimit);
  if (!in_cache) {
    if (cache_valid_ && (offset < cache_start_ ||
                         offset > cache_start_ + static_cast<int64_t>(cache_filled_ + kNearAhead)))
      return {};
    cache_filled_ = r_.files.read_at(in_, cache_.data(), cache_.size(), offset);
    if (r_.files.last_read_failed) cache_filled_ = 0;
    cache_start_ = offset;
    cache_valid_ = true;
  }
  const size_t from = static_cast<size_t>(offset - cache_start_);
  if (from >= cache_filled_ || cache_filled_ - from < want) return {};
  return std::span<const uint8_t>(cache_).subspan(from, want);
}

const uint8_t* TextReader::bytes_of(const TextDescriptor& d) {
  const std::span<const uint8_t> bytes = held(d);
  if (!bytes.empty()) return bytes.data();
  bring(d);
  return r_.buffer();
}

}  // namespace vuk
