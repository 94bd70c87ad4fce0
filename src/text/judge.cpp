#include "text/judge.h"

#include <algorithm>

namespace vuk {

bool holds_bad_byte(std::span<const uint8_t> bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= kOpener; });
}

ElementScan::ElementScan(uint8_t code) {
  if (code == kCodeKeywords) {
    kind_ = Kind::keywords;
    prev_ = code;
  } else if ((code & 0x0F) == 0x0F) {
    kind_ = Kind::to_zero;
  } else {
    kind_ = Kind::fixed;
    left_ = code & 0x0F;
  }
}

ElementScan::Step ElementScan::feed(const uint8_t* b, size_t n, size_t& taken) {
  switch (kind_) {
    case Kind::fixed: {
      const size_t k = std::min<size_t>(n, left_);
      for (size_t i = 0; i < k; ++i) {
        if (b[i] >= kOpener) {
          taken = i;
          return Step::bad_byte;
        }
      }
      left_ -= static_cast<uint32_t>(k);
      taken = k;
      return left_ == 0 ? Step::end : Step::more;
    }
    case Kind::to_zero:
      for (size_t i = 0; i < n; ++i) {
        if (b[i] >= kOpener) {
          taken = i;
          return Step::bad_byte;
        }
        if (b[i] == 0x00) {
          taken = i + 1;
          return Step::end;
        }
      }
      taken = n;
      return Step::more;
    case Kind::keywords:
      // A 0x00 right after the code or after another 0x00 ends an empty
      // keyword; bytes 0xFE are not looked at.
      for (size_t i = 0; i < n; ++i) {
        const uint8_t v = b[i];
        if (v == kCloser) {
          taken = i;
          return Step::end;
        }
        const bool empty = v == 0x00 && (prev_ == kCodeKeywords || prev_ == 0x00);
        prev_ = v;
        if (empty) {
          taken = i + 1;
          return Step::empty_keyword;
        }
      }
      taken = n;
      return Step::more;
  }
  taken = n;
  return Step::more;
}

namespace {

// The walk of judge_text: the byte rule over the body, and the head walk
// for the head and for every group, as the scanner does it with the text
// at 0 open from its id element on.
class Judge {
 public:
  explicit Judge(std::span<const uint8_t> t) : b_(t.data()), n_(t.size()) {}

  TextVerdict run() {
    if (n_ == 0 || b_[0] != kOpener) {
      v_.ended_by = TextEnd::end_of_data;
      v_.length = 0;
      v_.resume = n_ == 0 ? 0 : 1;
      v_.dropped = true;
      return v_;
    }
    if (!walk(0)) return v_;
    v_.head_end = head_end_;
    size_t p = head_end_;
    while (p < n_) {
      const uint8_t c = b_[p];
      if (c == 0x00) {
        if (depth_ != 0) {
          v_.flags |= kFlagDamaged;
          if (depth_ > 0) note(DamageKind::brackets_open, p);
        }
        return finish(TextEnd::terminator, p, p + 1);
      }
      if (c == kCloser) {
        note(DamageKind::stray_closer, p);
        v_.flags |= kFlagDamaged;
        return finish(TextEnd::closer, p, p + 1);
      }
      if (c == kBracketOpen) {
        ++depth_;
      } else if (c == kBracketClose) {
        if (--depth_ < 0) {
          v_.flags |= kFlagDamaged;
          note(DamageKind::bracket_close, p);
        }
      } else if (c == kOpener) {
        if (!walk(p)) return v_;
        p = after_group_;
        continue;
      }
      ++p;
    }
    // The end of the bytes: brackets are judged as at a terminator.
    if (depth_ != 0) {
      v_.flags |= kFlagDamaged;
      if (depth_ > 0) note(DamageKind::brackets_open, n_);
    }
    return finish(TextEnd::end_of_data, n_, n_);
  }

 private:
  bool open() const { return v_.id_code != 0; }
  void note(DamageKind kind, size_t at) { v_.damage.push_back({kind, at, open()}); }

  TextVerdict finish(TextEnd how, size_t length, size_t resume) {
    v_.ended_by = how;
    v_.length = length;
    v_.resume = resume;
    v_.depth = depth_;
    if (open() && length > kMaxMeasuredLength) {
      v_.flags |= kFlagDamaged;
      note(DamageKind::too_long, kMaxMeasuredLength);
    }
    return v_;
  }

  // The text's own head drops it (without an id element there is no text);
  // told: the damage is one Pass 1 tells of.
  void drop(DamageKind kind, size_t at, size_t length, size_t resume, bool told) {
    if (told) note(kind, at);
    v_.dropped = true;
    v_.dropped_by = kind;
    v_.ended_by = TextEnd::end_of_data;
    v_.length = length;
    v_.resume = resume;
    v_.depth = depth_;
  }

  // The text ends, damaged, at the opener of the group being walked; what
  // the group's elements gave it before does not count.
  void end_before(size_t opener, DamageKind why, TextEnd how, size_t length, size_t resume) {
    note(why, opener);
    v_.flags = static_cast<uint16_t>(saved_flags_ | kFlagDamaged);
    v_.stamp = saved_stamp_;
    v_.has_date = saved_has_date_;
    v_.date_at = saved_date_at_;
    v_.group_links.resize(saved_links_);
    v_.group_keywords.resize(saved_keywords_);
    finish(how, length, resume);
  }

