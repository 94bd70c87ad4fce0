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
class TextReader {
 public:
  // in: the open input text file, read from here on through this reader.
  TextReader(RunState& r, int in);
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
  RunState& r_;
  int in_;
  int64_t in_length_;
  std::vector<uint8_t> cache_;  // empty when it could not be allocated
  int64_t cache_start_ = 0;     // file position of cache_[0]
  size_t cache_filled_ = 0;     // bytes read into it
  bool cache_valid_ = false;    // filled by this reader
};

}  // namespace vuk
