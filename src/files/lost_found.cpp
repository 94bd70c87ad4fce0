#include "files/lost_found.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "format/format.h"
#include "text/codes.h"
#include "host/host.h"

namespace vuk {

namespace {

constexpr size_t kCopyChunk = size_t{1} << 16;
constexpr uint8_t kLostMarksMagic[8] = {'V', 'U', 'K', 'L', 'O', 'M', 0x01, 0x00};

std::string lost_found_dir(const RunState& r) {
  return location_prefix(r.config().params.target_locations.text_location);
}

std::array<uint8_t, kLostMarksSize> encode_lost_marks(uint32_t stamp, int64_t length) {
  std::array<uint8_t, kLostMarksSize> b{};
  std::memcpy(b.data(), kLostMarksMagic, sizeof kLostMarksMagic);
  put_u32(b.data() + 8, stamp);
  put_u32(b.data() + 12, static_cast<uint32_t>(static_cast<uint64_t>(length)));
  put_u32(b.data() + 16, static_cast<uint32_t>(static_cast<uint64_t>(length) >> 32));
  put_u32(b.data() + 20, static_cast<uint32_t>(fnv1a64(b.data(), 20)));
  return b;
}

// Puts the file's length before this run on the disk beside it.
void write_lost_marks(RunState& r, LostFound& lf, int64_t length) {
  const std::string marks = r.config().lost_found_marks_path;
  // The entry took away any marks a run that died had left.
  if (r.files.kind(marks) != FileKind::none) fail_disk_write(r);
  const int h = r.files.open(marks, OpenMode::create);
  if (h < 0) fail_disk_write(r);
  lf.marks_path = marks;
  const std::array<uint8_t, kLostMarksSize> bytes = encode_lost_marks(r.header_template.copy_stamp, length);
  write_all(r, h, bytes.data(), bytes.size());
  r.files.close(h);
  if (!r.files.sync_file(marks) || !r.files.sync_directory(lost_found_dir(r))) fail_disk_write(r);
}

// What the copy of one batch of notes works with.
struct Copier {
  RunState& r;
  LostFound& lf;
  std::vector<uint8_t> buffer;
  int out = -1;
  int64_t out_at = 0;
  int in = -1;
  uint16_t in_source = 0;

  ~Copier() {
    if (in >= 0) r.files.close(in);
    if (out >= 0) r.files.close(out);
  }

  // The bytes [at, at + count) of the open source, or the run ends with the read notice.
  void read(int64_t at, size_t count) {
    if (r.files.read_at(in, buffer.data(), count, at) != count) end_with(r, Problem::kReadFailed);
  }

  void write(const uint8_t* bytes, size_t count) {
    write_all_at(r, out, bytes, count, out_at);
    out_at += static_cast<int64_t>(count);
  }

  void open_source(uint16_t source) {
    if (in >= 0 && in_source == source) return;
    if (in >= 0) r.files.close(in);
    in = r.files.open(lf.sources[source], OpenMode::read_only);
    in_source = source;
    if (in < 0) end_with(r, Problem::kReadFailed);
  }

  // The file, made with the start of the input text file (header, key and
  // prologue as they stand there) when there is none.
  void open_lost_found() {
    if (lf.path.empty()) lf.path = r.config().lost_found_path;
    const FileKind kind = r.files.kind(lf.path);
    if (kind == FileKind::none) {
      if (lf.start_length < 0 && r.regenerating()) write_lost_marks(r, lf, -1);
      // Noted before the first byte, so that a run ending here removes it.
      lf.created = true;
      lf.start_length = 0;
      out = r.files.open(lf.path, OpenMode::create);
      if (out < 0) fail_disk_write(r);
    } else {
      out = r.files.open(lf.path, OpenMode::add_to);
      if (out < 0) fail_disk_write(r);
      if (lf.start_length < 0) {
        check_is_lost_found();
        const int64_t length = r.files.length(out);
        if (length < 0) end_with(r, Problem::kReadFailed);
        if (r.regenerating()) write_lost_marks(r, lf, length);
        lf.start_length = length;
      }
    }
    out_at = r.files.length(out);
    if (out_at < 0) end_with(r, Problem::kReadFailed);
    if (out_at != 0) return;
    // The start as the input text file's own bytes have it (its header as
    // read may have been found damaged and passed over).
    open_source(0);
    const int64_t input_length = r.files.length(in);
    if (input_length < 0) end_with(r, Problem::kReadFailed);
    const size_t held = static_cast<size_t>(std::min<int64_t>(input_length, kRecordsOffsetV2));
    read(0, held);
    const size_t start = std::min(held, records_offset(std::span<const uint8_t>(buffer.data(), held)));
    // Whatever the input's magic and kind of file were, the lost-and-found
    // is a text file by them, so that the next run knows it for one (the
    // rest of the header and the start stay the input's: the version, the
    // name, the key the texts are scrambled with).
    if (start >= header_offsets::version) {
      const FileHeader sound;
      std::memcpy(buffer.data() + header_offsets::magic, sound.magic.data(), sound.magic.size());
      buffer[header_offsets::type_word] = static_cast<uint8_t>(kTextFileType & 0xFF);
    }
    write(buffer.data(), start);
  }

