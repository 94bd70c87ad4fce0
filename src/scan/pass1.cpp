#include "scan/pass1.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "console/console.h"
#include "context/end.h"
#include "context/state.h"
#include "files/header.h"
#include "files/lost_found.h"
#include "format/format.h"
#include "scan/slots.h"
#include "scan/tempsaved.h"
#include "text/byte_search.h"
#include "text/judge.h"
#include "text/text.h"
#include "workfile/slot_records.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vuk {

uint16_t id_capacity_after(uint16_t last_text_id) {
  uint32_t x = last_text_id;
  uint16_t count = 0;
  while (x < 32766) {
    x = next_valid_id(static_cast<uint16_t>(x));
    ++count;
  }
  return count;
}

namespace {

// Slot records Pass 1 holds before it writes them to the workfile together.
constexpr size_t kHeldSlotRecords = 8192;

// What an element code means to a plain group (Scanner::plain_group), one
// entry a code: the text flags it gives (links, tool), and whether the
// group must go to the element walk or the element runs to a 0x00.
constexpr uint16_t kPlainBail = 0x8000;
constexpr uint16_t kPlainToZero = 0x4000;
constexpr std::array<uint16_t, 256> kPlainCode = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    uint16_t v = 0;
    if (code == kCodeKeywords || code == kCodeDate || is_id_code(code) || code >= kOpener) v |= kPlainBail;
    if (is_link_code(code)) v |= kFlagHasLinks;
    if (code == kCodeTool) v |= kFlagTool;
    if ((code & 0x0F) == 0x0F) v |= kPlainToZero;
    t[c] = v;
  }
  return t;
}();

// Whether b[0, count) holds a 0xFE or 0xFF; `held` bytes from b may be read
// (count is below 16).
bool holds_opener_or_closer(const uint8_t* b, size_t count, size_t held) {
#if defined(__SSE2__)
  if (held >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i high = _mm_set1_epi8(static_cast<char>(kOpener));
    const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, high), x)));
    return (marks & ((1u << count) - 1)) != 0;
  }
#endif
  for (size_t k = 0; k < count; ++k)
    if (b[k] >= kOpener) return true;
  return false;
}

// A group of the common kind (links, a tool mark and other plain elements,
// closed by its 0xFF within the n bytes held from its opener at b, file
// position at), taken straight over the bytes: it only adds the marks of
// its links and tool to flags, and its links' places to links (add(place
// of the id bytes); what was added since mark() is taken back by back()).
// Returns how many bytes it takes, its 0xFF included, or 0 (flags as they
// were, no link added) when the element walk has to judge it.
template <class Links>
size_t take_plain_group(int64_t at, const uint8_t* b, size_t n, uint16_t& flags, Links& links) {
  // The commonest group first: one element of a length its code gives (a
  // link), then the closer.
  if (n > 2) {
    const uint8_t c = b[1];
    const uint16_t meaning = kPlainCode[c];
    const size_t e = 2 + (c & 0x0F);
    if (!(meaning & (kPlainBail | kPlainToZero)) && e < n && b[e] == kCloser &&
        !holds_opener_or_closer(b + 2, e - 2, n - 2)) {
      flags |= meaning & (kFlagHasLinks | kFlagTool);
      if (meaning & kFlagHasLinks) links.add(at + 2);
      return e + 1;
    }
  }
  uint16_t marks = 0;
  size_t q = 1;
  const auto before = links.mark();
  auto give_up = [&] {
    links.back(before);
    return size_t{0};
  };
  while (q < n) {
    const uint8_t c = b[q];
    if (c == kCloser) {
      flags |= marks;
      return q + 1;
    }
    const uint16_t meaning = kPlainCode[c];
    if (meaning & kPlainBail) return give_up();
    marks |= meaning & (kFlagHasLinks | kFlagTool);
    // The element's extent, code byte included, must hold no 0xFE or 0xFF.
    size_t k = q + 1;
    if (!(meaning & kPlainToZero)) {
      const size_t e = k + (c & 0x0F);
      if (e > n) return give_up();
      if (holds_opener_or_closer(b + k, e - k, n - k)) return give_up();
      if (meaning & kFlagHasLinks) links.add(at + static_cast<int64_t>(k));
      k = e;
    } else {
      for (;; ++k) {
        if (k >= n || b[k] >= kOpener) return give_up();
        if (b[k] == 0) break;
      }
      ++k;
    }
    q = k;
  }
  return give_up();
}

// The marks of the window a body walk goes over: block j, 64 bytes, starts
// at offset first + 64 * j from the bytes walked, for j below count (see
// mark_active_body_blocks).
struct BlockMarks {
  const uint64_t* words;
  int64_t first;
  size_t count;
};

