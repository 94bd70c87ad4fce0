// The judging of tempsaved texts at their restore: read_tempsaved_head,
// judge_tempsaved_text and prepare_tempsaved_text over bytes held in a
// buffer of exactly their size with no run state (so that a read past them is
// caught), then restore_tempsaved_text writing the "_" file into the scratch
// directory.
//
// Layout of an input: 1 byte choices (bit 0 repair off, bits 1-3 the keys),
// then the tempsaved text as read after its file header.
#include <cstring>

#include "files/file_set.h"
#include "harness.h"
#include "text/codes.h"
#include "run/run.h"
#include "write/links.h"
#include "write/repair.h"
#include "write/restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vuk;
  using fuzz::require;
  if (size < 2) return 0;
  const uint8_t choice = data[0];
  const size_t n0 = std::min(size - 1, kRecordBufferSize - 1);
  std::vector<uint8_t> exact(data + 1, data + 1 + n0);

  TempsavedHead head = read_tempsaved_head(exact.data(), exact.size());
  size_t n = exact.size();
  uint16_t damage = judge_tempsaved_text(exact.data(), n);
  require(n <= exact.size());
  require(n == exact.size() || exact[n] == 0x00);
  require((damage & ~(kFlagDamaged | kFlagKeywordsDamaged)) == 0);
  require(!(damage & kFlagKeywordsDamaged) || (damage & kFlagDamaged));

  {
    // The text and the one byte after it that the rebuild stores a 0x00 in.
    std::vector<uint8_t> tight(data + 1, data + 1 + n0);
    tight.push_back(0xEE);
    ParamBlock keys;
    fuzz::choose_keys(keys, (choice >> 1) & 7);
    const std::vector<uint16_t> map = renumber_map_of(std::vector<uint16_t>{5, 7, 0x0102, 3, 0}, 0);
    RebuildSetting how;
    how.old_key = keys.old_key;
    how.new_key = keys.new_key;
    how.renumber_map = map;
    std::optional<TempsavedWrite> w = prepare_tempsaved_text(tight, n0, head.tool, !(choice & 1), how);
    if (w) {
      require(w->head.size() >= 5 && w->head[0] == kOpener && w->head.back() == kCloser);
      require(w->head.size() + w->body_length <= kMaxWrittenText);
      require(w->body_length < tight.size());
    }
  }

  fuzz::clear_scratch();
  MemoryPlatform platform;
  RunState r(platform);
  fuzz::choose_transfers(r, data, size);
  ParamBlock params = fuzz::scratch_params('r');
  params.repair_damaged = (choice & 1) ? 0 : 1;
  fuzz::choose_keys(params, (choice >> 1) & 7);
  r.argument_directory = fuzz::scratch_dir();
  r.configure(build_run_config(params, r.argument_directory));
  const std::vector<uint16_t> renumber_map = renumber_map_of(std::vector<uint16_t>{5, 7, 0x0102, 3, 0}, 0);
  r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0xEE);
  std::memcpy(r.record_buffer.data(), exact.data(), n0);
  r.record_buffer[n0] = 0x00;
  RestoreTable table;
  table.renumber_map = renumber_map;
  try {
    restore_tempsaved_text(r, r.record_buffer, n0, table);
    // The same id again, older or equal: the table keeps the first.
    std::memcpy(r.record_buffer.data(), exact.data(), n0);
    r.record_buffer[n0] = 0x00;
    restore_tempsaved_text(r, r.record_buffer, n0, table);
  } catch (const RunEnded&) {
  }
  require(table.entries.size() <= 1);
  const std::string written = fuzz::scratch_dir() + "/FZ$._01";
  if (fuzz::file_exists(written)) {
    std::vector<uint8_t> bytes = fuzz::read_bytes(written);
    require(bytes.size() > kFileHeaderSize + 4 && bytes[kFileHeaderSize] == kOpener);
    require(bytes.size() - kFileHeaderSize <= kMaxWrittenText);
  }
  return 0;
}
