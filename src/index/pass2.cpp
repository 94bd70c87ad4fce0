#include "index/pass2.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "console/console.h"
#include "context/end.h"
#include "context/state.h"
#include "files/access_key.h"
#include "files/file_set.h"
#include "files/write_behind.h"
#include "keywords/dictionary.h"
#include "keywords/indexed_form.h"
#include "messages/messages.h"
#include "text/keyword_list.h"
#include "text/text.h"
#include "workfile/slot_walk.h"
#include "workfile/text_reader.h"

namespace vuk {

namespace {

// The stored keywords of a keyword list walked from data[first]. A keyword
// that the list's end cuts before its 0x00 is not a keyword.
void element_keywords(std::span<const uint8_t> data, size_t first, std::vector<std::string_view>& out) {
  out.clear();
  KeywordWalk walk(data, first);
  while (std::optional<StoredKeyword> k = walk.next()) {
    if (!k->terminated) break;
    out.emplace_back(reinterpret_cast<const char*>(data.data() + k->begin), k->size());
  }
}

// A marker in its indexed form, enciphered with new_key when that is not empty.
std::string marker_form(RunState& r, const char* indexed) {
  std::string m(indexed);
  if (!key_is_empty(r.config().params.new_key)) {
    cipher_keyword(reinterpret_cast<unsigned char*>(m.data()), r.config().params.new_key);
    m.resize(std::strlen(m.c_str()));
  }
  return m;
}

// The .TKY records are gathered into writes of this size.
constexpr size_t kWriteBehindSize = 16384;

// What index_version works in, kept from text to text so that a text
// costs no allocation.
struct IndexScratch {
  std::vector<uint16_t> ids;
  std::vector<std::string_view> stored;
  std::vector<std::string> cleaned;
  std::vector<bool> recurs;
  std::unordered_set<std::string_view> later;
  std::vector<uint8_t> record;
  std::string form;
  const uint8_t* text = nullptr;  // the text's bytes where they are not in the RecordBuffer
};

// Keyword lists up to this long are searched for repeats pair by pair.
constexpr size_t kShortList = 16;

void index_version(RunState& r, IndexCounts& counts, WriteBehind& tky, size_t text_offset, size_t text_end,
                   uint16_t id, const TextDescriptor& current, uint8_t* tix_entry, IndexScratch& scratch) {
  const uint8_t* data = scratch.text ? scratch.text : r.buffer();
  std::vector<uint16_t>& ids = scratch.ids;
  ids.clear();

  size_t element = kNoPosition;
  if (!(current.flags & kFlagKeywordsDamaged) && text_end > text_offset) {
    size_t rel = find_keyword_element(data + text_offset, text_end - text_offset);
    if (rel != kNoPosition) element = text_offset + rel;
  }
  const std::span<const uint8_t> text(data, text_end);
  auto holds = [&](const std::string& marker) {
    return element != kNoPosition &&
           keyword_in_element(std::span(reinterpret_cast<const uint8_t*>(marker.data()), marker.size()), text,
                              element + 1);
  };

  if (current.flags & kFlagPurged) {
    if (current.flags & kFlagTool) {
      ++counts.tools_restored;
    } else {
      std::string marker = marker_form(r, msg::kIndexedPurged);
      if (!holds(marker)) ids.push_back(lookup_keyword(r, marker, kLookupAdd));
      ++counts.purged_restored;
    }
  }
  if (current.flags & kFlagDamaged) {
    std::string marker = marker_form(r, msg::kIndexedDamaged);
    if (!holds(marker)) ids.push_back(lookup_keyword(r, marker, kLookupAdd));
    ++counts.damaged_repaired;
  }

  if (element != kNoPosition && ids.size() < kMaxListedKeywords) {
    std::vector<std::string_view>& stored = scratch.stored;
    element_keywords(text, element + 1, stored);
    // A damaged text is written with its keyword bytes cleaned (bytes that
    // may not stand in a keyword become '_'); it is indexed as it is written,
    // so that the index lists the keywords the text carries.
    std::vector<std::string>& cleaned = scratch.cleaned;
    cleaned.clear();
    if (current.flags & kFlagDamaged) {
      cleaned.reserve(stored.size());
      for (std::string_view k : stored) {
        std::string c(k);
        for (char& ch : c) {
          if (!is_keyword_byte(static_cast<uint8_t>(ch))) ch = '_';
        }
        cleaned.push_back(std::move(c));
      }
      for (size_t k = 0; k < stored.size(); ++k) stored[k] = cleaned[k];
    }
    // Of keywords repeated as stored, only the last occurrence is indexed.
    std::vector<bool>& recurs = scratch.recurs;
    recurs.assign(stored.size(), false);
    if (stored.size() <= kShortList) {
      for (size_t k = 0; k < stored.size(); ++k)
        for (size_t later = k + 1; later < stored.size() && !recurs[k]; ++later) recurs[k] = stored[later] == stored[k];
    } else {
      std::unordered_set<std::string_view>& later = scratch.later;
      later.clear();
      for (size_t k = stored.size(); k-- > 0;) {
        if (!later.insert(stored[k]).second) recurs[k] = true;
      }
    }
    for (size_t k = 0; k < stored.size(); ++k) {
      if (recurs[k]) continue;
      const ParamBlock& p = r.config().params;
      ids.push_back(lookup_keyword(r, indexed_form(stored[k], p.old_key, p.new_key), kLookupAdd));
      if (ids.size() >= kMaxListedKeywords) break;
    }
  }

  if (ids.empty()) return;

  const std::vector<uint8_t> record = encode_keyword_list(id, ids);
  TextIndexEntry entry;
  entry.tky_offset = static_cast<uint32_t>(tky.position());
  entry.tky_length = static_cast<uint16_t>(record.size());
  tky.append(record.data(), record.size());
  encode_text_index_entry(entry, tix_entry);
}

}  // namespace

void index_text(RunState& r, IndexCounts& counts, int tky_handle, size_t text_offset, size_t text_end, uint16_t id,
                const TextDescriptor& current, uint8_t* tix_entry) {
  int64_t at = r.files.seek(tky_handle, 0, kSeekEnd);
  if (at < 0) fail_disk_write(r);
  WriteBehind direct(r, tky_handle, at, 0);
  IndexScratch scratch;
  index_version(r, counts, direct, text_offset, text_end, id, current, tix_entry, scratch);
}

namespace {

// Indexes the current half of each record, its text brought from the input
// text file into the RecordBuffer.
class IndexPass : public SlotPass {
 public:
  IndexPass(RunState& r, TextReader& source, WriteBehind& lists) : r_(r), source_(source), lists_(lists) {}

