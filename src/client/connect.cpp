// Placeholder until the connection attempt lands: an attempt fails honestly.
#include "client/client.h"

namespace vt::client {

asio::awaitable<Error> Client::RunOnce(ContextPtr ctx) {
  co_return Error::New("connect: connection attempts are not available in this build");
}

}  // namespace vt::client