// Walks body bytes b[i, n): counts the brackets (walk.open(), walk.close(k)
// for the bytes at offset k) and takes the plain groups (walk.group(k): the
// bytes the group at k takes, or 0 for none), and returns the offset of the
// first byte left to the caller (a 0x00, a 0xFF, or the opener of a group
// for the element walk), or n. The stops of the marked blocks are taken
// from their marks, in order, so that neither the bytes between them nor
// the brackets and links a body is full of cost a search; the bytes outside
// the marked blocks are taken one by one.
template <class Walk>
size_t walk_body_bytes(const uint8_t* b, size_t n, size_t i, const BlockMarks& marks, Walk& walk) {
  // The active byte at k: a bracket counted (after 0) or a plain group
  // taken (after its length); false at a hard stop.
  auto take = [&](size_t k, size_t& after) {
    const uint8_t c = b[k];
    after = 0;
    if (c == kBracketOpen) {
      walk.open();
    } else if (c == kBracketClose) {
      walk.close(k);
    } else {
      after = c == kOpener ? walk.group(k) : 0;
      return after != 0;
    }
    return true;
  };
  // One byte at a time, up to `to` (a plain group may take i past it);
  // true, with i at it, at a hard stop.
  auto bytes = [&](size_t to) {
    for (; i < to; ++i) {
      if (!is_active_body_byte(b[i])) continue;
      size_t after;
      if (!take(i, after)) return true;
      if (after != 0) i += after - 1;
    }
    return false;
  };
  const int64_t first = marks.first;
  const int64_t held = static_cast<int64_t>(n);
  // Where the marked blocks that lie within b[0, n) end (0: none).
  int64_t blocks_end = 0;
  if (first < held && marks.count != 0) {
    blocks_end = first + 64 * std::min(static_cast<int64_t>(marks.count), (held - first) / 64);
  }
  if (first > static_cast<int64_t>(i) && bytes(static_cast<size_t>(std::min(first, held)))) return i;
  if (static_cast<int64_t>(i) < blocks_end) {
    uint64_t into = static_cast<uint64_t>(static_cast<int64_t>(i) - first);
    size_t j = static_cast<size_t>(into / 64);
    uint64_t m = marks.words[j] & (~uint64_t{0} << (into % 64));
    const size_t last = static_cast<size_t>((blocks_end - first) / 64);
    for (;;) {
      if (m == 0) {
        // No stop left in this block: the next one that holds one.
        do {
          ++j;
        } while (j < last && marks.words[j] == 0);
        if (j >= last) {
          i = static_cast<size_t>(blocks_end);
          break;
        }
        m = marks.words[j];
      }
      const size_t base = static_cast<size_t>(first + 64 * static_cast<int64_t>(j));
      const size_t k = base + static_cast<size_t>(__builtin_ctzll(m));
      size_t after;
      if (!take(k, after)) return k;
      if (after == 0) {
        m &= m - 1;
        continue;
      }
      // A plain group is taken at once, the stops inside it with it.
      i = k + after;
      if (i - base < 64) {
        m &= ~uint64_t{0} << (i - base);
        continue;
      }
      if (static_cast<int64_t>(i) >= blocks_end) break;
      into = static_cast<uint64_t>(static_cast<int64_t>(i) - first);
      j = static_cast<size_t>(into / 64);
      m = marks.words[j] & (~uint64_t{0} << (into % 64));
    }
  }
  return bytes(n) ? i : n;
}

// A stretch of a window's bytes walked as a body before the scan comes to
// it (ForwardReader): from `start` up to the hard stop at `stop` (or, not
// `hard`, up to the window's end), both from the window's first byte; the
// brackets' count over it and the lowest it went (from 0 at start), the
// marks of its plain groups, and its links' places (links[first_link, +
// link_count), from the window's first byte), with the gaps from each to
// the next as LinkPlaces keeps them (gap_bytes[first_gap, + gap_count);
// none when one cannot be kept).
struct BodyStretch {
  uint32_t start;
  uint32_t stop;
  int32_t nest;
  int32_t lowest;
  uint32_t first_link;
  uint32_t link_count;
  uint32_t first_gap;
  uint32_t gap_count;
  uint16_t flags;
  bool hard;
  bool gaps_kept;
};


// Reads a file front to back through one buffer. Any position from the
// furthest one asked for back to kLookBack bytes before it stays readable,
// so a walk may look a few bytes ahead and come back. Each window read is
// marked, 64 bytes at a time, with where its active body bytes lie (see
// marks). Where the file layer can, the next windows are read beside the
// walk while it takes this one, up to kReadsAhead of them; and where it
// reads on two threads, each walks the windows it reads as a body from
// stop to stop (stretches), so that the scan takes the stretches it comes
// to whole. The bytes, the texts found, and where a failed read ends the
// scan, are the same.
class ForwardReader {
 public:
  static constexpr size_t kLookBack = 16;
  static constexpr size_t kReadsAhead = 4;
  // The most stretches, and links in them, walked ahead in one window.
  static constexpr size_t kStretches = 2048;
  static constexpr size_t kStretchLinks = 4096;

  ForwardReader(RunState& r, int handle, int64_t start, size_t window)
      : r_(r), handle_(handle), window_(std::max<size_t>(window, 1)), base_(start), next_(start) {
    open_window(buf_);
    bytes_ = buf_.bytes.data() + kLookBack;
    if (r_.files.seek(handle_, start, kSeekSet) != start) end_with(r_, Problem::kReadFailed);
    const bool ahead = r_.files.overlaps() && alloc_allowed(r_, AllocSite::read_ahead);
    if (ahead) {
      ahead_.resize(kReadsAhead);
      for (Window& w : ahead_) open_window(w);
    }
    // The windows are walked ahead where the reads go on two threads or
    // more side by side, each walking the windows it reads: one thread
    // reading and walking them all would be slower than the scan.
    const PreWalk mode = r_.prewalk;
    lanes_ = static_cast<size_t>(std::max(1, r_.files.read_lanes()));
    beside_ = ahead && (mode == PreWalk::on_thread || (mode == PreWalk::automatic && lanes_ >= 2));
    walking_ = beside_ || mode == PreWalk::at_once;
    if (walking_) {
      open_stretches(buf_);
      for (Window& w : ahead_) open_stretches(w);
    }
  }
  ~ForwardReader() { drop_reads_ahead(); }
  ForwardReader(const ForwardReader&) = delete;
  ForwardReader& operator=(const ForwardReader&) = delete;

