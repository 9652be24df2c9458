/*
 * Converts a Header to and from its 12 wire bytes: version at byte 0, type at byte 1, then
 * big-endian flags at 2, stream id at 4 and length at 8.
 */
#include "mux/frame.h"

namespace vt::mux {

namespace {
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// p[0] is promoted to int before the shift, so its high byte survives until the cast back.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
}  // namespace

void EncodeHeader(const Header& h, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = h.type;
  put16(&out[2], h.flags);
  put32(&out[4], h.stream_id);
  put32(&out[8], h.length);
}

// The array converts to the fixed-size span that the first overload takes.
HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  EncodeHeader(h, b);
  return b;
}

// Does no checks: an unknown version or a type above 3 is passed through for the caller to reject.
Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  return Header{in[0], in[1], get16(&in[2]), get32(&in[4]), get32(&in[8])};
}

}  // namespace vt::mux
