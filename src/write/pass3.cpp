#include "write/pass3.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "console/console.h"
#include "context/end.h"
#include "context/state.h"
#include "files/lost_found.h"
#include "files/file_set.h"
#include "files/write_behind.h"
#include "text/keyword_list.h"
#include "text/text.h"
#include "workfile/link_places.h"
#include "workfile/slot_walk.h"
#include "workfile/text_reader.h"
#include "write/repair.h"
#include "write/restore.h"
#include "write/unchanged.h"

namespace vuk {

namespace {

// How far back cut_point looks for the opener of an unfinished group.
constexpr size_t kCutReach = 39;
// The written texts are gathered into writes of this size: smaller where
// several are on their way at once beside the pass (the memory stays about
// the same, and more of them smooth the disk's pace).
constexpr size_t kWriteBehindSize = 1 << 20;
constexpr size_t kOverlappedWriteSize = 512 << 10;
// In mode 'r' the new text file starts its way to the disk every so many
// bytes, while the pass goes on; the finish then waits for less.
constexpr int64_t kWritebackStep = 8 << 20;

// Closes a handle when the pass is left, however it is left.
struct HandleCloser {
  RunState& r;
  int handle;
  ~HandleCloser() {
    if (handle >= 0) r.files.close(handle);
  }
};

}  // namespace

uint16_t cut_point(std::span<const uint8_t> body, uint16_t n) {
  if (n > body.size()) n = static_cast<uint16_t>(body.size());
  const uint8_t* b = body.data();
  for (size_t k = 1; k <= kCutReach && k <= n; ++k) {
    uint8_t c = b[n - k];
    if (c == kOpener) return static_cast<uint16_t>(n - k);
    if (c == kCloser) return n;
  }
  return n;
}

namespace {

// A head that alone is longer than a written text may be (a keyword element
// near the limit that the markers made longer) gives up keywords from the end
// of its keyword element, so the markers in front stay.
void trim_head(std::vector<uint8_t>& head) {
  while (head.size() > kMaxWrittenText) {
    size_t k = find_keyword_element(head.data(), head.size());
    if (k == kNoPosition) return;
    KeywordWalk walk(head, k + 1);
    if (!walk.closed()) return;
    std::optional<StoredKeyword> last = walk.next();
    if (!last) return;
    bool alone = true;
    while (std::optional<StoredKeyword> w = walk.next()) {
      last = w;
      alone = false;
    }
    // The last keyword goes with its NUL; when it is the only one, the
    // element goes and its closer ends the head.
    const size_t from = alone ? k : last->begin;
    head.erase(head.begin() + static_cast<std::ptrdiff_t>(from),
               head.begin() + static_cast<std::ptrdiff_t>(walk.list_end()));
  }
}

void write_version(RunState& r, const RebuildSetting& how, WriteBehind& out, Half half, TextDescriptor d,
                   TextPointerEntry& entry, uint16_t new_id, NotedLinks noted) {
  const TextDescriptor met = d;
  const int half_number = half == Half::current ? 0 : 1;
  if (how.tally) how.tally->clear();
  std::optional<std::vector<uint8_t>> head = rebuild_text(r.record_buffer, how, d, half, new_id, noted);
  if (!head) {
    if (r.observer) r.observer->version_dropped(met, half_number, new_id);
    // Its head is beyond repair: the text goes to the lost-and-found as Pass 1 measured it.
    note_lost(r, LostWhy::head_beyond_repair, lost_source(r, r.config().input_text_path), met.offset, met.length, 0);
    return;
  }
  trim_head(*head);

  int64_t at = out.position();
  size_t h = head->size();
  out.append(head->data(), h);
  uint16_t text_id = get_u16(head->data() + 2);
  head.reset();

  size_t body = d.length;
  if (h + body >= kMaxWrittenText + 1) {
    body = cut_point(std::span(r.record_buffer).first(body),
                     static_cast<uint16_t>(h < kMaxWrittenText ? kMaxWrittenText - h : 0));
  }
  uint8_t* b = r.buffer();
  std::memset(b + body, 0, 4);
  out.append(b, body + 4);

  if (r.observer && how.tally) how.tally->body_cut += static_cast<uint32_t>(d.length - body);
  version_written(r, how, met, half, text_id, at, static_cast<uint16_t>(h + body), entry);
}

// The link places Pass 1 noted for the text whose opener stands at file
// position `opener`. The texts are mostly asked for in the order Pass 1
// met them, so the one after the last found is tried first.
NotedLinks noted_links_of(const LinkPlaces& places, int64_t opener, size_t& hint) {
  const std::vector<LinkPlaces::Text>& texts = places.texts;
  if (!places.on() || opener < 0) return {};
  size_t k = hint;
  if (k >= texts.size() || int64_t{texts[k].opener} != opener) {
    auto it = std::lower_bound(texts.begin(), texts.end(), opener,
                               [](const LinkPlaces::Text& t, int64_t o) { return int64_t{t.opener} < o; });
    if (it == texts.end() || int64_t{it->opener} != opener) return {};
    k = static_cast<size_t>(it - texts.begin());
  }
  hint = k + 1;
  const std::span<const uint8_t> gaps = places.gaps();
  if (texts[k].first > gaps.size()) return {};
  return {gaps.subspan(texts[k].first), texts[k].count};
}

// Writes both halves of each record, current version first, and fills the
// record's .TPT entry.
class WritePass : public SlotPass {
 public:
  WritePass(RunState& r, std::span<const uint16_t> renumber_map, TextReader& in, WriteBehind& texts,
            const LinkPlaces& links)
      : r_(r), how_(rebuild_setting(r, renumber_map)), in_(in), texts_(texts), links_(links) {}

