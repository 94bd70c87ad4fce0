#include "scan/pass1.h"

#include <algorithm>
#include <array>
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

// Reads a file front to back through one buffer. Any position from the
// furthest one asked for back to kLookBack bytes before it stays readable,
// so a walk may look a few bytes ahead and come back. Where the file layer
// can, the next window is read into a second buffer while the walk takes
// this one; the bytes, and where a failed read ends the scan, are the same.
class ForwardReader {
 public:
  static constexpr size_t kLookBack = 16;

  ForwardReader(RunState& r, int handle, int64_t start, size_t window)
      : r_(r), handle_(handle), window_(std::max<size_t>(window, 1)), base_(start), next_(start) {
    buf_.resize(kLookBack + window_);
    bytes_ = buf_.data() + kLookBack;
    if (r_.files.seek(handle_, start, kSeekSet) != start) end_with(r_, Problem::kReadFailed);
    if (r_.files.overlaps() && alloc_allowed(r_, AllocSite::read_ahead)) ahead_.resize(kLookBack + window_);
  }
  ~ForwardReader() {
    if (reading_ahead_) r_.files.abandon(ticket_);
  }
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
  // The next window, from next_ on, into the window of buf_ (the bytes
  // already read ahead into the other buffer, which then takes its place).
  size_t read_window() {
    if (ahead_.empty()) return r_.files.read(handle_, buf_.data() + kLookBack, window_);
    if (!reading_ahead_) ticket_ = r_.files.start_read_at(handle_, ahead_.data() + kLookBack, window_, next_);
    reading_ahead_ = false;
    const size_t got = r_.files.finish(ticket_);
    buf_.swap(ahead_);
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
      bytes_ = buf_.data() + kLookBack - keep;
      std::memcpy(bytes_, kept, keep);
      len_ = keep + got;
      next_ += static_cast<int64_t>(got);
      if (got == 0) {
        eof_ = true;
        return false;
      }
      // The window after this one is read while the walk takes this one.
      if (!ahead_.empty() && got == window_) {
        ticket_ = r_.files.start_read_at(handle_, ahead_.data() + kLookBack, window_, next_);
        reading_ahead_ = true;
      }
    }
    return true;
  }

  RunState& r_;
  int handle_;
  size_t window_;
  std::vector<uint8_t> buf_;    // kLookBack bytes of room, then the window
  std::vector<uint8_t> ahead_;  // the same, read ahead; empty when not
  uint8_t* bytes_;              // in buf_: the byte at base_
  int64_t base_;                // file position of bytes_[0]
  size_t len_ = 0;
  int64_t next_;  // file position of the next window
  bool eof_ = false;
  bool reading_ahead_ = false;
  uint64_t ticket_ = 0;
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

  // Whether b[0, count) holds a 0xFE or 0xFF; `held` bytes from b may be
  // read (count is below 16).
  static bool holds_opener_or_closer(const uint8_t* b, size_t count, size_t held) {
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

  // A bracket closed at `at` takes the count below zero.
  void bracket_below_zero(int64_t at) {
    d_.flags |= kFlagDamaged;
    if (r_.observer && open_) r_.observer->damage(DamageKind::bracket_close, at, true);
  }

  // Walks the n body bytes held from position p (b[0] is the byte at p):
  // counts the brackets and takes the plain groups, and returns the offset
  // from b of the first byte left to the caller (a 0x00, a 0xFF, or the
  // opener of a group for the element walk), or n. The marks of the 64
  // bytes from the last search on are kept, so that brackets and groups
  // close together cost no new search; positions only grow from call to
  // call, and the bytes at a position stay the same (the file is read once,
  // front to back).
  size_t walk_body(int64_t p, const uint8_t* b, size_t n) {
    // Kept in locals while the stops are walked, and put back on the way out.
    int64_t nest = nest_;
    int64_t block = block_;
    uint64_t marks = marks_;
    size_t i = 0;
    for (;;) {
      const int64_t at = p + static_cast<int64_t>(i);
      if (!(at >= block && at - block < 64)) {
        i += find_active_body_byte(b + i, n - i);
        if (i == n) break;
        const uint8_t c = b[i];
        if (c != kBracketOpen && c != kBracketClose) {
          // A plain group is taken at once; any other hard stop ends the search.
          const size_t after = c == kOpener ? plain_group(p + static_cast<int64_t>(i), b + i, n - i) : 0;
          if (after == 0) break;
          i += after;
          continue;
        }
        if (i + 64 <= n) {
          // The marks of the block are taken where a bracket is met, since
          // more stops tend to follow.
          block = p + static_cast<int64_t>(i);
          marks = active_body_mask64(b + i);
          continue;
        }
        // Too near the end of the bytes held for a block: one at a time.
        if (c == kBracketOpen) {
          ++nest;
        } else if (--nest < 0) {
          bracket_below_zero(p + static_cast<int64_t>(i));
        }
        ++i;
        continue;
      }
      // The stops from `at` on, one by one: brackets are counted, a hard
      // stop ends the search. Each lies within the bytes held (the block
      // did when its marks were taken, and the window only moves on); should
      // one not, the marks are dropped and the search goes on from the last
      // stop taken.
      bool hard = false;
      bool lost = false;
      bool taken = false;  // a plain group: the stops go on after it
      for (uint64_t stops = marks & (~uint64_t{0} << (at - block)); stops != 0; stops &= stops - 1) {
        const int64_t stop = block + __builtin_ctzll(stops);
        const size_t k = static_cast<size_t>(stop - p);
        if (k >= n) {
          lost = true;
          break;
        }
        const uint8_t c = b[k];
        if (c == kBracketOpen) {
          ++nest;
        } else if (c == kBracketClose) {
          if (--nest < 0) bracket_below_zero(stop);
        } else {
          const size_t after = c == kOpener ? plain_group(stop, b + k, n - k) : 0;
          if (after != 0) {
            i = k + after;
            taken = true;
          } else {
            i = k;
            hard = true;
          }
          break;
        }
        i = k + 1;
      }
      if (hard) break;
      if (taken) {
        if (i >= n) {
          i = n;
          break;
        }
        continue;
      }
      if (!lost) i = static_cast<size_t>(block + 64 - p);
      block = kNoBlock;
      if (i >= n) {
        i = n;
        break;
      }
    }
    nest_ = nest;
    block_ = block;
    marks_ = marks;
    return i;
  }

  // A group of the common kind (links, a tool mark and other plain
  // elements, closed by its 0xFF within the n bytes held from its opener
  // at b), walked straight over the buffer: it only adds the marks of its
  // links and tool to the open text. Returns how many bytes it takes, its
  // 0xFF included, or 0 (and no change) when the element walk of
  // head_walk has to judge it.
  size_t plain_group(int64_t at, const uint8_t* b, size_t n) {
    // The commonest group first: one element of a length its code gives
    // (a link), then the closer.
    if (n > 2) {
      const uint8_t c = b[1];
      const uint16_t meaning = kPlainCode[c];
      const size_t e = 2 + (c & 0x0F);
      if (!(meaning & (kPlainBail | kPlainToZero)) && e < n && b[e] == kCloser &&
          !holds_opener_or_closer(b + 2, e - 2, n - 2)) {
        d_.flags |= meaning & (kFlagHasLinks | kFlagTool);
        if (meaning & kFlagHasLinks) note_link(at + 2);
        return e + 1;
      }
    }
    uint16_t marks = 0;
    size_t q = 1;
    // The links noted here go again when the element walk is to judge the group.
    const size_t gaps_before = links_.gap_count;
    const uint32_t count_before = links_count_;
    const int64_t last_before = links_last_;
    auto give_up = [&] {
      if (links_count_ != count_before) {
        links_.gap_count = gaps_before;
        links_count_ = count_before;
        links_last_ = last_before;
      }
      return size_t{0};
    };
    while (q < n) {
      const uint8_t c = b[q];
      if (c == kCloser) {
        d_.flags |= marks;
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
        if (meaning & kFlagHasLinks) note_link(at + static_cast<int64_t>(k));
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
  // The marks of the 64 bytes from block_ on (see walk_body).
  static constexpr int64_t kNoBlock = INT64_MIN / 2;
  int64_t block_ = kNoBlock;
  uint64_t marks_ = 0;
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