  // The byte at p, or -1 when the file ends before p.
  int at(int64_t p) {
    if (p >= base_ && static_cast<uint64_t>(p - base_) < len_) return bytes_[static_cast<size_t>(p - base_)];
    return fill_to(p) ? bytes_[static_cast<size_t>(p - base_)] : -1;
  }

  // The bytes held from p on, at least one unless the file ends at p.
  const uint8_t* span(int64_t p, size_t& count) {
    if (!(p >= base_ && static_cast<uint64_t>(p - base_) < len_) && !fill_to(p)) {
      count = 0;
      return nullptr;
    }
    size_t i = static_cast<size_t>(p - base_);
    count = len_ - i;
    return bytes_ + i;
  }

  // The marks of the window held, for the bytes held from position p: the
  // blocks lie within the bytes held; those kept from the window before and
  // the last bytes of a short read are not marked.
  BlockMarks marks(int64_t p) const { return {buf_.marks.data(), from_ - p, marked_}; }

  // The stretch of the window held that starts at position p, walked
  // ahead, or null. Positions asked for only grow within a window.
  const BodyStretch* stretch_at(int64_t p) {
    const int64_t rel = p - from_;
    if (rel < 0) return nullptr;
    const size_t count = buf_.stretch_count;
    while (cursor_ < count && buf_.stretches[cursor_].start < rel) ++cursor_;
    if (cursor_ < count && buf_.stretches[cursor_].start == rel) return &buf_.stretches[cursor_++];
    return nullptr;
  }
  // Where the stretch s ends (its hard stop, or the window's end), from p.
  size_t stretch_stop(const BodyStretch& s, int64_t p) const {
    return static_cast<size_t>(from_ + static_cast<int64_t>(s.stop) - p);
  }
  // The file position of the link place k of the window held.
  int64_t stretch_link(uint32_t k) const { return from_ + buf_.links[k]; }
  const uint8_t* stretch_gaps(uint32_t k) const { return buf_.gap_bytes.data() + k; }

  // Whether the bytes [from, to) are all held and all 0x00.
  bool held_zeros(int64_t from, int64_t to) const {
    if (from < base_ || to > base_ + static_cast<int64_t>(len_)) return false;
    for (int64_t p = from; p < to; ++p)
      if (bytes_[static_cast<size_t>(p - base_)] != 0) return false;
    return true;
  }

  // Where the file ended (a failed read ends it too); valid once at or span
  // has reported the end.
  int64_t end() const { return base_ + static_cast<int64_t>(len_); }

 private:
  struct Window {
    std::vector<uint8_t> bytes;   // kLookBack bytes of room, then the window
    std::vector<uint64_t> marks;  // of the window's whole blocks
    // The window walked ahead: its stretches and their links' places (from
    // its first byte); none when not walked.
    std::vector<BodyStretch> stretches;
    std::vector<uint32_t> links;
    std::vector<uint8_t> gap_bytes;
    size_t stretch_count = 0;
    FileLayer::Ticket ticket = 0;  // its read
    // Set where the read was made, once it had ended: the bytes it brought,
    // walked ahead.
    size_t got = 0;
    bool walked = false;
  };

  void open_window(Window& w) {
    w.bytes.resize(kLookBack + window_);
    w.marks.resize(window_ / 64 + 1);
  }

  static void open_stretches(Window& w) {
    w.stretches.resize(kStretches);
    w.links.resize(kStretchLinks);
    w.gap_bytes.resize(3 * kStretchLinks);
  }

  // The walk ahead of a window read: its marks, then its stretches, each
  // from the byte after the hard stop that ends the one before, until the
  // window, or the room for them, ends.
  static void walk_ahead(Window& w) {
    const uint8_t* b = w.bytes.data() + kLookBack;
    const size_t n = w.got;
    mark_active_body_blocks(b, n / 64, w.marks.data());
    const BlockMarks marks{w.marks.data(), 0, n / 64};
    struct Links {
      Window& w;
      size_t count = 0;
      size_t lost_at = SIZE_MAX;  // where a place first found no room
      void add(int64_t place) {
        if (count == w.links.size()) {
          lost_at = std::min(lost_at, count);
          return;
        }
        w.links[count++] = static_cast<uint32_t>(place);
      }
      size_t mark() const { return count; }
      void back(size_t m) {
        count = m;
        if (lost_at >= m) lost_at = SIZE_MAX;  // lost only in what is taken back
      }
      bool lost() const { return lost_at != SIZE_MAX; }
    } links{w};
    struct Walk {
      const uint8_t* b;
      size_t n;
      Links& links;
      int32_t nest = 0;
      int32_t lowest = 0;
      uint16_t flags = 0;
      void open() { ++nest; }
      void close(size_t) { lowest = std::min(lowest, --nest); }
      size_t group(size_t k) { return take_plain_group(static_cast<int64_t>(k), b + k, n - k, flags, links); }
    };
    size_t count = 0;
    size_t gap_end = 0;
    for (size_t start = 0; start < n && count < w.stretches.size();) {
      const size_t first_link = links.count;
      Walk walk{b, n, links};
      const size_t stop = walk_body_bytes(b, n, start, marks, walk);
      if (links.lost()) break;
      // The gaps between its links, kept as the scan would keep them.
      const size_t first_gap = gap_end;
      bool gaps_kept = true;
      for (size_t k = first_link + 1; k < links.count; ++k) {
        const uint32_t gap = w.links[k] - w.links[k - 1];
        if (gap == 0 || gap > 0xFFFF) {
          gaps_kept = false;
          break;
        }
        gap_end += encode_link_gap(gap, w.gap_bytes.data() + gap_end);
      }
      if (!gaps_kept) gap_end = first_gap;
      w.stretches[count++] = {static_cast<uint32_t>(start),
                              static_cast<uint32_t>(stop),
                              walk.nest,
                              walk.lowest,
                              static_cast<uint32_t>(first_link),
                              static_cast<uint32_t>(links.count - first_link),
                              static_cast<uint32_t>(first_gap),
                              static_cast<uint32_t>(gap_end - first_gap),
                              walk.flags,
                              stop < n,
                              gaps_kept};
      start = stop + 1;
    }
    w.stretch_count = count;
  }