  // An existing file at the name is added to only when its magic and kind
  // are those of a text file (of any version; every lost-and-found is made
  // so), or it starts as the input text file does: anything else is not
  // this textbase's lost-and-found, and the run ends before a byte goes
  // into it.
  void check_is_lost_found() {
    const int64_t length = r.files.length(out);
    if (length < 0) end_with(r, Problem::kReadFailed);
    if (length == 0) return;
    std::array<uint8_t, kFileHeaderSize> start{};
    const bool whole = length >= static_cast<int64_t>(kFileHeaderSize) &&
                       r.files.read_at(out, start.data(), start.size(), 0) == start.size();
    if (r.files.last_read_failed) end_with(r, Problem::kReadFailed);
    if (whole) {
      const FileHeader h = decode_file_header(start.data());
      if (magic_is_product(h) && (h.type_word & 0xFF) == (kTextFileType & 0xFF)) return;
      open_source(0);
      std::array<uint8_t, kFileHeaderSize> input{};
      if (r.files.read_at(in, input.data(), input.size(), 0) == input.size() && input == start) return;
      if (r.files.last_read_failed) end_with(r, Problem::kReadFailed);
    }
    end_with(r, Problem::kLostFoundForeign, host_path(lf.path));
  }

  // The first and last bytes not 0x00 of [at, end): the stretch as noted.
  bool trim(int64_t& at, int64_t& end) {
    int64_t first = -1;
    int64_t last = -1;
    for (int64_t p = at; p < end;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(end - p, kCopyChunk));
      read(p, n);
      for (size_t i = 0; i < n; ++i) {
        if (buffer[i] == 0) continue;
        if (first < 0) first = p + static_cast<int64_t>(i);
        last = p + static_cast<int64_t>(i);
      }
      p += static_cast<int64_t>(n);
    }
    if (first < 0) return false;
    at = first;
    end = last + 1;
    return true;
  }

  void copy(const LostNote& note) {
    open_source(note.source);
    const int64_t length = r.files.length(in);
    if (length < 0) end_with(r, Problem::kReadFailed);
    int64_t at = std::min(note.at, length);
    int64_t end = note.length < 0 ? length : std::min(length, note.at + note.length);
    if (note.why == LostWhy::outside && !trim(at, end)) return;
    if (end <= at) return;
    if (out < 0) {
      open_lost_found();
      open_source(note.source);  // the start came from the input text file
    }
    const int64_t lof_at = out_at;
    uint64_t digest = kFnv64Start;
    for (int64_t p = at; p < end;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(end - p, kCopyChunk));
      read(p, n);
      digest = fnv1a64(buffer.data(), n, digest);
      write(buffer.data(), n);
      p += static_cast<int64_t>(n);
    }
    // Four 0x00 follow each text as the writer puts them; bytes that may
    // end inside a head or a keyword list get a 0xFF first, which closes
    // it, so that they never take in what is added after them.
    static constexpr uint8_t kAfterOpen[] = {kCloser, 0, 0, 0, 0};
    if (lost_why_may_end_open(note.why)) {
      write(kAfterOpen, sizeof kAfterOpen);
    } else {
      write(kAfterOpen + 1, sizeof kAfterOpen - 1);
    }
    if (note.why == LostWhy::outside) {
      ++lf.stretches;
    } else {
      ++lf.texts;
    }
    lf.bytes += end - at;
    if (r.observer) {
      r.observer->lost_added(host_path(lf.path), lof_at, end - at, host_path(lf.sources[note.source]), at, note.why,
                             note.old_id, digest);
    }
  }
};

// Copies the notes held into the file.
void add_held_notes(RunState& r) {
  LostFound& lf = r.lost;
  if (lf.notes.empty()) return;
  if (!alloc_allowed(r, AllocSite::lost_found)) fail_no_memory(r);
  Copier c{r, lf, std::vector<uint8_t>(kCopyChunk)};
  // Emptied first: a run that ends in the copy adds nothing twice.
  std::vector<LostNote> notes;
  notes.swap(lf.notes);
  for (const LostNote& n : notes) c.copy(n);
}

}  // namespace


