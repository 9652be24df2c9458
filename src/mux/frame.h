// Frame header codec: 12 bytes, big-endian fields. Pure, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vt::mux {

// MakeHeader always stamps this value, and it is the default version of a Header.
inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// 262144 bytes (256 KiB) is the starting send window and receive window of every stream.
inline constexpr std::uint32_t kInitialWindow = 262144;
inline constexpr std::size_t kSendQueueSize = 64;
inline constexpr std::size_t kReadBufferSize = 4096;
// 4294967294 is 2^32 - 2, one below the largest 32-bit value.
inline constexpr std::uint32_t kMaxStreamId = 4294967294u;  // ids from here on are never opened

// Each enumerator's value is the raw type byte carried in Header::type.
enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// These are single bits, so they can be combined in a header's 16-bit flags field.
inline constexpr std::uint16_t kFlagSyn = 0x0001;
inline constexpr std::uint16_t kFlagAck = 0x0002;
inline constexpr std::uint16_t kFlagFin = 0x0004;
inline constexpr std::uint16_t kFlagRst = 0x0008;

// The code of a go-away frame. Codes 1 and 2 are reported locally as ErrRemoteProtocolError and
// ErrRemoteInternalError.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

struct Header {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;  // raw: a peer may send values above 3
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  // Defaulted equality compares all five fields, so a decoded header can be checked against the
  // one that was encoded.
  bool operator==(const Header&) const = default;
};

inline Header MakeHeader(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return Header{kProtocolVersion, static_cast<std::uint8_t>(t), flags, id, length};
}

void EncodeHeader(const Header& h, std::span<std::uint8_t, kHeaderSize> out);
HeaderBytes EncodeHeader(const Header& h);
Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

}  // namespace vt::mux
