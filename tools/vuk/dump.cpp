/*
 * Prints a textbase's texts, or gives them as JSON, in one of two ways. The indexed way follows
 * the .TPT entries and joins in the keywords that .TIX, .TKY and .KEY hold for a text; the raw way
 * walks the text file from its first record and needs no index. Both fill a Shown for each text
 * found, pass it through wanted, and then print it or append it to the JSON. Both end in
 * finish_dump, which adds the tempsaved files and settles the exit status from the count that
 * wanted keeps in g_shown.
 */
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "cp437.h"
#include "files/file_set.h"
#include "indexfiles.h"
#include "record.h"
#include "text/text.h"

namespace vuk::tool {

namespace {

std::string quoted(const std::vector<uint8_t>& s) { return "\"" + cp437_readable(s) + "\""; }

// The payload starts one byte after e.pos, behind the code, and stops before e.end. A link or date
// whose payload has an unexpected length falls through to the hex form, so a malformed element is
// still shown: code 0x12 with bytes 01 02 would give "12:01 02".
std::string element_readable(const uint8_t* rec, const ElementSpan& e) {
  const uint8_t* payload = rec + e.pos + 1;
  size_t n = e.end - e.pos - 1;
  char buf[64];
  if (is_link_code(e.code) && n >= 2) {
    std::snprintf(buf, sizeof buf, "link %u", get_u16(payload));
    return buf;
  }
  if (e.code == kCodeDate && n == 6) return "date " + date_string(payload) + " " + time_string(payload);
  if (e.code == kCodeTool) return "tool";
  std::snprintf(buf, sizeof buf, "%02x:", e.code);
  return buf + hex_of(payload, n);
}

// The body as one line: text with escapes, brackets as \[ \], groups as \< \>.
std::string body_readable(const uint8_t* rec, const ParsedText& t) {
  std::string s;
  for (const auto& item : t.body) {
    switch (item.kind) {
      case BodyItem::text: s += cp437_readable(item.bytes); break;
      case BodyItem::open: s += "\\["; break;
      case BodyItem::close: s += "\\]"; break;
      case BodyItem::group: {
        s += "\\<";
        for (size_t i = 0; i < item.elements.size(); ++i) {
          if (i) s += ' ';
          s += element_readable(rec, item.elements[i]);
        }
        s += "\\>";
        break;
      }
    }
  }
  return s;
}

std::string keyword_line(const std::vector<std::vector<uint8_t>>& kws) {
  std::string s;
  for (size_t i = 0; i < kws.size(); ++i) s += (i ? ", " : "") + quoted(kws[i]);
  return s;
}

// One text on its way to the output. rec points into the caller's file buffer, which must stay
// alive and unchanged while this is in use, and the element positions in t count from rec.
struct Shown {
  std::string title;  // "text 3" or "LAW._01"
  size_t offset = 0;
  const uint8_t* rec = nullptr;
  size_t n = 0;
  ParsedText t;
  bool has_indexed = false;
  std::vector<std::vector<uint8_t>> indexed;
  std::string index_note;  // what went wrong on the way to the indexed keywords
};

// The keywords asked for, in the form the index gives them.
std::vector<std::vector<uint8_t>> wanted_keywords(const DumpOptions& o) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& k : o.keywords) {
    std::string bad;
    auto bytes = utf8_to_cp437(k, &bad);
    if (!bytes) throw UsageError("--keyword " + k + ": " + bad + " has no code page 437 form");
    out.push_back(indexed_keyword(*bytes));
  }
  return out;
}

// The texts a dump has shown, for the exit status of one that asked for some.
int g_shown = 0;

// The two filters must both pass, while within one filter a single match is enough; an empty
// filter passes everything. A pass also raises g_shown, so call this once per text, right before
// showing it, or the exit status of a filtered dump goes wrong.
bool wanted(const Shown& s, const DumpOptions& o) {
  if (!o.ids.empty()) {
    bool hit = false;
    for (unsigned id : o.ids) hit = hit || id == s.t.id;
    if (!hit) return false;
  }
  if (!o.keywords.empty()) {
    const std::vector<std::vector<uint8_t>> keys = wanted_keywords(o);
    bool hit = false;
    for (const auto& k : keys) {
      // Stored keywords are first put in their index form, the form the wanted ones already have;
      // those from the index are compared as they are.
      for (const auto& w : s.t.keywords) hit = hit || indexed_keyword(w) == k;
      for (const auto& w : s.indexed) hit = hit || w == k;
    }
    if (!hit) return false;
  }
  ++g_shown;
  return true;
}

