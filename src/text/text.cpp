/*
 * Steps over elements by their code byte, which is how the keyword element of a head is found, and
 * packs six date bytes into one number.
 */
#include "text/text.h"


namespace vuk {

ElementEnd next_element(const uint8_t* data, size_t pos, size_t end) {
  uint8_t c = data[pos];
  size_t p = pos + 1;
  // The low four bits give the payload size unless they are 0x0F: code 0x72 has two payload bytes,
  // so the next element is at pos + 3.
  if ((c & 0x0F) != 0x0F) {
    size_t n = p + (c & 0x0F);
    if (n > end) return {end, false};
    return {n, true};
  }
  if (c == kCodeKeywords) {
    while (p < end && data[p] != kCloser) ++p;
    return {p, p < end};
  }
  while (p < end) {
    if (data[p++] == 0x00) return {p, true};
  }
  return {end, false};
}

uint32_t pack_date_time(const uint8_t* b) {
  uint32_t date = (static_cast<uint32_t>(b[0] & 0x1F)) | (static_cast<uint32_t>(b[1] & 0x0F) << 5) |
                  (static_cast<uint32_t>(b[2] & 0x7F) << 9);
  // Seconds are halved to fit five bits, so 59 is stored as 29.
  uint32_t time = (static_cast<uint32_t>((b[5] >> 1) & 0x1F)) | (static_cast<uint32_t>(b[4] & 0x3F) << 5) |
                  (static_cast<uint32_t>(b[3] & 0x1F) << 11);
  return (date << 16) | time;
}

size_t find_keyword_element(const uint8_t* data, size_t end) {
  size_t p = 1;
  while (p < end) {
    uint8_t c = data[p];
    if (c == kCloser) return kNoPosition;
    if (c == kCodeKeywords) return p;
    ElementEnd e = next_element(data, p, end);
    if (!e.complete) return kNoPosition;
    p = e.next;
  }
  return kNoPosition;
}

}  // namespace vuk