  void take(const SlotRecord& record, uint16_t id, uint8_t* entry) override {
    // A slot whose only copy is a previous version holds it in its current
    // half; Pass 3 writes it as the slot's current text, so it is indexed
    // as one.
    const TextDescriptor& current = record.current;
    // A slot without a record in the workfile (a tempsaved text's) has no
    // bytes to read.
    scratch_.text = current.length != 0 ? source_.bytes_of(current) : nullptr;
    index_version(r_, counts_.summary, lists_, 0, current.length, id, current, entry, scratch_);
    ++counts_.texts;
    show_progress_count(r_, counts_.texts);
  }

  const Pass2Counts& counts() const { return counts_; }

  // The lists go out before the entries that lead to them.
  void flush() override { lists_.flush(); }

 private:
  RunState& r_;
  TextReader& source_;
  WriteBehind& lists_;
  IndexScratch scratch_;
  Pass2Counts counts_;
};

}  // namespace

Pass2Counts run_pass2(RunState& r, const SlotRecords& w, uint16_t last_text_id) {
  show_pass_title(r, 2);

  const int source = open_source_text(r);
  const int tix = open_file_or_fail(r, kRowTix, OpenMode::write_only, 0);
  if (r.files.seek(tix, 0, kSeekEnd) < 0) fail_disk_write(r);
  const int tky = open_file_or_fail(r, kRowTky, OpenMode::read_write, 0);
  const int64_t tky_end = r.files.seek(tky, 0, kSeekEnd);
  if (tky_end < 0) fail_disk_write(r);
  WriteBehind lists(r, tky, tky_end, alloc_allowed(r, AllocSite::write_behind) ? kWriteBehindSize : 0);

  TextReader reader(r, source);
  IndexPass pass(r, reader, lists);
  walk_slot_records(r, w, last_text_id, pass, tix, kTextIndexEntrySize);
  reader.release();

  release_keywords(r);
  start_writeback_of(r, {tky, tix});
  r.files.close(tky);
  r.files.close(tix);
  r.files.close(source);
  return pass.counts();
}

}  // namespace vuk