void print_text(const Shown& s) {
  const ParsedText& t = s.t;
  std::printf("%s  %s  id %u  offset %zu  length %zu", s.title.c_str(), t.kind_name(), t.id, s.offset, t.end);
  if (t.has_date) std::printf("  %s %s", date_string(t.date).c_str(), time_string(t.date).c_str());
  if (t.tool) std::printf("  tool");
  std::printf("\n");
  if (!t.problem.empty()) std::printf("  damaged: %s\n", t.problem.c_str());
  // With head_end zero, just the summary line and the damage are printed.
  if (t.head_end == 0) return;
  // The date and tool elements are left out here because the summary line already shows them.
  for (const auto& e : t.head_elements)
    if (e.code != kCodeDate && e.code != kCodeTool) std::printf("  head: %s\n", element_readable(s.rec, e).c_str());
  if (t.has_keyword_element) std::printf("  keywords: %s\n", keyword_line(t.keywords).c_str());
  if (s.has_indexed) std::printf("  indexed:  %s\n", keyword_line(s.indexed).c_str());
  if (!s.index_note.empty()) std::printf("  indexed:  (%s)\n", s.index_note.c_str());
  if (!t.links.empty()) {
    std::printf("  links:");
    for (const auto& l : t.links) std::printf(" %u", l.id);
    std::printf("\n");
  }
  std::printf("  body: %s\n", body_readable(s.rec, t).c_str());
}

json text_json(const Shown& s) {
  json j = describe_text(s.rec, s.n, s.t);
  j["offset"] = s.offset;
  j["length"] = s.t.end;
  if (s.has_indexed) {
    json k = json::array();
    for (const auto& w : s.indexed) k.push_back(cp437_to_utf8(w));
    j["indexed_keywords"] = k;
  }
  return j;
}

// The header's name as the terminal shows it.
std::string shown_header_name(const FileHeader& h) {
  size_t n = 0;
  while (n < h.name.size() && h.name[n] != 0) ++n;
  return cp437_to_utf8(h.name.data(), n);
}

// Adds the header's fields to out, and the raw header bytes only when the fields alone would not
// reproduce them. A file shorter than a header gives nothing but its hex.
void header_json(const std::vector<uint8_t>& file, json& out, bool tempsaved = false) {
  if (file.size() < kFileHeaderSize) {
    out["header_hex"] = hex_of(file);
    return;
  }
  FileHeader h = decode_file_header(file.data());
  out["name"] = shown_header_name(h);
  // The version is the high byte of the type word: 0x0200 gives 2.
  out["version"] = h.type_word >> 8;
  out["stamp"] = h.copy_stamp;
  // The header as vuk build would write it from these fields; when the file
  // holds anything else, its bytes are given as they are.
  FileHeader plain;
  // The low byte is cleared, so a text file whose type word has it set differs from the rebuilt
  // header and gets header_hex.
  plain.type_word = tempsaved ? kIndexFileType : static_cast<uint16_t>((h.type_word >> 8) << 8);
  plain.name.fill(0);
  std::copy(h.name.begin(), h.name.end(), plain.name.begin());
  // Zeroes what follows the name's first zero byte. Leftover bytes there are lost in the name
  // field, so they must make the comparison below fail and bring out header_hex.
  for (size_t i = 0, zero = 0; i < plain.name.size(); ++i) {
    if (plain.name[i] == 0) zero = 1;
    if (zero) plain.name[i] = 0;
  }
  plain.copy_stamp = h.copy_stamp;
  std::vector<uint8_t> rebuilt(kFileHeaderSize);
  encode_file_header(plain, rebuilt.data());
  if (!std::equal(rebuilt.begin(), rebuilt.end(), file.begin())) out["header_hex"] = hex_of(file.data(), kFileHeaderSize);
}

void describe_start(const std::vector<uint8_t>& file, json& out) {
  header_json(file, out);
  size_t start = records_offset(file);
  // The key's place depends on the layout, which is told by where the records start.
  size_t key_at = start == kRecordsOffsetV2 ? kTextKeyOffset : kFileHeaderSize;
  if (file.size() >= key_at + kKeySize) out["scrambled_key"] = hex_of(file.data() + key_at, kKeySize);
  if (start == kRecordsOffsetV2 && file.size() >= kRecordsOffsetV2) {
    // An all-zero prologue is left out of the JSON.
    bool any = false;
    for (size_t i = kPrologueOffset; i < kRecordsOffsetV2; ++i) any = any || file[i] != 0;
    if (any) out["prologue"] = hex_of(file.data() + kPrologueOffset, kPrologueSize);
  }
}

