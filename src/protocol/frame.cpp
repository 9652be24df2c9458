/*
 * Frames control messages as a 4-byte big-endian length followed by a compact JSON object.
 * Encoding writes the members by hand in a fixed key order and leaves out empty optional fields;
 * decoding maps JSON keys onto struct fields through a field table handed to the json helpers. The
 * public WriteFrame and ReadFrame overloads only encode or pick the record type, then return the
 * awaitable of one shared coroutine that enforces the payload limit when writing and when reading.
 */
#include "protocol/frame.h"

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/json.h"

namespace vt::protocol {

namespace {

// The key is copied as is, without escaping; only the value goes through AppendString. first
// leaves out the leading comma.
void appendMember(std::string& out, std::string_view key, const std::string& value, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
  json::AppendString(out, value);
}

Error frameTooLarge(std::uint64_t n) {
  return Error::New("protocol: frame too large (" + std::to_string(n) + " bytes)");
}

// Takes the payload by value: the coroutine outlives the caller's temporaries.
asio::awaitable<Error> writeFrame(ByteStream& w, std::string payload) {
  // Checked before anything is built or written, so an oversized message leaves the stream
  // untouched.
  if (payload.size() > kMaxFramePayload) co_return frameTooLarge(payload.size());
  // Header and payload leave in one write so that frames never interleave.
  std::vector<std::uint8_t> buf(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  // Big-endian length, e.g. a 300-byte payload gives 00 00 01 2C.
  buf[0] = std::uint8_t(n >> 24);
  buf[1] = std::uint8_t(n >> 16);
  buf[2] = std::uint8_t(n >> 8);
  buf[3] = std::uint8_t(n);
  std::copy(payload.begin(), payload.end(), buf.begin() + 4);
  auto r = co_await w.Write(buf);
  // The write's byte count is dropped; only its error is passed on.
  co_return r.err;
}

template <class Record>
asio::awaitable<Error> readFrame(ByteStream& r, Record* rec) {
  std::uint8_t hdr[4];
  // A failure here, such as the end of the stream, is returned unchanged.
  if (auto e = co_await ReadFull(r, hdr)) co_return e;
  std::uint32_t n = (std::uint32_t(hdr[0]) << 24) | (std::uint32_t(hdr[1]) << 16) | (std::uint32_t(hdr[2]) << 8) |
                    std::uint32_t(hdr[3]);
  // Checked before reading so the stream stays right behind the length.
  if (n > kMaxFramePayload) co_return frameTooLarge(n);
  std::string payload(n, '\0');
  // An empty payload skips the read and goes straight to decoding an empty string.
  if (n > 0) {
    std::span<std::uint8_t> buf(reinterpret_cast<std::uint8_t*>(payload.data()), n);
    if (auto e = co_await ReadFull(r, buf)) co_return e;
  }
  co_return DecodeJSON(payload, rec);
}

}  // namespace

std::string EncodeJSON(const Message& m) {
  std::string out = "{";
  // type is always written, even when empty; e.g. Type "ping" and ID "7" give
  // {"type":"ping","id":"7"}.
  appendMember(out, "type", m.Type, true);
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"id", &m.ID},     {"proto", &m.Proto}, {"name", &m.Name},       {"url", &m.URL},
      {"code", &m.Code}, {"message", &m.Msg}, {"reason", &m.Reason},
  };
  for (const auto& [key, value] : optional) {
    if (!value->empty()) appendMember(out, key, *value);
  }
  out.push_back('}');
  return out;
}

std::string EncodeJSON(const StreamHeader& h) {
  std::string out = "{";
  appendMember(out, "tunnel", h.Tunnel, true);
  appendMember(out, "proto", h.Proto);
  out.push_back('}');
  return out;
}

Error DecodeJSON(std::string_view payload, Message* m) {
  // Uses the same keys as encoding, including "message" for Msg.
  const json::Field fields[] = {
      {"type", &m->Type}, {"id", &m->ID},     {"proto", &m->Proto},     {"name", &m->Name},
      {"url", &m->URL},   {"code", &m->Code}, {"message", &m->Msg},     {"reason", &m->Reason},
  };
  return json::DecodeObject(payload, fields);
}

Error DecodeJSON(std::string_view payload, StreamHeader* h) {
  const json::Field fields[] = {{"tunnel", &h->Tunnel}, {"proto", &h->Proto}};
  return json::DecodeObject(payload, fields);
}

// No coroutine of its own: the encoded string is passed by value into writeFrame's frame, so the
// temporary need not outlive this call.
asio::awaitable<Error> WriteFrame(ByteStream& w, const Message& m) { return writeFrame(w, EncodeJSON(m)); }

asio::awaitable<Error> WriteFrame(ByteStream& w, const StreamHeader& h) { return writeFrame(w, EncodeJSON(h)); }

// The record is written through the pointer when the frame has been read, so it must stay valid
// until the returned awaitable completes.
asio::awaitable<Error> ReadFrame(ByteStream& r, Message* m) { return readFrame(r, m); }

asio::awaitable<Error> ReadFrame(ByteStream& r, StreamHeader* h) { return readFrame(r, h); }

}  // namespace vt::protocol