  // Called where a read ahead was made, once it has ended: its bytes are
  // walked ahead there.
  static void after_read(const uint8_t*, size_t got, void* context) {
    Window& w = *static_cast<Window*>(context);
    w.got = got;
    walk_ahead(w);
    w.walked = true;
  }

  // The windows read ahead, oldest first: ahead_[(first_ + k) % size] for
  // k below reading_; they hold the windows from next_ on, in order, and go
  // to the two threads for reads by turns where they are walked beside.
  void post_reads_ahead() {
    while (reading_ < ahead_.size()) {
      Window& w = ahead_[(first_ + reading_) % ahead_.size()];
      const int64_t at = next_ + static_cast<int64_t>(reading_ * window_);
      w.walked = false;
      AfterRead after;
      if (beside_) after = {&ForwardReader::after_read, &w};
      w.ticket = r_.files.start_read_at(handle_, w.bytes.data() + kLookBack, window_, at, after,
                                        static_cast<int>(posted_++ % lanes_));
      ++reading_;
    }
  }

  // Waits for the read of w (and its walk ahead): the buffer is then the
  // reader's again. A walk of bytes the layer does not hand over is not
  // taken (w.walked then false).
  size_t settle(Window& w, bool abandon) {
    size_t got = 0;
    if (abandon) {
      r_.files.abandon(w.ticket);
    } else {
      got = r_.files.finish(w.ticket);
    }
    w.walked = w.walked && !abandon && got == w.got;
    if (!w.walked) w.stretch_count = 0;
    return got;
  }

  void drop_reads_ahead() {
    for (; reading_ > 0; --reading_) {
      settle(ahead_[first_], true);
      first_ = (first_ + 1) % ahead_.size();
    }
  }

  // The next window, from next_ on, into buf_ (the oldest window read
  // ahead, which then takes its place), marked, and walked ahead where the
  // reader does so.
  size_t read_window() {
    size_t got;
    bool walked = false;
    if (ahead_.empty()) {
      got = r_.files.read(handle_, buf_.bytes.data() + kLookBack, window_);
    } else {
      post_reads_ahead();
      Window& w = ahead_[first_];
      got = settle(w, false);
      walked = w.walked;
      std::swap(buf_, w);
      first_ = (first_ + 1) % ahead_.size();
      --reading_;
      // The windows after a short one were asked for at the wrong place (or
      // lie past the end): asked for again where the file goes on.
      if (got < window_) drop_reads_ahead();
    }
    if (!walked) {
      buf_.got = got;
      if (walking_ && !beside_) {
        walk_ahead(buf_);
      } else {
        buf_.stretch_count = 0;
        mark_active_body_blocks(buf_.bytes.data() + kLookBack, got / 64, buf_.marks.data());
      }
    }
    cursor_ = 0;
    return got;
  }

  bool fill_to(int64_t p) {
    if (p < base_) return false;  // further back than the buffer keeps
    while (static_cast<uint64_t>(p - base_) >= len_) {
      if (eof_) return false;
      const size_t keep = std::min(len_, kLookBack);
      uint8_t kept[kLookBack];
      std::memcpy(kept, bytes_ + (len_ - keep), keep);
      base_ += static_cast<int64_t>(len_ - keep);
      const size_t got = read_window();
      // A read that fails is no end of the file: the texts after it would be lost.
      if (got == 0 && r_.files.last_read_failed) end_with(r_, Problem::kReadFailed);
      bytes_ = buf_.bytes.data() + kLookBack - keep;
      std::memcpy(bytes_, kept, keep);
      len_ = keep + got;
      from_ = next_;
      marked_ = got / 64;
      next_ += static_cast<int64_t>(got);
      if (got == 0) {
        eof_ = true;
        return false;
      }
      // The windows after this one are read while the walk takes this one.
      if (got == window_) post_reads_ahead();
    }
    return true;
  }

