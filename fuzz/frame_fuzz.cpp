// Feeds arbitrary bytes through a pipe to ReadFrame, once as control
// messages and once as stream headers, and checks every outcome against the
// framing rules: what is read, what error comes back, what stays behind.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/pipe.h"
#include "protocol/frame.h"

namespace {

namespace asio = boost::asio;
using vt::Error;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const vt::protocol::Message& x, const vt::protocol::Message& y) {
  return x.Type == y.Type && x.ID == y.ID && x.Proto == y.Proto && x.Name == y.Name && x.URL == y.URL &&
         x.Code == y.Code && x.Msg == y.Msg && x.Reason == y.Reason;
}
bool same(const vt::protocol::StreamHeader& x, const vt::protocol::StreamHeader& y) {
  return x.Tunnel == y.Tunnel && x.Proto == y.Proto;
}

// Returns every byte left in the pipe, including any bytes that come back with the final error.
asio::awaitable<std::string> drain(vt::ByteStream& s) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await s.ReadSome(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) co_return out;
  }
}

// Works out on its own what each ReadFrame call must return. It walks the input with off over
// frames made of a 4-byte length and a payload.
template <class Record>
asio::awaitable<void> readAll(asio::any_io_executor ex, std::string_view in, bool one_byte) {
  auto [w, r] = vt::MakePipe(ex, vt::PipeOptions{.one_byte_reads = one_byte});
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  co_await w->Write(bytes);
  // Closing first makes the end of the input a clean end of stream for the reader, not a wait.
  co_await w->Close();

  std::size_t off = 0;
  for (;;) {
    Record rec;
    Error err = co_await vt::protocol::ReadFrame(*r, &rec);
    std::size_t left = in.size() - off;
    if (left == 0) {
      check(err == vt::Eof());
      co_return;
    }
    if (left < 4) {
      check(err == vt::UnexpectedEof());
      co_return;
    }
    auto u = [&](std::size_t i) { return std::uint32_t(std::uint8_t(in[off + i])); };
    // The length is big-endian: the bytes 00 00 01 02 give 258.
    std::uint32_t n = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
    if (n > vt::protocol::kMaxFramePayload) {
      check(err.Message() == "protocol: frame too large (" + std::to_string(n) + " bytes)");
      // Only the 4 length bytes were consumed, so everything after them must still be in the pipe.
      std::string rest = co_await drain(*r);
      check(rest == in.substr(off + 4));
      co_return;
    }
    if (left - 4 < n) {
      // A header with no payload bytes after it counts as a clean end of stream.
      check(err == (left == 4 ? vt::Eof() : vt::UnexpectedEof()));
      co_return;
    }
    Record direct;
    // ReadFrame must match a direct decode of the payload in both its error message and its
    // record, even when the decode fails.
    Error want = vt::protocol::DecodeJSON(in.substr(off + 4, n), &direct);
    check(err.Message() == want.Message());
    check(same(rec, direct));
    if (!err) {
      // What was read writes and reads back the same.
      Record again;
      check(!vt::protocol::DecodeJSON(vt::protocol::EncodeJSON(rec), &again));
      check(same(rec, again));
    }
    off += 4 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 18)) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Byte-at-a-time reads split every frame at each possible point, so they are used only on short
  // inputs, and only when the first byte is odd.
  bool one_byte = size > 0 && (data[0] & 1) && size < 512;
  asio::io_context io;
  int finished = 0;
  auto done = [&](std::exception_ptr e) {
    check(!e);
    ++finished;
  };
  asio::co_spawn(io, readAll<vt::protocol::Message>(io.get_executor(), in, one_byte), done);
  asio::co_spawn(io, readAll<vt::protocol::StreamHeader>(io.get_executor(), in, one_byte), done);
  io.run();
  // A count below 2 means a coroutine never finished.
  check(finished == 2);
  return 0;
}
