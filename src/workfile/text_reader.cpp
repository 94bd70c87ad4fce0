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
// Read ahead, the cache reads this much at a time, and keeps this much room
// before it for the bytes of the stretch before that a text begins in.
constexpr size_t kReadAheadStep = 128 * 1024;
constexpr size_t kReadAheadRoom = 64 * 1024 + 64;
// A text is taken from the cache when it ends within step - 1 bytes of the
// cache's start. Every text fits, whatever its length says, so a text is
// read past the cache only for where it lies, never for its size.
static_assert(kPass3CacheSize - 1 > UINT16_MAX && kReadAheadStep - 1 > UINT16_MAX);
// A text that does not lie whole in the stretch held began in it less than
// its length before the stretch's end: the room takes those bytes.
static_assert(kReadAheadRoom > size_t{UINT16_MAX} + 1);

}  // namespace

TextReader::TextReader(RunState& r, int in) : r_(r), in_(in) {
  in_length_ = r.files.length(in);
  if (!alloc_allowed(r, AllocSite::read_cache)) return;
  if (r.files.overlaps() && alloc_allowed(r, AllocSite::read_ahead)) {
    step_ = kReadAheadStep;
    front_ = kReadAheadRoom;
    cache_.assign(kReadAheadRoom + step_, 0);
    ahead_.assign(kReadAheadRoom + step_, 0);
  } else {
    step_ = kPass3CacheSize;
    cache_.assign(step_, 0);
  }
}

TextReader::~TextReader() { drop_read_ahead(); }

void TextReader::release() {
  drop_read_ahead();
  cache_.clear();
  cache_.shrink_to_fit();
  ahead_.clear();
  ahead_.shrink_to_fit();
  cache_valid_ = false;
}

void TextReader::drop_read_ahead() {
  if (!reading_ahead_) return;
  reading_ahead_ = false;
  r_.files.abandon(ahead_ticket_);
}

bool TextReader::within(int64_t offset, uint16_t length) const {
  return cache_valid_ && offset >= cache_start_ && offset + length < cache_start_ + static_cast<int64_t>(step_ - 1);
}

bool TextReader::away(int64_t offset) const {
  return cache_valid_ &&
         (offset < cache_start_ || offset > cache_start_ + static_cast<int64_t>(cache_filled_ + kNearAhead));
}

void TextReader::read_ahead() {
  // Nothing lies after a stretch the end of the file cut short.
  if (ahead_.empty() || cache_filled_ < step_) return;
  ahead_at_ = cache_start_ + static_cast<int64_t>(cache_filled_);
  ahead_ticket_ = r_.files.start_read_at(in_, ahead_.data() + kReadAheadRoom, step_, ahead_at_);
  reading_ahead_ = true;
}

void TextReader::refill(int64_t offset) {
  if (reading_ahead_) {
    reading_ahead_ = false;
    const size_t got = r_.files.finish(ahead_ticket_, /*note=*/false);
    const bool failed = r_.files.last_read_failed;
    const int64_t end = cache_start_ + static_cast<int64_t>(cache_filled_);
    // A stretch that begins in the one held and goes on where the read
    // ahead began: the rest of the one held, then what was read ahead.
    if (!failed && cache_valid_ && ahead_at_ == end && offset >= cache_start_ && offset <= end &&
        end - offset <= static_cast<int64_t>(kReadAheadRoom)) {
      const size_t tail = static_cast<size_t>(end - offset);
      std::memcpy(ahead_.data() + kReadAheadRoom - tail, cached() + (offset - cache_start_), tail);
      cache_.swap(ahead_);
      front_ = kReadAheadRoom - tail;
      cache_start_ = offset;
      cache_filled_ = tail + got;
      read_ahead();
      return;
    }
    // Anything else (a text further on, a read ahead that failed) is read
    // at once, as without the read ahead; what was read ahead is put aside.
  }
  if (!ahead_.empty()) front_ = kReadAheadRoom;
  cache_filled_ = r_.files.read_at(in_, cache_.data() + front_, step_, offset);
  if (r_.files.last_read_failed) cache_filled_ = 0;
  cache_start_ = offset;
  cache_valid_ = true;
  read_ahead();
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
  if (!cache_.empty() && within(offset, d.length)) {
    const size_t from = static_cast<size_t>(offset - cache_start_);
    got = from < cache_filled_ ? std::min(want, cache_filled_ - from) : 0;
    std::memcpy(b, cached() + from, got);
  } else if (cache_.empty() || away(offset)) {
    // A text away from the stretch held (a copy met later in the file, a
    // previous version further back) is read by itself, and the cache keeps
    // the stretch the next texts lie in.
    got = r_.files.read_at(in_, b, want, offset);
    if (r_.files.last_read_failed) got = 0;
  } else {
    refill(offset);
    got = std::min(want, cache_filled_);
    std::memcpy(b, cached(), got);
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
  if (!within(offset, d.length)) {
    if (away(offset)) return {};
    refill(offset);
  }
  const size_t from = static_cast<size_t>(offset - cache_start_);
  if (from >= cache_filled_ || cache_filled_ - from < want) return {};
  return std::span<const uint8_t>(cached() + from, want);
}

const uint8_t* TextReader::bytes_of(const TextDescriptor& d) {
  const std::span<const uint8_t> bytes = held(d);
  if (!bytes.empty()) return bytes.data();
  bring(d);
  return r_.buffer();
}

}  // namespace vuk