  RunState& r_;
  int handle_;
  size_t window_;
  Window buf_;
  std::vector<Window> ahead_;  // empty when not reading ahead
  size_t first_ = 0;
  size_t reading_ = 0;
  // Whether the windows are walked ahead where they are read, and at all
  // (in the run's thread, where not beside).
  bool beside_ = false;
  bool walking_ = false;
  size_t posted_ = 0;  // reads ahead started
  size_t lanes_ = 1;
  size_t cursor_ = 0;  // the stretches before it are behind the scan
  uint8_t* bytes_;     // in buf_: the byte at base_
  int64_t base_;       // file position of bytes_[0]
  size_t len_ = 0;
  int64_t from_ = 0;   // file position of the window's first byte
  size_t marked_ = 0;  // its blocks marked
  int64_t next_;       // file position of the next window
  bool eof_ = false;
};

// What a head walk leaves: go on with the byte rule at `resume`, or end the
// scan with `result`.
struct WalkEnd {
  bool stop;
  bool result;
  int64_t resume;
};

// Bytes scanned between two polls for Esc where no id element comes.
constexpr int64_t kPollStride = 4 << 20;

class Scanner {
 public:
  Scanner(RunState& r, ScanResult& found, SlotRecords& w, int handle, int64_t start, uint16_t source_flags,
          size_t window, LinkPlaces* links)
      : r_(r),
        found_(found),
        w_(w),
        links_(links ? *links : no_links_),
        in_(r, handle, start, window),
        start_(start),
        source_flags_(source_flags),
        covered_(start) {
    if (source_flags_ == 0) lost_source_ = lost_source(r_, r_.config().input_text_path);
  }

  // The scan, and then the bytes after the last text, which the stretches
  // outside the texts take in when the scan went to the end of the file.
  bool scan() {
    const bool to_the_end = run();
    if (to_the_end) note_gap(in_.end());
    return to_the_end;
  }

 private:
  bool run() {
    int64_t p = start_;
    int64_t next_poll = start_ + kPollStride;
    for (;;) {
      // A long stretch without id elements still answers Esc and the stop signals.
      if (p >= next_poll) {
        if (r_.platform.poll_escape() != 0) end_run(r_, RunOutcome::escaped);
        next_poll = p + kPollStride;
      }
      size_t n;
      const uint8_t* b = in_.span(p, n);
      if (n == 0) return end_rule();
      // The brackets and the plain groups among the bytes held are taken
      // there; whatever else is met is handled below, where a walk may move
      // the window on.
      const size_t i = walk_body(p, b, n);
      p += static_cast<int64_t>(i);
      if (i == n) continue;
      switch (b[i]) {
        case kOpener: {
          WalkEnd w = head_walk(p);
          if (w.stop) return w.result;
          p = w.resume;
          continue;
        }
        case kCloser:
          if (r_.observer) r_.observer->damage(DamageKind::stray_closer, p, open_);
          if (open_) {
            d_.flags |= kFlagDamaged;
            if (!hand_over(p - open_start_)) return false;
          } else {
            ++found_.damaged_count;
          }
          close_text();
          break;
        default:  // 0x00
          if (open_) {
            if (nest_ != 0) {
              d_.flags |= kFlagDamaged;
              if (r_.observer && nest_ > 0) r_.observer->damage(DamageKind::brackets_open, p, true);
            }
            if (!hand_over(p - open_start_)) return false;
            close_text();
          }
          break;
      }
      ++p;
    }
  }

  static WalkEnd resume_at(int64_t p) { return {false, false, p}; }
  static WalkEnd stop(bool result) { return {true, result, 0}; }

  void close_text() {
    open_ = false;
    id_ = 0;
    drop_noted_links();
  }

  // The bytes of the input text file from the end of the last text up to
  // `to` lie outside any text: noted for the lost-and-found, unless they are
  // the 0x00 bytes the writer puts after every text (those are looked at
  // here while the reader holds them, and by the copy otherwise).
  void note_gap(int64_t to) {
    if (to <= covered_) return;
    if (source_flags_ == 0 && !in_.held_zeros(covered_, to)) note_outside(r_, lost_source_, covered_, to);
    covered_ = to;
  }

  // The open text, dropped, goes to the lost-and-found from its opener up to `end`.
  void lose_open_text(LostWhy why, int64_t end) {
    if (source_flags_ == 0) note_lost(r_, why, lost_source_, open_start_, end - open_start_, id_);
    covered_ = std::max(covered_, end);
  }

  bool hand_over(int64_t length) {
    covered_ = std::max(covered_, open_start_ + length);
    uint32_t measured = length > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
    keep_noted_links();
    const bool go_on = place_text(r_, found_, w_, d_, id_, measured, open_start_);
    close_text();
    return go_on;
  }

  // The places of the open text's links are noted while every group of its
  // body is walked here as a plain group (a group the element walk judges,
  // a gap too long or a full list stops the noting for the text), and kept
  // with the text when it is handed over whole.
  void note_link(int64_t id_bytes) {
    if (!links_noting_) return;  // noting: the places have their room
    if (!links_.add_gap(id_bytes - links_last_)) {
      links_noting_ = false;
      return;
    }
    links_last_ = id_bytes;
    ++links_count_;
  }