// Tempsaved files: each holds one text after its header.
void dump_tempsaved(const Textbase& tb, const DumpOptions& o, json* out) {
  for (const auto& f : list_tempsaved(tb)) {
    auto bytes = read_bytes_if(f.path);
    if (!bytes) continue;
    std::string title = f.path.filename().string();
    // The size test comes first, as it guarantees that the byte after the header exists before it
    // is read.
    if (bytes->size() <= kFileHeaderSize || (*bytes)[kFileHeaderSize] != kOpener) {
      // JSON lists a file without a text whatever the filters say; the printed form mentions it
      // only when there are none.
      if (out) {
        json j = {{"kind", std::string(1, f.kind)}, {"number", f.number}};
        if (bytes->size() >= kFileHeaderSize) j["header_hex"] = hex_of(bytes->data(), kFileHeaderSize);
        out->push_back(j);
      } else if (o.keywords.empty() && o.ids.empty()) {
        std::printf("%s  (no text)\n", title.c_str());
      }
      continue;
    }
    Shown s;
    s.title = title;
    s.offset = kFileHeaderSize;
    s.rec = bytes->data() + kFileHeaderSize;
    s.n = bytes->size() - kFileHeaderSize;
    s.t = parse_text(s.rec, s.n);
    if (!wanted(s, o)) continue;
    if (out) {
      json j = {{"kind", std::string(1, f.kind)}, {"number", f.number}};
      header_json(*bytes, j, true);
      // header_json has just added the version; a tempsaved entry does not carry it.
      j.erase("version");
      json text = describe_text(s.rec, s.n, s.t);
      j["text"] = text;
      out->push_back(j);
    } else {
      print_text(s);
    }
  }
}

// The end of every dump: the texts as JSON, or the tempsaved files after the
// printed texts.
int finish_dump(const Textbase& tb, const DumpOptions& o, json& out, json& texts) {
  if (o.json) {
    out["texts"] = texts;
    json ts = json::array();
    dump_tempsaved(tb, o, &ts);
    out["tempsaved"] = ts;
    std::cout << out.dump(2) << "\n";
  } else {
    dump_tempsaved(tb, o, nullptr);
  }
  // Tested after dump_tempsaved has run in either branch, because a match in a tempsaved file
  // counts too. An unfiltered dump returns 0 even when it showed no text.
  if (g_shown == 0 && (!o.ids.empty() || !o.keywords.empty())) {
    std::fprintf(stderr, "vuk dump: no text matches%s%s\n", o.ids.empty() ? "" : " the --id given",
                 o.keywords.empty() ? "" : (o.ids.empty() ? " the --keyword given" : " and the --keyword given"));
    return 1;
  }
  return 0;
}

int dump_raw(const Textbase& tb, const DumpOptions& o) {
  std::vector<uint8_t> file = read_bytes(tb.file(kRowText));
  json out = json::object();
  json texts = json::array();
  if (o.json) describe_start(file, out);
  else std::printf("%s: %zu bytes, walked from its records\n", tb.file(kRowText).string().c_str(), file.size());
  // Clamped for a file that ends before its records would start, so that the walk does not begin
  // past the end.
  size_t pos = std::min(records_offset(file), file.size());
  // Each round searches for the next opener at or after pos, reports the bytes skipped on the way,
  // parses one text there and moves pos behind it.
  while (pos < file.size()) {
    size_t q = pos;
    while (q < file.size() && file[q] != kOpener) ++q;
    if (q > pos) {
      // JSON gets the stray bytes in full, filtered or not; the printed form shows at most the
      // first 32 and drops them when a filter is given.
      if (o.json) texts.push_back({{"hex", hex_of(file.data() + pos, q - pos)}});
      else if (o.keywords.empty() && o.ids.empty())
        std::printf("@%zu  %zu bytes outside any text: %s\n", pos, q - pos,
                    hex_of(file.data() + pos, std::min<size_t>(q - pos, 32)).c_str());
    }
    if (q == file.size()) break;
    Shown s;
    s.offset = q;
    s.rec = file.data() + q;
    s.n = file.size() - q;
    s.t = parse_text(s.rec, s.n);
    s.title = "@" + std::to_string(q);
    size_t next = q + s.t.end;
    size_t padding = 0;
    // A terminated text is followed by its terminator and perhaps zero bytes, which are counted as
    // padding. With q = 100 and an end of 50, the terminator is at 150 and next starts at 151;
    // three zeros there make next 154 and padding 3.
    if (s.t.ended_by == TextEnd::terminator) {
      next = q + s.t.end + 1;
      while (next < file.size() && file[next] == 0) ++next, ++padding;
    }
    if (wanted(s, o)) {
      if (o.json) {
        json j = text_json(s);
        if (s.t.ended_by == TextEnd::terminator) j["padding"] = padding;
        texts.push_back(j);
      } else {
        print_text(s);
      }
    }
    // Moves on by at least one byte even if the parser consumed nothing, so the loop always ends.
    pos = next > q ? next : q + 1;
  }
  return finish_dump(tb, o, out, texts);
}

}  // namespace

