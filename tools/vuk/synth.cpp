// vuk synth: a seeded generator of large textbases that look like real ones.
// The same options and seed give the same bytes on every machine: the
// generator and every draw from it are our own, not the standard library's
// distributions.
#include <cmath>
#include <string>
#include <vector>

#include "commands.h"
#include "files/access_key.h"
#include "files/file_set.h"
#include "host/file_layer.h"
#include "text/text.h"

namespace vuk::tool {

namespace {

class Draw {
 public:
  explicit Draw(uint64_t seed) : s_(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return unit() < p; }

 private:
  uint64_t s_;
};

// Lower-case letters of code page 437 with their accented forms; the
// accented ones come up about one letter in eight.
const uint8_t kPlain[] = "abcdefghijklmnopqrstuvwxyz";
const uint8_t kAccented[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
                             0x8B, 0x8C, 0x8D, 0x91, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
                             0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
const uint8_t kUpperAccented[] = {0x8E, 0x8F, 0x90, 0x92, 0x99, 0x9A, 0xA5};

uint8_t letter(Draw& d) {
  if (d.chance(0.125)) return kAccented[d.below(sizeof kAccented)];
  return kPlain[d.below(26)];
}

std::vector<uint8_t> word(Draw& d, uint32_t min_len, uint32_t spread) {
  std::vector<uint8_t> w;
  uint32_t n = min_len + d.below(spread);
  for (uint32_t i = 0; i < n; ++i) w.push_back(letter(d));
  return w;
}

std::vector<std::vector<uint8_t>> make_vocabulary(Draw& d, uint32_t size) {
  std::vector<std::vector<uint8_t>> v;
  v.reserve(size);
  for (uint32_t i = 0; i < size; ++i) {
    std::vector<uint8_t> w = word(d, 3, 10);
    uint32_t style = d.below(20);
    if (style < 5) w[0] = static_cast<uint8_t>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 32 : w[0]);
    else if (style == 5) w[0] = kUpperAccented[d.below(sizeof kUpperAccented)];
    else if (style == 6) w.insert(w.begin(), '!');
    v.push_back(std::move(w));
  }
  return v;
}

enum Damage { none, stray_close, open_left, stray_closer, bad_keywords, group_cut, no_terminator, bad_head, kinds };

struct Planned {
  uint8_t code = 0x72;
  uint16_t id = 0;
  bool tool = false;
  Damage damage = none;
  uint8_t date[6] = {};
};

void put_id(std::vector<uint8_t>& out, uint16_t id) {
  out.push_back(static_cast<uint8_t>(id & 0xFF));
  out.push_back(static_cast<uint8_t>(id >> 8));
}

void put_date(Draw& d, uint8_t* date) {
  date[0] = static_cast<uint8_t>(1 + d.below(28));
  date[1] = static_cast<uint8_t>(1 + d.below(12));
  date[2] = static_cast<uint8_t>(8 + d.below(20));  // 1988 to 2007
  date[3] = static_cast<uint8_t>(d.below(24));
  date[4] = static_cast<uint8_t>(d.below(60));
  date[5] = static_cast<uint8_t>(d.below(60));
}

// A link target: nearly always a text of the textbase, now and then one it
// does not have.
uint16_t link_target(Draw& d, const std::vector<uint16_t>& ids) {
  if (d.chance(0.03)) {
    // Above every id handed out, and valid: an id byte 0xFE or 0xFF would
    // make the group damaged.
    uint16_t id = static_cast<uint16_t>(32000 + d.below(500));
    while (!is_valid_id(id)) ++id;
    return id;
  }
  return ids[d.below(static_cast<uint32_t>(ids.size()))];
}

void put_link_group(Draw& d, std::vector<uint8_t>& out, const std::vector<uint16_t>& ids,
                    const std::vector<std::vector<uint8_t>>& vocab) {
  out.push_back(0xFC);
  out.push_back(0xF1);
  out.push_back(0xFE);
  uint32_t kind = d.below(10);
  uint8_t code = kind < 7 ? 0x22 : kind < 9 ? 0x54 : 0x64;
  out.push_back(code);
  put_id(out, link_target(d, ids));
  if (code != 0x22) {
    out.push_back(static_cast<uint8_t>(1 + d.below(9)));
    out.push_back(0);
  }
  out.push_back(0xFF);
  const auto& w = vocab[d.below(static_cast<uint32_t>(vocab.size()))];
  out.insert(out.end(), w.begin(), w.end());
  out.push_back(0xFD);
}

void check_options(const SynthOptions& o) {
  if (o.texts == 0) throw ToolError("--texts must be at least 1");
  if (o.avg_bytes < 300 || o.avg_bytes > 30000) throw ToolError("--avg-bytes lies between 300 and 30000");
  if (o.vocabulary == 0) throw ToolError("--vocabulary must be at least 1");
  if (o.damaged_fraction < 0 || o.damaged_fraction > 1) throw ToolError("--damaged-fraction lies between 0 and 1");
}

// The plan: which record is which. Copies and previous versions reuse the
// id of an earlier text; every other record takes the next valid id, which
// goes into ids.
std::vector<Planned> make_plan(Draw& d, const SynthOptions& o, std::vector<uint16_t>& ids, SynthCounts& c) {
  std::vector<Planned> plan(o.texts);
  // A previous version only ever joins a sound current text: alone in its
  // slot it would be written as a current text that Pass 2 leaves unindexed.
  std::vector<uint16_t> sound_current;
  uint16_t next_id = 0;
  for (auto& p : plan) {
    put_date(d, p.date);
    if (d.chance(0.01)) {
      p.tool = true;
      ++c.tools;
    }
    if (d.chance(o.damaged_fraction)) {
      p.damage = static_cast<Damage>(1 + d.below(kinds - 1));
      ++c.damaged;
    }
    uint32_t k = d.below(1000);
    if (!ids.empty() && k < 20) {
      p.id = ids[d.below(static_cast<uint32_t>(ids.size()))];
      ++c.copies;
    } else if (!sound_current.empty() && k < 40) {
      p.code = 0x92;
      p.id = sound_current[d.below(static_cast<uint32_t>(sound_current.size()))];
      ++c.previous_versions;
    } else {
      next_id = next_valid_id(next_id);
      if (next_id > 32765) throw ToolError("--texts is more than a textbase's ids allow");
      p.id = next_id;
      ids.push_back(next_id);
      if (k < 70) {
        p.code = 0x82;
        ++c.purged;
      } else if (p.damage == none) {
        sound_current.push_back(next_id);
      }
    }
  }
  return plan;
}

// The text file up to its first record: header, 0x00, the scrambled empty
// key and a zero prologue block.
std::vector<uint8_t> text_file_start(const Textbase& tb) {
  FileHeader h;
  h.type_word = static_cast<uint16_t>(2 << 8);
  h.name.fill(0);
  for (size_t i = 0; i < tb.base.size() && i < h.name.size(); ++i) h.name[i] = static_cast<uint8_t>(tb.base[i]);
  h.copy_stamp = 0x11223344u;
  std::vector<uint8_t> out(kFileHeaderSize);
  encode_file_header(h, out.data());
  AccessKey key{};
  scramble_key(key.data(), kKeySize);
  const auto start = encode_text_start(key, std::array<uint8_t, kPrologueSize>{});
  out.insert(out.end(), start.begin(), start.end());
  return out;
}

// The head of a planned text: id, date, tool mark, a title now and then, and
// its keywords (damaged as planned), through the closing 0xFF.
void put_head(Draw& d, std::vector<uint8_t>& out, const Planned& p, const SynthOptions& o,
              const std::vector<std::vector<uint8_t>>& vocab) {
  out.push_back(0xFE);
  out.push_back(p.code);
  put_id(out, p.id);
  out.push_back(0x06);
  out.insert(out.end(), p.date, p.date + 6);
  if (p.tool) {
    out.push_back(0x51);
    out.push_back(0x01);
  }
  if (d.chance(0.2)) {  // a title string
    out.push_back(0x4F);
    auto w = word(d, 4, 12);
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(0x00);
  }
  if (p.damage == bad_head) {
    out.push_back(0x11);
    out.push_back(0xFF);  // a closer inside the payload: the head cannot be read
  }
  uint32_t nk = o.keywords_per_text ? d.below(2 * o.keywords_per_text + 1) : 0;
  if (nk > 0 || p.damage == bad_keywords) {
    out.push_back(0x1F);
    for (uint32_t i = 0; i < nk; ++i) {
      const auto& w = vocab[d.below(static_cast<uint32_t>(vocab.size()))];
      out.insert(out.end(), w.begin(), w.end());
      out.push_back(0x00);
    }
    if (p.damage == bad_keywords) {
      if (d.chance(0.5)) {
        out.push_back(0x00);  // an empty keyword
      } else {
        out.push_back('a');  // a last keyword without its NUL
        out.push_back('b');
      }
    }
  }
  out.push_back(0xFF);
}

// The body of a planned text: words with its link groups spread through it
// and its body damage at a drawn place. Body sizes: an exponential spread
// above a floor of 200 bytes whose mean is the average asked for, capped
// below the largest text.
void put_body(Draw& d, std::vector<uint8_t>& out, const Planned& p, const SynthOptions& o,
              const std::vector<uint16_t>& ids, const std::vector<std::vector<uint8_t>>& vocab,
              const std::vector<std::vector<uint8_t>>& body_words, SynthCounts& c) {
  const double floor_bytes = 200, cap_bytes = 32000;
  double target = floor_bytes - (o.avg_bytes - floor_bytes) * std::log(1.0 - d.unit());
  size_t body_len = static_cast<size_t>(std::min(target, cap_bytes));
  size_t body_start = out.size();
  uint32_t links = o.links_per_text;
  size_t gap = links ? body_len / (links + 1) : body_len + 1;
  size_t next_link = body_start + gap;
  size_t damage_at = body_start + d.below(static_cast<uint32_t>(body_len));
  bool damage_done = false;
  while (out.size() - body_start < body_len) {
    if (links && out.size() >= next_link) {
      put_link_group(d, out, ids, vocab);
      ++c.links;
      --links;
      next_link += gap;
      continue;
    }
    if (!damage_done && out.size() >= damage_at) {
      damage_done = true;
      switch (p.damage) {
        case stray_close: out.push_back(0xFD); break;
        case open_left: out.push_back(0xFC); break;
        case stray_closer: out.push_back(0xFF); break;
        case group_cut:  // a 0x54 link cut short by the group's closer
          out.insert(out.end(), {0xFC, 0xF1, 0xFE, 0x54, 0x01, 0xFF});
          break;
        default: break;
      }
      continue;
    }
    const auto& w = body_words[d.below(static_cast<uint32_t>(body_words.size()))];
    out.insert(out.end(), w.begin(), w.end());
    uint32_t sep = d.below(40);
    if (sep == 0) {
      out.push_back('.');
      out.push_back(0x0D);
      out.push_back(0x0A);
    } else if (sep == 1) {
      out.push_back(',');
      out.push_back(' ');
    } else {
      out.push_back(' ');
    }
  }
}

}  // namespace

SynthCounts run_synth(const Textbase& tb, const SynthOptions& o) {
  check_options(o);
  Draw d(o.seed);
  const auto vocab = make_vocabulary(d, o.vocabulary);
  const auto body_words = make_vocabulary(d, 4000);

  SynthCounts c;
  std::vector<uint16_t> ids;
  const std::vector<Planned> plan = make_plan(d, o, ids, c);
  c.texts = o.texts;
  c.ids = ids.size();

  std::vector<uint8_t> out = text_file_start(tb);
  std::error_code ec;
  for (int row : {kRowTix, kRowTpt, kRowKey, kRowTky, kRowFtx, kRowFky}) std::filesystem::remove(tb.file(row), ec);
  for (const auto& f : list_tempsaved(tb)) std::filesystem::remove(f.path, ec);
  std::filesystem::create_directories(tb.text_dir, ec);
  FileLayer& files = tool_files();
  const int f = files.open(layer_path(tb.file(kRowText)), OpenMode::create);
  if (f < 0) throw ToolError("cannot write " + tb.file(kRowText).string());
  auto flush = [&] {
    if (files.write(f, out.data(), out.size()) != out.size()) {
      files.close(f);
      throw ToolError("cannot write " + tb.file(kRowText).string());
    }
    c.bytes += out.size();
    out.clear();
  };

  for (const Planned& p : plan) {
    size_t start = out.size();
    put_head(d, out, p, o, vocab);
    put_body(d, out, p, o, ids, vocab, body_words, c);
    if (out.size() - start > 32700) out.resize(start + 32700);  // a cut may land in a group: damage, not a crash
    if (p.damage != no_terminator) out.insert(out.end(), 4, 0x00);
    if (out.size() >= (1u << 20)) flush();
  }
  flush();
  files.close(f);
  return c;
}

}  // namespace vuk::tool
