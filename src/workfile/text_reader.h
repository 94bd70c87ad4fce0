// The one reader of Passes 2 and 3 from the input text file: the text a
// slot record places there, brought into the RecordBuffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/format.h"

namespace vuk {

struct RunState;

// Reads the texts of one open input text file, through a read cache of
// kPass3CacheSize bytes when it may be allocated (AllocSite::read_cache);
// without it every text is read by itself, the same bytes more slowly.
// Where the file layer can (and AllocSite::read_ahead allows), the cache
// reads kReadAheadStep bytes at a time, and the stretch after the one held
// is read while the pass takes the texts of this one; the bytes each text
// is given, and where a failed read ends the run, are the same.
class TextReader {
 public:
  // in: the open input text file, read from here on through this reader.
  TextReader(RunState& r, int in);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Brings the text of d (d.length + 1 bytes from d.offset) to the start of
  // the RecordBuffer. The ending byte a text that ends at the end of the file
  // has not becomes 0x00, so that nothing of an earlier text is taken for
  // it. A read that fails or brings less than the file holds there ends the
  // run: the text would be taken with bytes that are not its own. A length
  // past the cap of Pass 1 is not one this run measured, and ends the run
  // with the file system notice.
  void bring(const TextDescriptor& d);
  // The bytes bring would bring for d (d.length + 1 from d.offset) where
  // they lie whole in the read cache, which moves on to them where bring
  // would move it; empty for any other text (read by itself, cut off by the
  // end of the file, out of bounds, or no cache), which the caller brings.
  // The bytes stay valid until the next call of held or bring.
  std::span<const uint8_t> held(const TextDescriptor& d);
  // The bytes of d, for a reader that does not change them: where held, in
  // the cache, else brought into the RecordBuffer. As held, valid until the
  // next call of held, bring or bytes_of.
  const uint8_t* bytes_of(const TextDescriptor& d);
  // Gives the cache back; later texts are read by themselves.
  void release();

 private:
  // Whether a text from offset to its length lies in the stretch the cache
  // holds, or would, were the file long enough.
  bool within(int64_t offset, uint16_t length) const;
  // Whether a text at offset lies away from the stretch held (behind it, or
  // further on than the next of a run of texts): it is read by itself, and
  // the cache keeps its stretch.
  bool away(int64_t offset) const;
  // The cache holds the stretch from offset on: step_ bytes of it, or to
  // the end of the file (none where the read failed).
  void refill(int64_t offset);
  // Starts the read of the stretch after the one held.
  void read_ahead();
  // Waits for the read ahead, if one is on its way, and puts it aside.
  void drop_read_ahead();
  const uint8_t* cached() const { return cache_.data() + front_; }

  RunState& r_;
  int in_;
  int64_t in_length_;
  std::vector<uint8_t> cache_;  // empty when it could not be allocated
  std::vector<uint8_t> ahead_;  // the same, for the read ahead; empty when none
  size_t step_ = 0;             // bytes a refill reads
  size_t front_ = 0;            // cache_[front_] is the byte at cache_start_
  int64_t cache_start_ = 0;     // file position of cache_[front_]
  size_t cache_filled_ = 0;     // bytes read into it
  bool cache_valid_ = false;    // filled by this reader
  bool reading_ahead_ = false;
  uint64_t ahead_ticket_ = 0;
  int64_t ahead_at_ = 0;  // file position of the read ahead
};

}  // namespace vuk