  void keep_noted_links() {
    LinkPlaces& places = links_;
    // Pass 3 walks a damaged text whatever was noted: nothing is kept for it.
    const bool sound = (d_.flags & (kFlagDamaged | kFlagKeywordsDamaged)) == 0;
    if (links_noting_ && links_count_ != 0 && sound && places.texts.size() < LinkPlaces::kTexts &&
        open_start_ <= int64_t{UINT32_MAX}) {
      try {
        places.texts.push_back(
            {static_cast<uint32_t>(open_start_), static_cast<uint32_t>(links_first_), links_count_});
        links_noting_ = false;
        links_count_ = 0;
        return;
      } catch (const std::bad_alloc&) {
        // not kept: Pass 3 walks the text
      }
    }
    drop_noted_links();
  }

  void drop_noted_links() {
    if (links_count_ != 0) links_.gap_count = links_first_;
    links_noting_ = false;
    links_count_ = 0;
  }

  bool own_head(int64_t opener) const { return open_ && open_start_ == opener; }

  // The open text ends, damaged, at the opener of the head or group being walked.
  void end_before(int64_t opener, DamageKind why) {
    if (r_.observer) r_.observer->damage(why, opener, true);
    d_.stamp = saved_stamp_;
    d_.flags = static_cast<uint16_t>(saved_flags_ | kFlagDamaged);
  }

  // A bracket closed at `at` takes the count below zero.
  void bracket_below_zero(int64_t at) {
    d_.flags |= kFlagDamaged;
    if (r_.observer && open_) r_.observer->damage(DamageKind::bracket_close, at, true);
  }

  // Walks the n body bytes held from position p (b[0] is the byte at p):
  // counts the brackets and takes the plain groups, and returns the offset
  // from b of the first byte left to the caller (a 0x00, a 0xFF, or the
  // opener of a group for the element walk), or n (see walk_body_bytes). A
  // stretch walked ahead from p is taken whole, unless its brackets would
  // go below zero (the walk then tells where).
  size_t walk_body(int64_t p, const uint8_t* b, size_t n) {
    if (const BodyStretch* s = in_.stretch_at(p); s && nest_ + s->lowest >= 0) {
      nest_ += s->nest;
      d_.flags |= s->flags;
      if (s->link_count != 0) {
        note_link(in_.stretch_link(s->first_link));
        // The gaps to the links after the first as the stretch has them,
        // where they take the room their noting one by one would.
        const uint32_t last = s->first_link + s->link_count - 1;
        if (s->link_count > 1 && links_noting_ && s->gaps_kept &&
            links_.add_encoded(in_.stretch_gaps(s->first_gap), s->gap_count)) {
          links_last_ = in_.stretch_link(last);
          links_count_ += s->link_count - 1;
        } else {
          for (uint32_t k = s->first_link + 1; k <= last; ++k) note_link(in_.stretch_link(k));
        }
      }
      return std::min(n, in_.stretch_stop(*s, p));
    }
    struct Walk {
      Scanner& s;
      int64_t p;
      const uint8_t* b;
      size_t n;
      // Kept in a local while the stops are walked, and put back on the way out.
      int64_t nest;
      void open() { ++nest; }
      void close(size_t k) {
        if (--nest < 0) s.bracket_below_zero(p + static_cast<int64_t>(k));
      }
      size_t group(size_t k) { return s.plain_group(p + static_cast<int64_t>(k), b + k, n - k); }
    } walk{*this, p, b, n, nest_};
    const size_t stop = walk_body_bytes(b, n, 0, in_.marks(p), walk);
    nest_ = walk.nest;
    return stop;
  }

  // The links of a plain group are noted for the open text (note_link), and
  // go again when the element walk is to judge the group.
  struct NotedLinks {
    Scanner& s;
    struct Mark {
      size_t gaps;
      uint32_t count;
      int64_t last;
    };
    void add(int64_t place) { s.note_link(place); }
    Mark mark() const { return {s.links_.gap_count, s.links_count_, s.links_last_}; }
    void back(const Mark& m) {
      if (s.links_count_ != m.count) {
        s.links_.gap_count = m.gaps;
        s.links_count_ = m.count;
        s.links_last_ = m.last;
      }
    }
  };

  // A plain group of the open text's body at position at (see
  // take_plain_group).
  size_t plain_group(int64_t at, const uint8_t* b, size_t n) {
    NotedLinks links{*this};
    return take_plain_group(at, b, n, d_.flags, links);
  }