  void take(const SlotRecord& record, uint16_t id, uint8_t* entry_bytes) override {
    TextPointerEntry entry{};
    for (Half half : {Half::current, Half::previous}) {
      const TextDescriptor& d = half == Half::current ? record.current : record.previous;
      if (d.length == 0) continue;
      const NotedLinks noted = noted_links_of(links_, d.offset, hint_);
      if (write_unchanged_version(r_, how_, in_, texts_, half, d, entry, id, noted)) continue;
      in_.bring(d);
      write_version(r_, how_, texts_, half, d, entry, id, noted);
    }
    encode_text_pointer_entry(entry, entry_bytes);
    ++written_;
    show_progress_count(r_, written_);
  }

  uint16_t written() const { return written_; }

  // The texts are on their way before the pointers that lead to them are
  // written (the pass waits for the last of them before it closes the file).
  void flush() override { texts_.send(); }

 private:
  RunState& r_;
  const RebuildSetting how_;
  TextReader& in_;
  WriteBehind& texts_;
  const LinkPlaces& links_;
  size_t hint_ = 0;  // for noted_links_of
  uint16_t written_ = 0;
};

}  // namespace

uint16_t run_pass3(RunState& r, const SlotRecords& w, uint16_t last_text_id, std::span<const uint16_t> renumber_map,
                   TempsavedPlan& tempsaved, LinkPlaces links) {
  show_pass_title(r, 3);

  HandleCloser in{r, open_source_text(r)};
  HandleCloser out{r, open_file_or_fail(r, kRowText, OpenMode::write_only, 0)};
  HandleCloser tpt{r, open_file_or_fail(r, kRowTpt, OpenMode::write_only, 0)};
  if (r.files.seek(tpt.handle, 0, kSeekEnd) < 0) fail_disk_write(r);
  const int64_t out_end = r.files.seek(out.handle, 0, kSeekEnd);
  if (out_end < 0) fail_disk_write(r);
  const size_t write_size = r.files.overlaps() ? kOverlappedWriteSize : kWriteBehindSize;
  WriteBehind texts(r, out.handle, out_end, alloc_allowed(r, AllocSite::write_behind) ? write_size : 0,
                    /*overlapped=*/true);
  if (r.regenerating()) texts.start_writeback_every(kWritebackStep);

  TextReader reader(r, in.handle);
  WritePass pass(r, renumber_map, reader, texts, links);
  walk_slot_records(r, w, last_text_id, pass, tpt.handle, kTextPointerEntrySize);
  texts.flush();

  start_writeback_of(r, {out.handle, tpt.handle});
  // Closed before the tempsaved texts are written back.
  r.files.close(in.handle);
  in.handle = -1;
  r.files.close(out.handle);
  out.handle = -1;
  r.files.close(tpt.handle);
  tpt.handle = -1;
  reader.release();
  links = LinkPlaces{};  // its room goes before the write-back
  if (r.regenerating()) restore_tempsaved(r, tempsaved, renumber_map);
  return pass.written();
}

}  // namespace vuk
