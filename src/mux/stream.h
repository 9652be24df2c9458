// One multiplexed stream. A ByteStream with half-close (Close ends only the
// sending direction) and deadlines. The handle stays usable after the
// stream is forgotten or its session ends and answers from its final state.
#pragma once

#include <cstdint>
#include <memory>

#include "net/byte_stream.h"
#include "net/time.h"

namespace vt::mux {

class StreamImpl;

class Stream : public ByteStream {
 public:
  explicit Stream(std::shared_ptr<StreamImpl> impl);
  ~Stream() override;

  std::uint32_t ID() const;
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override;
  // Sends FIN (once); always succeeds.
  asio::awaitable<void> Close() override;
  // TimePoint{} removes the deadline; a past time wakes a waiting call.
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  void SetDeadline(TimePoint t);

 private:
  std::shared_ptr<StreamImpl> impl_;
};

}  // namespace vt::mux