  // The head or group opened at `opener`, walked element by element.
  WalkEnd head_walk(int64_t opener) {
    int64_t q = opener + 1;
    // A group of the open text's body that the element walk judges: its
    // links are not noted, so Pass 3 finds them all by its own walk.
    if (open_ && opener != open_start_) drop_noted_links();
    // What the open text carried before this head or group: when the text
    // ends at this opener, the elements after it are not the text's, so the
    // date, links and tool mark met there do not count for it.
    saved_stamp_ = d_.stamp;
    saved_flags_ = d_.flags;
    // Elements met before an id element belong to the head of the text
    // that this id starts (they are written with it), so they count for it.
    bool seen_date = false;
    uint32_t seen_stamp = 0;
    uint16_t seen_flags = 0;
    for (;;) {
      int c = in_.at(q);
      if (c < 0) return cut_off(opener, false);
      if (c == kCloser) return resume_at(q + 1);
      if (c == kCodeKeywords) return keyword_element(opener, q);

      if (is_id_code(static_cast<uint8_t>(c))) {
        if (r_.platform.poll_escape() != 0) end_run(r_, RunOutcome::escaped);
        if (open_) {
          if (own_head(opener)) {
            ++found_.damaged_count;  // a second id element: the text goes on under this one
            if (r_.observer) r_.observer->damage(DamageKind::second_id, q, true);
          } else {
            end_before(opener, DamageKind::ended_by_head);
            if (!hand_over(opener - open_start_)) return stop(false);
          }
        }
        start_text(opener, static_cast<uint8_t>(c), q);
        if (seen_date) d_.stamp = seen_stamp;
        d_.flags |= seen_flags;
      } else if (c == kCodeDate) {
        uint8_t payload[6];
        bool whole = true;
        for (int k = 0; k < 6 && whole; ++k) {
          int v = in_.at(q + 1 + k);
          whole = v >= 0;
          payload[k] = static_cast<uint8_t>(v);
        }
        if (whole) {
          d_.stamp = pack_date_time(payload);
          seen_date = true;
          seen_stamp = d_.stamp;
        }
      } else if (is_link_code(static_cast<uint8_t>(c))) {
        d_.flags |= kFlagHasLinks;
        seen_flags |= kFlagHasLinks;
      } else if (c == kCodeTool) {
        d_.flags |= kFlagTool;
        seen_flags |= kFlagTool;
      }

      // The element's extent, code byte included, must hold no 0xFE or 0xFF;
      // the judge's element walk takes it over the bytes held.
      if (ElementScan::bad_code(static_cast<uint8_t>(c))) return bad_byte(opener, q, static_cast<uint8_t>(c));
      ElementScan element(static_cast<uint8_t>(c));
      for (q += 1;;) {
        size_t held;
        const uint8_t* b = in_.span(q, held);
        if (held == 0) return cut_off(opener, false);
        size_t taken;
        const ElementScan::Step step = element.feed(b, held, taken);
        q += static_cast<int64_t>(taken);
        if (step == ElementScan::Step::bad_byte) return bad_byte(opener, q, b[taken]);
        if (step == ElementScan::Step::end) break;
      }
    }
  }

  void start_text(int64_t opener, uint8_t code, int64_t q) {
    nest_ = 0;
    d_ = TextDescriptor{};
    d_.flags = code == kCodePurged ? kFlagPurged : code == kCodePrevious ? kFlagPreviousVersion : 0;
    int lo = in_.at(q + 1);
    int hi = lo < 0 ? -1 : in_.at(q + 2);
    // A cut-off payload drops the text before its id is ever read.
    id_ = static_cast<uint16_t>((lo < 0 ? 0 : lo) | ((hi < 0 ? 0 : hi) << 8));
    note_gap(opener);
    open_start_ = opener;
    open_ = true;
    drop_noted_links();
    links_first_ = links_.gap_count;
    links_last_ = opener;
    links_noting_ = links_.on() && source_flags_ == 0;
    if (source_flags_ != 0) {
      d_.offset = -1;
      d_.flags |= source_flags_;
    } else {
      d_.offset = static_cast<int32_t>(opener);
    }
  }

  // The keyword element at q; it also ends the head.
  WalkEnd keyword_element(int64_t opener, int64_t q) {
    ElementScan list(kCodeKeywords);
    for (int64_t k = q + 1;;) {
      size_t held;
      const uint8_t* b = in_.span(k, held);
      if (held == 0) return cut_off(opener, true);
      size_t taken;
      const ElementScan::Step step = list.feed(b, held, taken);
      k += static_cast<int64_t>(taken);
      if (step == ElementScan::Step::more) continue;
      // An empty keyword (its 0x00 at k - 1), or at the closer k a list
      // that is empty or whose last keyword lacks its 0x00.
      const bool faulty = step == ElementScan::Step::empty_keyword || list.faulty_close();
      if (faulty) {
        d_.flags |= kFlagDamaged | kFlagKeywordsDamaged;
        const int64_t at = step == ElementScan::Step::end ? k : k - 1;
        if (r_.observer && open_) r_.observer->damage(DamageKind::keywords, at, true);
      }
      if (step == ElementScan::Step::end) return resume_at(k + 1);
    }
  }

  // A 0xFE or 0xFF at k inside an element of the head or group at opener.
  WalkEnd bad_byte(int64_t opener, int64_t k, uint8_t v) {
    if (own_head(opener)) {
      ++found_.damaged_count;
      lose_open_text(LostWhy::head_unreadable, k);
      if (r_.observer) {
        r_.observer->damage(DamageKind::bad_head_byte, k, true);
        r_.observer->text_met(open_start_, d_, id_, static_cast<uint32_t>(k - open_start_), Placement::head_unreadable, 0,
                              nullptr);
      }
    } else if (open_) {
      end_before(opener, DamageKind::ended_by_head);
      if (!hand_over(opener - open_start_)) return stop(false);
    } else {
      ++found_.damaged_count;
      if (r_.observer) r_.observer->damage(DamageKind::bad_head_byte, k, false);
    }
    close_text();
    return resume_at(v == kOpener ? k : k + 1);
  }

