/*
 * Turns a JSON description of a textbase into its files, and a parsed text back into JSON.
 * build_textbase assembles the header, the key area and the texts in memory, replaces the files on
 * disk, then writes the tempsaved files and, when asked, has write_index_files derive the index
 * files from the same bytes. The encode functions work inward from text to body to element,
 * passing along a path such as texts[2].body[0] so that an error names its place in the source.
 * describe_text goes the other way and gives raw bytes for a text it cannot take apart, in keys
 * that encode_text reads.
 */
#include "textjson.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "cp437.h"
#include "files/access_key.h"
#include "files/file_set.h"
#include "text/text.h"

namespace vuk::tool {

namespace {

// Marked noreturn, so a function may end in a call to it without a return value, as encode_element
// does.
[[noreturn]] void bad(const std::string& where, const std::string& what) { throw ToolError(where + ": " + what); }

std::string hex2(uint8_t b) {
  char s[4];
  std::snprintf(s, sizeof s, "%02x", b);
  return s;
}

// Bytes given this way go in unchanged: none of the checks of cp437_field for forbidden bytes
// apply to them.
std::vector<uint8_t> hex_field(const json& v, const std::string& where) {
  if (!v.is_string()) bad(where, "hex bytes must be a string such as \"fe 72 01 00\"");
  auto b = bytes_of_hex(v.get<std::string>());
  if (!b) bad(where, "not hex bytes: \"" + v.get<std::string>() + "\"");
  return *b;
}

// Characters of code page 437 for a string; bytes in `forbidden` are refused.
std::vector<uint8_t> cp437_field(const json& v, const std::string& where, const std::vector<uint8_t>& forbidden,
                                 const char* hint) {
  if (!v.is_string()) bad(where, "expected a string");
  std::string wrong;
  auto b = utf8_to_cp437(v.get<std::string>(), &wrong);
  if (!b) bad(where, "\"" + wrong + "\" has no code page 437 form");
  // Checked after the conversion, since it is the code page byte and not the character in the JSON
  // that would be mistaken for structure when the text is read.
  for (uint8_t c : *b)
    for (uint8_t f : forbidden)
      if (c == f) bad(where, "the byte " + hex2(c) + " cannot stand in " + hint + "; write it as {\"hex\": ...}");
  return *b;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

// The six payload bytes of a date element, without its code. "time" is optional and midnight when
// left out. For 1994-03-15 with 10:20:30 they are 0f 03 0e 0a 14 1e: day, month, years since 1980,
// then hours, minutes and seconds.
std::vector<uint8_t> date_payload(const json& e, const std::string& where) {
  if (!e.at("date").is_string()) bad(where, "date must be \"YYYY-MM-DD\"");
  int y, m, d, hh = 0, mm = 0, ss = 0;
  char tail;
  // The %c catches anything after the day: "1994-03-15x" makes four conversions instead of three
  // and is refused.
  if (std::sscanf(e["date"].get<std::string>().c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3)
    bad(where, "date must be \"YYYY-MM-DD\"");
  if (e.contains("time")) {
    if (!e["time"].is_string() ||
        std::sscanf(e["time"].get<std::string>().c_str(), "%d:%d:%d%c", &hh, &mm, &ss, &tail) != 3)
      bad(where, "time must be \"hh:mm:ss\"");
  }
  int year = y - 1980;
  // Each field has to fit one byte and is not held to the calendar; the year is tested after 1980
  // has been taken off, so 1979 becomes -1 and fails.
  for (int v : {year, m, d, hh, mm, ss})
    if (v < 0 || v > 255) bad(where, "date or time field out of range (years 1980-2235, fields 0-255)");
  return {static_cast<uint8_t>(d), static_cast<uint8_t>(m), static_cast<uint8_t>(year),
          static_cast<uint8_t>(hh), static_cast<uint8_t>(mm), static_cast<uint8_t>(ss)};
}

// A string is read as hex and a number by its value: "22" is 0x22, but the number 22 is 0x16.
uint8_t code_field(const json& v, const std::string& where) {
  if (v.is_string()) {
    auto b = bytes_of_hex(v.get<std::string>());
    if (!b || b->size() != 1) bad(where, "an element code is one hex byte such as \"4f\"");
    return (*b)[0];
  }
  return static_cast<uint8_t>(json_uint(v, 255, where));
}

// The bytes of one element, without the opener and closer that the caller puts around it. The keys
// are tried in a fixed order, link, date, tool, code, hex, so an object with both "link" and
// "code" is a link whose code is given.
std::vector<uint8_t> encode_element(const json& e, const std::string& where) {
  if (!e.is_object()) bad(where, "an element is an object such as {\"link\": 3}");
  std::vector<uint8_t> out;
  if (e.contains("link")) {
    uint8_t code = e.contains("code") ? code_field(e["code"], where) : kCodeLink22;
    if (!is_link_code(code)) bad(where, "a link's code is 22, 52, 54 or 64");
    uint16_t id = static_cast<uint16_t>(json_uint(e["link"], 0xFFFF, where + ".link"));
    // The id goes low byte first: 300 is 0x012c and is stored as 2c 01.
    out = {code, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    // The link codes that end in 4 (54 and 64) carry two more bytes after the id, zero unless
    // "extra" gives them; for 22 and 52 an "extra" is not read.
    if ((code & 0x0F) == 4) {
      std::vector<uint8_t> extra = e.contains("extra") ? hex_field(e["extra"], where + ".extra")
                                                       : std::vector<uint8_t>{0, 0};
      if (extra.size() != 2) bad(where, "a link's extra is two bytes");
      append(out, extra);
    }
    return out;
  }
  if (e.contains("date")) {
    out.push_back(kCodeDate);
    append(out, date_payload(e, where));
    return out;
  }
  // The presence of the key decides; its value is not read.
  if (e.contains("tool")) return {kCodeTool, 0x00};
  if (e.contains("code")) {
    uint8_t code = code_field(e["code"], where);
    out.push_back(code);
    // A string gets its closing 0x00 here, while hex is the payload as it stands and must bring
    // its own. With neither, the element is the code byte alone.
    if (e.contains("string")) {
      append(out, cp437_field(e["string"], where + ".string", {0x00}, "an element's string"));
      out.push_back(0);
    } else if (e.contains("hex")) {
      append(out, hex_field(e["hex"], where + ".hex"));
    }
    return out;
  }
  if (e.contains("hex")) return hex_field(e["hex"], where + ".hex");
  bad(where, "unknown element: give link, date, tool, code or hex");
}

// Declared ahead because the two call each other: the content of a bracket is itself a body, to
// any depth.
void encode_body(const json& items, std::vector<uint8_t>& out, const std::string& where);

void encode_body_item(const json& item, std::vector<uint8_t>& out, const std::string& where) {
  if (item.is_string()) {
    append(out, cp437_field(item, where, {0x00, 0xFC, 0xFD, 0xFE, 0xFF}, "body text"));
    return;
  }
  if (!item.is_object()) bad(where, "a body item is a string or an object");
  // "open" and "close" write a single bracket byte, so a body with unbalanced brackets can be
  // given too; "bracket" writes the pair and what is between them.
  if (item.contains("hex")) {
    append(out, hex_field(item["hex"], where + ".hex"));
  } else if (item.contains("open")) {
    out.push_back(kBracketOpen);
  } else if (item.contains("close")) {
    out.push_back(kBracketClose);
  } else if (item.contains("bracket")) {
    out.push_back(kBracketOpen);
    // The type bytes stand directly after the opening bracket, before the content.
    if (item.contains("type")) append(out, hex_field(item["type"], where + ".type"));
    encode_body(item["bracket"], out, where + ".bracket");
    out.push_back(kBracketClose);
  } else if (item.contains("group")) {
    if (!item["group"].is_array()) bad(where, "a group is a list of elements");
    out.push_back(kOpener);
    for (size_t i = 0; i < item["group"].size(); ++i)
      append(out, encode_element(item["group"][i], where + ".group[" + std::to_string(i) + "]"));
    out.push_back(kCloser);
  } else if (item.contains("link")) {
    // Short form for a group that holds one link: {"link": 3} gives the same bytes as {"group":
    // [{"link": 3}]}.
    out.push_back(kOpener);
    append(out, encode_element(item, where));
    out.push_back(kCloser);
  } else {
    bad(where, "unknown body item: give a string, hex, open, close, bracket, group or link");
  }
}

// Appends to out and does not clear it, so that nested bodies build up one run of bytes. A plain
// string is taken as a list of one item, and an empty list adds nothing.
void encode_body(const json& items, std::vector<uint8_t>& out, const std::string& where) {
  if (items.is_string()) {
    encode_body_item(items, out, where);
    return;
  }
  if (!items.is_array()) bad(where, "a body is a string or a list of items");
  for (size_t i = 0; i < items.size(); ++i) encode_body_item(items[i], out, where + "[" + std::to_string(i) + "]");
}

// The reverse of encode_element. The span e counts from rec: e.pos is the code byte and e.end is
// one past the last byte of the payload. A named form is used only when the payload has the exact
// shape that form would write; a tool element with other bytes, for instance, goes on to the
// general forms below, so its bytes are kept.
json describe_element(const uint8_t* rec, const ElementSpan& e) {
  const uint8_t* payload = rec + e.pos + 1;
  size_t n = e.end - e.pos - 1;
  if (e.code == kCodeDate && n == 6) return {{"date", date_string(payload)}, {"time", time_string(payload)}};
  if (e.code == kCodeTool && n == 1 && payload[0] == 0) return {{"tool", true}};
  if (is_link_code(e.code)) {
    // The code is always given, as two hex digits in a string, since code_field would read a bare
    // number by its value.
    json j = {{"link", get_u16(payload)}, {"code", hex2(e.code)}};
    if (n == 4) j["extra"] = hex_of(payload + 2, 2);
    return j;
  }
  // One string; a keyword list of a group holds a 0x00 after each keyword.
  if ((e.code & 0x0F) == 0x0F && n >= 1 && payload[n - 1] == 0 &&
      std::find(payload, payload + n - 1, 0) == payload + n - 1)
    return {{"code", hex2(e.code)}, {"string", cp437_to_utf8(payload, n - 1)}};
  // What fits no form above keeps its code and payload as hex, which encode_element writes back
  // byte for byte.
  return {{"code", hex2(e.code)}, {"hex", hex_of(payload, n)}};
}

}  // namespace

// A number from 0 to max, from a JSON integer or a string, so that a source can write
// "0x11223344". Fractions are refused even when whole, such as 2.0.
uint64_t json_uint(const json& v, uint64_t max, const std::string& where) {
  uint64_t x;
  // Tested first because the library also counts unsigned numbers as integers. A default made from
  // an int in this code, such as json(2), is stored as signed and takes the second branch.
  if (v.is_number_unsigned()) {
    x = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) bad(where, "a number must not be negative");
    x = static_cast<uint64_t>(v.get<int64_t>());
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* endp = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older value would
    // look like a failure here.
    errno = 0;
    // Base 0 lets the prefix choose: "0x1F" is 31, "31" is 31 and "010" is octal, thus 8.
    x = std::strtoull(s.c_str(), &endp, 0);
    if (s.empty() || *endp != 0 || errno != 0 || s[0] == '-') bad(where, "not a number: \"" + s + "\"");
  } else {
    bad(where, "expected a number");
  }
  if (x > max) bad(where, "number " + std::to_string(x) + " is above " + std::to_string(max));
  return x;
}

// The bytes of one text: opener, kind code, id, the head elements, the closer, the body and the
// ending. With "raw" the given bytes replace all but the ending. tempsaved only changes the
// defaults of that ending.
std::vector<uint8_t> encode_text(const json& t, bool tempsaved, const std::string& where) {
  if (!t.is_object()) bad(where, "a text is an object");
  std::vector<uint8_t> out;
  if (t.contains("raw")) {
    out = hex_field(t["raw"], where + ".raw");
  } else {
    uint8_t code = kCodeCurrent;
    std::string kind = t.value("kind", "current");
    if (kind == "purged") code = kCodePurged;
    else if (kind == "previous") code = kCodePrevious;
    else if (kind != "current") bad(where, "kind must be current, purged or previous");
    if (!t.contains("id")) bad(where, "a text needs an id (or give its bytes as raw)");
    // An id of up to 0xFFFF is encoded, though write_index_files enters only valid ids from 1 to
    // 32765 in the index.
    uint16_t id = static_cast<uint16_t>(json_uint(t["id"], 0xFFFF, where + ".id"));
    out = {kOpener, code, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    // The order written is fixed whatever the order of the keys in the JSON: date, tool, head,
    // keywords. To place a date elsewhere, give it as an element of "head".
    if (t.contains("date")) {
      out.push_back(kCodeDate);
      append(out, date_payload(t, where));
    }
    if (t.value("tool", false)) append(out, {kCodeTool, 0x00});
    if (t.contains("head")) {
      if (!t["head"].is_array()) bad(where + ".head", "expected a list of elements");
      for (size_t i = 0; i < t["head"].size(); ++i)
        append(out, encode_element(t["head"][i], where + ".head[" + std::to_string(i) + "]"));
    }
    if (t.contains("keywords")) {
      const json& kws = t["keywords"];
      if (!kws.is_array()) bad(where + ".keywords", "expected a list of keywords");
      // One code byte serves the whole list, and each keyword ends in 0x00. A keyword given as hex
      // is added without one, so its bytes must include it.
      out.push_back(kCodeKeywords);
      for (size_t i = 0; i < kws.size(); ++i) {
        std::string w = where + ".keywords[" + std::to_string(i) + "]";
        if (kws[i].is_object() && kws[i].contains("hex")) {
          append(out, hex_field(kws[i]["hex"], w));
        } else {
          append(out, cp437_field(kws[i], w, {0x00, 0xFF}, "a keyword"));
          out.push_back(0);
        }
      }
    }
    out.push_back(kCloser);
    if (t.contains("body")) encode_body(t["body"], out, where + ".body");
  }
  // A text of the text file ends by default in a terminator and 3 bytes of padding, four zero
  // bytes in all; a tempsaved text has neither. Padding is written only after a terminator.
  if (t.value("terminator", !tempsaved)) {
    out.push_back(0);
    size_t padding = static_cast<size_t>(
        json_uint(t.value("padding", json(tempsaved ? 0 : 3)), 1 << 16, where + ".padding"));
    out.insert(out.end(), padding, 0);
  }
  return out;
}

// The reverse of encode_text for a text that parse_text has read at rec. Element spans in t count
// from rec, so rec must be the same start that was parsed.
json describe_text(const uint8_t* rec, size_t n, const ParsedText& t) {
  (void)n;
  // Only a text without a problem, with an id and a proper end is taken apart. The rest is given
  // as raw bytes; "damage" is for the reader, and encode_text ignores it.
  bool structured = t.problem.empty() && t.id_code != 0 &&
                    (t.ended_by == TextEnd::terminator || t.ended_by == TextEnd::end_of_data);
  json j;
  if (!structured) {
    j["raw"] = hex_of(rec, t.end);
    j["terminator"] = t.ended_by == TextEnd::terminator;
    j["damage"] = t.problem.empty() ? std::string("not a whole text") : t.problem;
    return j;
  }
  j["kind"] = t.kind_name();
  j["id"] = t.id;
  json head = json::array();
  for (const auto& e : t.head_elements) head.push_back(describe_element(rec, e));
  if (!head.empty()) j["head"] = head;
  // Tests for the element and not for keywords: an element with an empty list gives "keywords":
  // [], from which encode_text writes the bare code again.
  if (t.has_keyword_element) {
    json kws = json::array();
    for (const auto& k : t.keywords) kws.push_back(cp437_to_utf8(k));
    j["keywords"] = kws;
  }
  json body = json::array();
  // Brackets come out as single "open" and "close" items and are not nested, so unpaired ones can
  // be shown as well.
  for (const auto& item : t.body) {
    switch (item.kind) {
      case BodyItem::text: body.push_back(cp437_to_utf8(item.bytes)); break;
      case BodyItem::open: body.push_back({{"open", true}}); break;
      case BodyItem::close: body.push_back({{"close", true}}); break;
      case BodyItem::group: {
        json g = json::array();
        for (const auto& e : item.elements) g.push_back(describe_element(rec, e));
        body.push_back({{"group", g}});
        break;
      }
    }
  }
  j["body"] = body;
  // Written even when false, since encode_text would otherwise add a terminator to a text that
  // ended with the data.
  j["terminator"] = t.ended_by == TextEnd::terminator;
  return j;
}

namespace {

// Name and stamp are each taken from the options first, then from src. Failing both, the name is
// the base name of the textbase and the stamp a fixed default.
FileHeader header_from(const json& src, const Textbase& tb, const BuildOptions& o, uint16_t type_word,
                       const std::string& where) {
  FileHeader h;
  h.type_word = type_word;
  std::vector<uint8_t> name;
  if (!o.name.empty()) name.assign(o.name.begin(), o.name.end());
  else if (src.contains("name")) name = cp437_field(src["name"], where + ".name", {0x00}, "a name");
  else name.assign(tb.base.begin(), tb.base.end());
  if (name.size() > kBaseNameMax) bad(where, "a header name has at most 8 characters");
  // A name shorter than the field is filled up with zero bytes.
  h.name.fill(0);
  for (size_t i = 0; i < name.size(); ++i) h.name[i] = static_cast<uint8_t>(name[i]);
  h.copy_stamp = o.stamp_given ? o.stamp
                               : static_cast<uint32_t>(json_uint(src.value("stamp", json(0x11223344u)),
                                                                 0xFFFFFFFFu, where + ".stamp"));
  return h;
}

std::vector<uint8_t> header_bytes(const json& src, const FileHeader& h, const std::string& where) {
  std::vector<uint8_t> out(kFileHeaderSize);
  // header_hex takes the place of everything in h, including a name or stamp from the options.
  if (src.contains("header_hex")) {
    out = hex_field(src["header_hex"], where + ".header_hex");
    return out;
  }
  encode_file_header(h, out.data());
  return out;
}

}  // namespace

// The order matters: the text file is put together completely before anything on disk is touched,
// and the tempsaved and index files come after it.
void build_textbase(const json& src, const Textbase& tb, const BuildOptions& o) {
  if (!src.is_object()) throw ToolError("the source must be a JSON object with a list of texts");
  // The version is the high byte of the type word: 2 gives 0x0200. A version of 0 in the options
  // means none was given there.
  int version = o.version ? o.version : static_cast<int>(json_uint(src.value("version", json(2)), 255, "version"));
  FileHeader h = header_from(src, tb, o, static_cast<uint16_t>(version << 8), "source");
  std::vector<uint8_t> file = header_bytes(src, h, "source");
  // From version 2 on, the key and the prologue are encoded together after the header; below that,
  // 16 bytes for the key follow the header and there is no prologue.
  if (version >= 2) {
    AccessKey key{};
    if (src.contains("scrambled_key")) {
      std::vector<uint8_t> given = hex_field(src["scrambled_key"], "scrambled_key");
      if (given.size() != kKeySize) bad("scrambled_key", "is 16 bytes");
      std::copy(given.begin(), given.end(), key.begin());
    } else {
      std::string k = src.value("key", "");
      if (k.size() > kKeySize) bad("key", "an access key has at most 16 characters");
      for (size_t i = 0; i < k.size(); ++i) key[i] = static_cast<uint8_t>(k[i]);
      // Only a key given in plain is scrambled here; scrambled_key already has the stored form and
      // goes in as it is.
      scramble_key(key.data(), kKeySize);
    }
    std::array<uint8_t, kPrologueSize> prologue{};
    if (src.contains("prologue")) {
      auto p = hex_field(src["prologue"], "prologue");
      if (p.size() > kPrologueSize) bad("prologue", "is at most 256 bytes");
      // A prologue shorter than the full size leaves zeros behind it.
      std::copy(p.begin(), p.end(), prologue.begin());
    }
    const auto start = encode_text_start(key, prologue);
    file.insert(file.end(), start.begin(), start.end());
  } else {
    std::vector<uint8_t> area(kKeySize, 0);
    if (src.contains("scrambled_key")) {
      area = hex_field(src["scrambled_key"], "scrambled_key");
      if (area.size() != kKeySize) bad("scrambled_key", "is 16 bytes");
    }
    append(file, area);
  }
  const json texts = src.value("texts", json::array());
  if (!texts.is_array()) bad("texts", "expected a list");
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string w = "texts[" + std::to_string(i) + "]";
    const json& t = texts[i];
    // An object with "hex" as its only key is loose data between texts and gets no ending: {"hex":
    // "00 00"} adds two bytes, while {"raw": "00 00"} adds six, with the default terminator and
    // padding.
    if (t.is_object() && t.size() == 1 && t.contains("hex"))
      append(file, hex_field(t["hex"], w + ".hex"));
    else
      append(file, encode_text(t, false, w));
  }

  // The files this textbase had are replaced as a whole.
  std::error_code ec;
  // An error in the header, key or texts has thrown by now, with the old files still in place. Old
  // index files have to go even when no new ones are asked for, as their offsets belong to the old
  // text file. That file itself is not listed, since write_bytes empties it. A file that is not
  // there is no error.
  for (int row : {kRowTix, kRowTpt, kRowKey, kRowTky, kRowFtx, kRowFky}) std::filesystem::remove(tb.file(row), ec);
  for (const auto& f : list_tempsaved(tb)) std::filesystem::remove(f.path, ec);

  std::filesystem::create_directories(tb.text_dir, ec);
  write_bytes(tb.file(kRowText), file);

  const json tempsaved = src.value("tempsaved", json::array());
  if (!tempsaved.is_array()) bad("tempsaved", "expected a list");
  for (size_t i = 0; i < tempsaved.size(); ++i) {
    std::string w = "tempsaved[" + std::to_string(i) + "]";
    const json& f = tempsaved[i];
    if (!f.is_object()) bad(w, "a tempsaved file is an object with kind, number and text");
    std::string kind = f.value("kind", "_");
    if (kind != "_" && kind != "$") bad(w + ".kind", "is \"_\" or \"$\"");
    uint16_t number;
    // A string of two digits or lower-case letters is the number as the file name shows it, in
    // base 36: "1a" is 1 * 36 + 10 = 46 and "zz" is 1295, the highest. So "10" is 36, but the
    // number 10 is 10.
    if (f.contains("number") && f["number"].is_string() && f["number"].get<std::string>().size() == 2 &&
        f["number"].get<std::string>().find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") ==
            std::string::npos) {
      std::string s = f["number"];
      auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      number = static_cast<uint16_t>(digit(s[0]) * 36 + digit(s[1]));
    } else {
      // An entry without a number gets its place in the list, counted from 1. Should two entries
      // have the same kind and number, the later one overwrites the file of the earlier.
      number = static_cast<uint16_t>(json_uint(f.value("number", json(i + 1)), 1295, w + ".number"));
    }
    json merged = src;  // name and stamp of the text file unless the entry gives its own
    // The header bytes of the text file must not be carried over to a tempsaved file, which has
    // another type word; an entry can still give its own.
    merged.erase("header_hex");
    for (const char* k : {"name", "stamp", "header_hex"})
      if (f.contains(k)) merged[k] = f[k];
    // header_from prefers the options to the source, so a name or stamp of the entry's own would
    // be passed over unless the option is cleared in this copy.
    BuildOptions fo = o;
    if (f.contains("name")) fo.name.clear();
    if (f.contains("stamp")) fo.stamp_given = false;
    FileHeader th = header_from(merged, tb, fo, kFileSetTable[kRowUnderscore].header_type, w);
    std::vector<uint8_t> bytes = header_bytes(merged, th, w);
    if (!f.contains("text")) bad(w, "a tempsaved file needs its text");
    // The text follows the header directly: a tempsaved file has no key area or prologue.
    append(bytes, encode_text(f["text"], true, w + ".text"));
    write_bytes(tb.tempsaved(kind[0], number), bytes);
  }

  // The index is made from the text file's bytes alone; tempsaved texts do not enter it.
  if (o.index) {
    std::filesystem::create_directories(tb.index_dir, ec);
    write_index_files(tb, file);
  }
}

// Scans the text file for texts, keeps the current and previous version of each id, and writes the
// six index files anew from that. file must be the complete text file, header included, as offsets
// count from its first byte.
void write_index_files(const Textbase& tb, const std::vector<uint8_t>& file) {
  struct Version {
    uint32_t offset = 0;
    uint16_t length = 0;
    uint16_t date = 0;
    std::vector<std::vector<uint8_t>> keywords;
  };
  // Ordered by id, so the last key of each map is its highest id.
  std::map<uint16_t, Version> current, previous;
  size_t pos = records_offset(file);
  while (pos < file.size()) {
    // Bytes between texts, such as padding, are stepped over one at a time until the next opener.
    if (file[pos] != kOpener) {
      ++pos;
      continue;
    }
    ParsedText t = parse_text(file.data() + pos, file.size() - pos);
    // A text that is damaged, too long or has an id out of range is left out of the index but
    // still stepped over below.
    if (t.sound() && t.id >= 1 && t.id <= 32765 && is_valid_id(t.id) && t.end <= kMaxWrittenText) {
      Version v{static_cast<uint32_t>(pos), static_cast<uint16_t>(t.end), static_cast<uint16_t>(t.stamp >> 16),
                t.keywords};
      // A later text with the same id and kind replaces the earlier one. Purged texts go into
      // neither map, so they get no entry.
      if (t.id_code == kCodeCurrent) current[t.id] = v;
      if (t.id_code == kCodePrevious) previous[t.id] = v;
    }
    // At least one byte forward, so that the scan ends even when the parser gives no place to
    // resume.
    pos += t.resume > 0 ? t.resume : 1;
  }
  uint16_t last = 0;
  if (!current.empty()) last = current.rbegin()->first;
  if (!previous.empty()) last = std::max(last, previous.rbegin()->first);

  // Each index file takes over the text file's name and copy stamp; magic, type word and marker
  // are set afresh for its own row.
  FileHeader h = decode_file_header(file.data());
  auto start = [&](int row, size_t zeros) {
    FileHeader fh = h;
    fh.magic = {'V', 'U', 'K'};
    fh.type_word = kFileSetTable[row].header_type;
    fh.marker = kHeaderMarker;
    std::vector<uint8_t> out(kFileHeaderSize);
    encode_file_header(fh, out.data());
    out.insert(out.end(), zeros, 0);
    return out;
  };
  std::vector<uint8_t> tpt = start(kRowTpt, 0), tix = start(kRowTix, 0), tky = start(kRowTky, kTkyInitial),
                       key = start(kRowKey, kKeyInitial);
  std::map<std::vector<uint8_t>, uint16_t> ids;
  // Ids do not simply count up: after each new keyword, next_id moves on by the units its entry
  // takes in the key file. Storing the entry and advancing the id therefore belong together.
  uint16_t next_id = kFirstKeywordId;
  // One entry for each number from 0 to the highest id, gaps included, because an entry is found
  // by its position. With texts 1 and 3 there are four entries, those of 0 and 2 empty; with no
  // texts there is just entry 0.
  for (uint32_t k = 0; k <= last; ++k) {
    TextPointerEntry pe;
    TextIndexEntry ie;
    auto c = current.find(static_cast<uint16_t>(k));
    auto p = previous.find(static_cast<uint16_t>(k));
    if (c != current.end()) {
      pe.text_id = static_cast<uint16_t>(k);
      pe.current_offset = c->second.offset;
      pe.current_length = c->second.length;
      pe.current_date = c->second.date;
      std::vector<uint16_t> list;
      const auto& kws = c->second.keywords;
      for (size_t i = 0; i < kws.size(); ++i) {
        // A keyword that occurs twice counts at its last place: A, B, A gives the list B, A.
        bool later = false;
        for (size_t j = i + 1; j < kws.size(); ++j) later = later || kws[j] == kws[i];
        if (later) continue;
        std::vector<uint8_t> s = indexed_keyword(kws[i]);
        auto it = ids.find(s);
        if (it == ids.end()) {
          it = ids.emplace(s, next_id).first;
          next_id = static_cast<uint16_t>(next_id + key_entry_units(s.size()));
          const size_t at = key.size();
          key.resize(at + key_entry_size(s.size()));
          encode_key_entry(s, key.data() + at);
        }
        list.push_back(it->second);
      }
      if (!list.empty()) {
        const std::vector<uint8_t> record = encode_keyword_list(static_cast<uint16_t>(k), list);
        // The offset is taken before the record is appended and includes the header and the zeros
        // after it. A text without keywords keeps the entry's default values.
        ie.tky_offset = static_cast<uint32_t>(tky.size());
        ie.tky_length = static_cast<uint16_t>(record.size());
        append(tky, record);
      }
    }
    // A previous version adds only its offset and length; its keywords are not indexed, and
    // without a current version text_id is left at its default.
    if (p != previous.end()) {
      pe.previous_offset = p->second.offset;
      pe.previous_length = p->second.length;
    }
    uint8_t e[kTextPointerEntrySize];
    encode_text_pointer_entry(pe, e);
    tpt.insert(tpt.end(), e, e + kTextPointerEntrySize);
    uint8_t x[kTextIndexEntrySize];
    encode_text_index_entry(ie, x);
    tix.insert(tix.end(), x, x + kTextIndexEntrySize);
  }
  write_bytes(tb.file(kRowTpt), tpt);
  write_bytes(tb.file(kRowTix), tix);
  write_bytes(tb.file(kRowTky), tky);
  write_bytes(tb.file(kRowKey), key);
  // These two get just a header and their initial zeros; nothing from the texts is entered in
  // them.
  write_bytes(tb.file(kRowFtx), start(kRowFtx, kFtxInitial));
  write_bytes(tb.file(kRowFky), start(kRowFky, kFkyInitial));
}

}  // namespace vuk::tool
