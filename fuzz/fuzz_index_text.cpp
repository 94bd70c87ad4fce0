// The keyword walk of Pass 2: index_text over a text held in a RecordBuffer
// of exactly its size (so that a read past the text is caught), with
// arbitrary flags and keys, writing its .TKY record and .KEY entries into
// the scratch directory; and keyword_in_element over the same bytes.
//
// Layout of an input: 2 bytes flags, 1 byte choices (bits 0-2 the keys,
// bits 3-4 where the text starts in the buffer), then the text bytes.
#include <cstring>

#include "files/file_set.h"
#include "files/header.h"
#include "harness.h"
#include "index/pass2.h"
#include "keywords/dictionary.h"
#include "run/run.h"
#include "text/keyword_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vuk;
  using fuzz::require;
  if (size < 4) return 0;
  const uint8_t choice = data[2];
  const size_t lead = (choice >> 3) & 3;
  const size_t n = std::min(size - 3, kRecordBufferSize - lead);

  fuzz::clear_scratch();
  MemoryPlatform platform;
  RunState r(platform);
  ParamBlock params = fuzz::scratch_params('r');
  fuzz::choose_keys(params, choice & 7);
  r.argument_directory = fuzz::scratch_dir();
  r.configure(build_run_config(params, r.argument_directory));
  TextDescriptor current;
  current.flags = static_cast<uint16_t>(data[0] | (data[1] << 8));
  current.length = static_cast<uint16_t>(n);
  r.record_buffer.assign(lead, 0xFF);
  r.record_buffer.insert(r.record_buffer.end(), data + 3, data + 3 + n);

  uint8_t tix[kTextIndexEntrySize] = {};
  int64_t tky_length = -1;
  try {
    int key = create_with_header(r, kRowKey, 0);
    require(key >= 0);
    write_all(r, key, std::vector<uint8_t>(6, 0).data(), 6);
    r.files.close(key);
    int tky = create_with_header(r, kRowTky, 0);
    require(tky >= 0);
    IndexCounts counts;
    index_text(r, counts, tky, lead, lead + n, 7, current, tix);
    tky_length = r.files.seek(tky, 0, kSeekEnd);
    r.files.close(tky);
    release_keywords(r);
  } catch (const RunEnded&) {
    return 0;
  }
  TextIndexEntry entry = decode_text_index_entry(tix);
  if (entry.tky_length != 0) {
    require(entry.tky_offset == kFileHeaderSize);
    require(static_cast<int64_t>(entry.tky_offset) + entry.tky_length == tky_length);
    require(entry.tky_length >= 8 && entry.tky_length % 2 == 0);
  } else {
    require(tky_length == static_cast<int64_t>(kFileHeaderSize));
  }

  static const uint8_t probe[] = {'r', 'g', 'n', '_', 'd', 'a', 'm', 'a', 'g', 'e', 'd'};
  const std::span<const uint8_t> text(r.record_buffer.data(), lead + n);
  for (size_t pos = lead; pos < lead + std::min<size_t>(n, 64); ++pos) keyword_in_element(probe, text, pos);
  return 0;
}