  // The file ends inside the head or group at opener.
  WalkEnd cut_off(int64_t opener, bool in_keywords) {
    if (own_head(opener)) {
      ++found_.damaged_count;  // no usable head: dropped
      lose_open_text(LostWhy::head_cut_off, in_.end());
      if (r_.observer) {
        r_.observer->text_met(open_start_, d_, id_, static_cast<uint32_t>(in_.end() - open_start_),
                              Placement::head_cut_off, 0, nullptr);
      }
      close_text();
      return stop(true);
    }
    if (open_) {
      // The body ends inside an unfinished group, which the repair cuts off.
      end_before(opener, DamageKind::head_cut_off);
      return stop(hand_over(in_.end() - open_start_));
    }
    if (in_keywords) {
      ++found_.damaged_count;
      if (r_.observer) r_.observer->damage(DamageKind::head_cut_off, opener, false);
    }
    return stop(true);
  }

  // A text still open at the end of the file ends there. Its brackets are
  // judged as at a terminator: left unbalanced, they would be written as
  // they are and found damaged by every later regeneration.
  bool end_rule() {
    if (!open_) return true;
    if (nest_ != 0) {
      d_.flags |= kFlagDamaged;
      if (r_.observer && nest_ > 0) r_.observer->damage(DamageKind::brackets_open, in_.end(), true);
    }
    return hand_over(in_.end() - open_start_);
  }

  RunState& r_;
  ScanResult& found_;
  SlotRecords& w_;
  // Where the links are noted: the caller's, or none (never on).
  LinkPlaces no_links_;
  LinkPlaces& links_;
  ForwardReader in_;
  int64_t start_;
  uint16_t source_flags_;
  // Bytes before this position are in a text handed over or dropped, or
  // noted as outside any text (the input text file only).
  int64_t covered_;
  uint16_t lost_source_ = 0;

  bool open_ = false;
  int64_t open_start_ = 0;
  uint16_t id_ = 0;
  int64_t nest_ = 0;
  uint32_t saved_stamp_ = 0;
  uint16_t saved_flags_ = 0;
  TextDescriptor d_;
  // The open text's noted links (note_link).
  bool links_noting_ = false;
  size_t links_first_ = 0;  // its first gap in links_
  uint32_t links_count_ = 0;
  int64_t links_last_ = 0;  // the place of its last link noted, or its opener
};

}  // namespace

bool scan_texts(RunState& r, ScanResult& found, SlotRecords& w, int handle, int64_t start, uint16_t source_flags,
                size_t window, LinkPlaces* links) {
  if (!alloc_allowed(r, AllocSite::pass1_chunk)) fail_no_memory(r);
  Scanner scanner(r, found, w, handle, start, source_flags, window, links);
  return scanner.scan();
}

bool scan_texts(RunState& r, ScanResult& found, SlotRecords& w, int handle, int64_t start, uint16_t source_flags) {
  return scan_texts(r, found, w, handle, start, source_flags, kScanWindow);
}

void open_slot_table(Io& r, ScanResult& found) {
  found.id_capacity = id_capacity_after(found.last_text_id);

  if (!alloc_allowed(r, AllocSite::id_table)) fail_no_memory(r);
  found.id_table.assign(static_cast<size_t>(found.id_capacity) + 1, 0);
  found.next_free_slot = 0;

  found.id_map_present = false;
  if (alloc_allowed(r, AllocSite::id_map)) {
    try {
      found.id_map.assign(kIdMapCells, 0xFFFF);
      found.id_map_present = true;
    } catch (const std::bad_alloc&) {
      found.id_map.clear();
    }
  }
}

void run_pass1(RunState& r, SlotRecords& w, ScanResult& found) {
  show_pass_title(r, 1);
  open_slot_table(r, found);
  hold_slot_records(r, w, kHeldSlotRecords);
  LinkPlaces& links = found.links;
  if (alloc_allowed(r, AllocSite::link_places)) links.open();

  int h = open_source_text(r);
  if (r.observer) r.observer->begin_file(host_path(r.config().input_text_path), 0);
  // Closed also when the run ends inside the scan.
  struct Closer {
    RunState& r;
    int& h;
    ~Closer() {
      if (h >= 0) r.files.close(h);
    }
  } closer{r, h};
  check_input_file(r, found.input, h);
  int64_t records_start;
  found.prologue_block.fill(0);
  records_start = static_cast<int64_t>(records_offset(format_version(found.input.header)));
  if (records_start == static_cast<int64_t>(kRecordsOffsetV2)) {
    // The block goes into the new text file as it is: one not read would be lost.
    if (r.files.seek(h, kPrologueOffset, kSeekSet) != static_cast<int64_t>(kPrologueOffset)) {
      end_with(r, Problem::kReadFailed);
    }
    r.files.read(h, found.prologue_block.data(), kPrologueSize);
    if (r.files.last_read_failed) end_with(r, Problem::kReadFailed);
  }
  const bool scanned = scan_texts(r, found, w, h, records_start, 0, kScanWindow, &links);
  r.files.close(h);
  h = -1;

  // The tempsaved files are listed here, once, whether scanned or not: the
  // restore and the finish take them from the plan.
  if (r.regenerating()) found.tempsaved = plan_tempsaved(r, found, w, scanned);

  flush_slot_records(r, w);
  hold_slot_records(r, w, 0);

  found.id_map.clear();
  found.id_map.shrink_to_fit();
  found.id_map_present = false;

  size_t used = 0;
  while (used < found.id_table.size() && found.id_table[used] != 0) ++used;
  try {
    found.id_table.resize(std::min(used + 1, found.id_table.size()));
    found.id_table.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // the table stays at its full length
  }
}

}  // namespace vuk