void commit_lost_found(RunState& r) {
  LostFound& lf = r.lost;
  lf.settled = true;
  const std::string marks = r.config().lost_found_marks_path;
  if (r.files.kind(marks) == FileKind::none) return;
  // Marks that cannot be removed name this run's copy stamp, which the
  // text file now bears: the next run removes them, the file left whole.
  if (r.files.remove(marks) == 0) r.files.sync_directory(lost_found_dir(r));
  lf.marks_path.clear();
}

void undo_stopped_lost_found(RunState& r) {
  const std::string marks = r.config().lost_found_marks_path;
  if (r.files.kind(marks) == FileKind::none) return;
  std::array<uint8_t, kLostMarksSize + 1> bytes{};
  const int h = r.files.open(marks, OpenMode::read_only);
  if (h < 0) end_with(r, Problem::kReadFailed);
  const size_t got = r.files.read(h, bytes.data(), bytes.size());
  const bool failed = r.files.last_read_failed;
  r.files.close(h);
  if (failed) end_with(r, Problem::kReadFailed);
  // Marks cut short (or never flushed) were made before the first byte went in.
  const bool whole = got == kLostMarksSize && std::memcmp(bytes.data(), kLostMarksMagic, sizeof kLostMarksMagic) == 0 &&
                     get_u32(bytes.data() + 20) == static_cast<uint32_t>(fnv1a64(bytes.data(), 20));
  // Marks of a run whose new set is in place (the text file bears its copy
  // stamp) were left by a finish that went through: what it added stays.
  bool committed = false;
  if (whole) {
    uint8_t header[kFileHeaderSize] = {};
    if (const int t = r.files.open(r.config().target_text_path, OpenMode::read_only); t >= 0) {
      const size_t n = r.files.read(t, header, sizeof header);
      r.files.close(t);
      committed = n == sizeof header && decode_file_header(header).copy_stamp == get_u32(bytes.data() + 8);
    }
  }
  if (whole && !committed) {
    const int64_t length = static_cast<int64_t>(uint64_t{get_u32(bytes.data() + 12)} |
                                                (uint64_t{get_u32(bytes.data() + 16)} << 32));
    const std::string lof = r.config().lost_found_path;
    if (length < 0) {
      if (r.files.kind(lof) != FileKind::none && r.files.remove(lof) != 0) fail_disk_write(r);
    } else if (r.files.kind(lof) == FileKind::regular) {
      const int f = r.files.open(lof, OpenMode::read_only);
      if (f < 0) end_with(r, Problem::kReadFailed);
      const int64_t now = r.files.length(f);
      r.files.close(f);
      if (now > length && (!r.files.truncate(lof, length) || !r.files.sync_file(lof))) fail_disk_write(r);
    }
  }
  if (r.files.remove(marks) != 0 || !r.files.sync_directory(lost_found_dir(r))) fail_disk_write(r);
}

uint16_t lost_source(Io& r, const std::string& dos_name) {
  std::vector<std::string>& s = r.lost.sources;
  for (size_t i = s.size(); i-- > 0;)
    if (s[i] == dos_name) return static_cast<uint16_t>(i);
  // Every source is one file of the run: the input text file and its tempsaved files.
  s.push_back(dos_name);
  return static_cast<uint16_t>(s.size() - 1);
}

void note_lost(RunState& r, LostWhy why, uint16_t source, int64_t at, int64_t length, uint16_t old_id) {
  LostFound& lf = r.lost;
  if (lf.notes.size() >= LostFound::kNotesHeld) add_held_notes(r);
  if (lf.notes.capacity() == 0) lf.notes.reserve(LostFound::kNotesHeld);
  lf.notes.push_back(LostNote{at, length, old_id, source, why});
}

void note_outside(RunState& r, uint16_t source, int64_t from, int64_t to) {
  if (to <= from) return;
  LostFound& lf = r.lost;
  if (!lf.notes.empty()) {
    LostNote& last = lf.notes.back();
    if (last.why == LostWhy::head_unreadable && last.source == source && last.length >= 0 &&
        last.at + last.length == from) {
      last.length = to - last.at;
      return;
    }
  }
  note_lost(r, LostWhy::outside, source, from, to - from, 0);
}

void settle_lost_found(RunState& r) {
  LostFound& lf = r.lost;
  add_held_notes(r);
  if (lf.start_length < 0) return;  // nothing added
  if (!r.files.sync_file(lf.path)) fail_disk_write(r);
  if (lf.created && !r.files.sync_directory(location_prefix(r.config().params.target_locations.text_location)))
    fail_disk_write(r);
  if (r.observer) r.observer->lost_found_done(host_path(lf.path), lf.texts, lf.stretches, lf.bytes);
}

}  // namespace vuk