int run_dump(const Textbase& tb, const DumpOptions& o) {
  wanted_keywords(o);  // a keyword that cannot be one ends the dump before it prints
  g_shown = 0;
  // A backup has no index files of its own: it is walked.
  if (o.raw || !tb.text_file.empty()) return dump_raw(tb, o);
  std::vector<uint8_t> file = read_bytes(tb.file(kRowText));
  // The .TPT file is the only index file this way cannot do without, as it says where the texts
  // lie.
  auto tpt_bytes = read_bytes_if(tb.file(kRowTpt));
  if (!tpt_bytes)
    throw ToolError(tb.file(kRowTpt).string() + " is missing; use --raw to walk the text file itself");
  // A missing .TIX, .TKY or .KEY is read as empty, so the texts are still shown, with fewer or no
  // indexed keywords.
  std::vector<uint8_t> tix = read_bytes_if(tb.file(kRowTix)).value_or(std::vector<uint8_t>{});
  std::vector<uint8_t> tky = read_bytes_if(tb.file(kRowTky)).value_or(std::vector<uint8_t>{});
  KeyFile key = parse_key_file(read_bytes_if(tb.file(kRowKey)).value_or(std::vector<uint8_t>{}));
  auto tpt = tpt_entries(*tpt_bytes);
  auto tixe = tix_entries(tix);

  json out = json::object();
  json texts = json::array();
  if (o.json) {
    describe_start(file, out);
  } else {
    if (file.size() >= kFileHeaderSize) {
      FileHeader h = decode_file_header(file.data());
      std::string name = shown_header_name(h);
      std::printf("%s: name \"%s\", version %u, stamp 0x%08x, %zu ids in .TPT\n",
                  tb.file(kRowText).string().c_str(), name.c_str(), h.type_word >> 8, h.copy_stamp,
                  tpt.empty() ? 0 : tpt.size() - 1);
    }
  }

  // The index into .TPT is the text's id; entry 0 is passed over, which is why the count printed
  // above is one less than the entries.
  for (size_t k = 1; k < tpt.size(); ++k) {
    const TextPointerEntry& e = tpt[k];
    // Half 0 is the current version of the text, half 1 the previous one; each is shown as a text
    // of its own under the same title.
    for (int half = 0; half < 2; ++half) {
      uint32_t offset = half == 0 ? e.current_offset : e.previous_offset;
      uint16_t length = half == 0 ? e.current_length : e.previous_length;
      if (length == 0) continue;
      Shown s;
      s.title = "text " + std::to_string(k);
      s.offset = offset;
      // Must precede the pointer and the subtraction below, which need offset to be inside the
      // file.
      if (offset >= file.size()) {
        if (!o.json) std::printf("text %zu  (.TPT points past the end of the text file)\n", k);
        continue;
      }
      s.rec = file.data() + offset;
      // One byte more than the length leaves room for the terminator, cut to what the file still
      // holds: length 120 at offset 1000 of a 1050-byte file gives min(121, 50) = 50.
      s.n = std::min<size_t>(static_cast<size_t>(length) + 1, file.size() - offset);
      s.t = parse_text(s.rec, s.n);
      // Indexed keywords are looked up for the current version alone. An entry with both fields
      // zero is taken as having no list, and then no indexed line appears.
      if (half == 0) {
        if (k < tixe.size() && (tixe[k].tky_offset != 0 || tixe[k].tky_length != 0)) {
          KeywordList l = read_keyword_list(tky, tixe[k]);
          if (!l.problem.empty()) {
            s.index_note = ".TIX entry " + l.problem;
          } else {
            s.has_indexed = true;
            for (uint16_t id : l.ids) {
              auto it = key.entries.find(id);
              // An id that .KEY lacks is shown as "?", which keeps the list's length and order.
              if (it != key.entries.end()) s.indexed.push_back(it->second);
              else s.indexed.push_back({'?'});
            }
          }
        }
      }
      // Comes after the index lookup because the keyword filter also reads s.indexed.
      if (!wanted(s, o)) continue;
      if (o.json) texts.push_back(text_json(s));
      else print_text(s);
    }
  }
  return finish_dump(tb, o, out, texts);
}

}  // namespace vuk::tool