  // The head (opener 0) or a group of the body (opener > 0): false when the
  // judging ends inside it, else the body goes on at after_group_ (the head:
  // head_end_).
  bool walk(size_t opener) {
    const bool head = opener == 0;
    saved_flags_ = v_.flags;
    saved_stamp_ = v_.stamp;
    saved_has_date_ = v_.has_date;
    saved_date_at_ = v_.date_at;
    saved_links_ = v_.group_links.size();
    saved_keywords_ = v_.group_keywords.size();
    // Elements before the head's id element count for the text it starts.
    uint16_t seen_flags = 0;
    bool seen_date = false;
    uint32_t seen_stamp = 0;
    size_t seen_date_at = kNoPosition;
    size_t q = opener + 1;
    for (;;) {
      if (q >= n_) return cut_off(opener, false);
      const uint8_t c = b_[q];
      if (c == kCloser) return closed(opener, q + 1);
      if (c == kCodeKeywords) return keyword_element(opener, q);
      if (is_id_code(c)) {
        if (!head) {
          end_before(opener, DamageKind::ended_by_head, TextEnd::opener, opener, opener);
          return false;
        }
        if (open()) v_.damage.push_back({DamageKind::second_id, q, true});
        v_.id_code = c;
        v_.id = static_cast<uint16_t>((q + 1 < n_ ? b_[q + 1] : 0) | ((q + 2 < n_ ? b_[q + 2] : 0) << 8));
        depth_ = 0;
        const uint16_t kind = c == kCodePurged ? kFlagPurged : c == kCodePrevious ? kFlagPreviousVersion : 0;
        v_.flags = static_cast<uint16_t>(kind | seen_flags);
        v_.stamp = seen_date ? seen_stamp : 0;
        v_.has_date = seen_date;
        v_.date_at = seen_date_at;
      } else if (c == kCodeDate) {
        if (q + 7 <= n_) {
          v_.stamp = pack_date_time(b_ + q + 1);
          v_.has_date = true;
          v_.date_at = q;
          seen_date = true;
          seen_stamp = v_.stamp;
          seen_date_at = q;
        }
      } else if (is_link_code(c)) {
        v_.flags |= kFlagHasLinks;
        seen_flags |= kFlagHasLinks;
        if (!head) v_.group_links.push_back(q);
      } else if (c == kCodeTool) {
        v_.flags |= kFlagTool;
        seen_flags |= kFlagTool;
      }
      if (ElementScan::bad_code(c)) return bad_byte(opener, q);
      ElementScan e(c);
      size_t taken = 0;
      const ElementScan::Step s = e.feed(b_ + q + 1, n_ - q - 1, taken);
      if (s == ElementScan::Step::bad_byte) return bad_byte(opener, q + 1 + taken);
      if (s != ElementScan::Step::end) return cut_off(opener, false);
      q += 1 + taken;
    }
  }

  bool closed(size_t opener, size_t after) {
    if (opener == 0) {
      head_end_ = after;
    } else {
      after_group_ = after;
    }
    return true;
  }

  bool keyword_element(size_t opener, size_t q) {
    if (opener == 0) {
      v_.keywords_at = q;
    } else {
      v_.group_keywords.push_back(q);
    }
    ElementScan e(kCodeKeywords);
    size_t k = q + 1;
    for (;;) {
      size_t taken = 0;
      const ElementScan::Step s = e.feed(b_ + k, n_ - k, taken);
      k += taken;
      if (s == ElementScan::Step::empty_keyword) {
        v_.flags |= kFlagDamaged | kFlagKeywordsDamaged;
        if (open()) note(DamageKind::keywords, k - 1);
        continue;
      }
      if (s == ElementScan::Step::more) return cut_off(opener, true);
      if (e.faulty_close()) {
        v_.flags |= kFlagDamaged | kFlagKeywordsDamaged;
        if (open()) note(DamageKind::keywords, k);
      }
      return closed(opener, k + 1);
    }
  }

  // A 0xFE or 0xFF at k inside an element of the head or group at opener.
  bool bad_byte(size_t opener, size_t k) {
    const size_t resume = b_[k] == kOpener ? k : k + 1;
    if (opener == 0) {
      drop(DamageKind::bad_head_byte, k, k, resume, true);
    } else {
      end_before(opener, DamageKind::ended_by_head, TextEnd::opener, opener, resume);
    }
    return false;
  }

  // The bytes end inside the head or group at opener.
  bool cut_off(size_t opener, bool in_keywords) {
    if (opener == 0) {
      // Its own head is dropped without more said; with no text open only
      // a keyword list cut off is damage.
      drop(DamageKind::head_cut_off, 0, n_, n_, !open() && in_keywords);
    } else {
      // The body ends inside an unfinished group, which the repair cuts off.
      end_before(opener, DamageKind::head_cut_off, TextEnd::end_of_data, n_, n_);
    }
    return false;
  }
  const uint8_t* b_;
  size_t n_;
  TextVerdict v_;
  int64_t depth_ = 0;
  size_t head_end_ = 0;
  size_t after_group_ = 0;
  uint16_t saved_flags_ = 0;
  uint32_t saved_stamp_ = 0;
  bool saved_has_date_ = false;
  size_t saved_date_at_ = kNoPosition;
  size_t saved_links_ = 0, saved_keywords_ = 0;
};

}  // namespace

TextVerdict judge_text(std::span<const uint8_t> text) { return Judge(text).run(); }

uint16_t tempsaved_damage(const TextVerdict& v) {
  uint16_t flags = v.flags & (kFlagDamaged | kFlagKeywordsDamaged);
  if (v.dropped || !v.group_keywords.empty()) flags |= kFlagDamaged;
  return flags;
}

}  // namespace vuk
