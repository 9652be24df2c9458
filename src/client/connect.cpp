// One connection attempt: connect, register, then serve the connection
// until the control stream reports its end or the caller's context ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/client.h"
#include "client/text.h"
#include "client/url.h"
#include "client/websocket.h"
#include "protocol/frame.h"
#include "protocol/mux.h"

namespace vt::client {

namespace {

// Room for one error; the control watcher puts at most one there, so it
// never waits on it.
struct ErrorQueue {
  explicit ErrorQueue(asio::any_io_executor ex) : ready(std::move(ex)) {}
  // Only the first error is kept and later ones are dropped, so RunOnce reports the first reason
  // the control stream ended; setting ready wakes RunOnce's wait loop.
  void Put(Error e) {
    if (err) return;
    err = std::move(e);
    ready.Set();
  }
  Error err;
  Notify ready;
};

// Unknown reasons are shown verbatim, e.g. "timeout" gives "the server closed this tunnel
// (timeout)".
std::string closedMessage(const std::string& reason) {
  if (reason == "admin") return "an admin disconnected this tunnel";
  if (reason == "replaced") return "this subdomain was opened from another session";
  if (reason == "reserved") return "an admin reserved this subdomain for another user";
  return "the server closed this tunnel (" + reason + ")";
}

// Ends the session once the attempt context ends, either through RunOnce's final Cancel or through
// the caller's context; closing it unblocks Accept and control-stream reads.
asio::awaitable<void> watchContext(ContextPtr actx, std::shared_ptr<mux::Session> session) {
  co_await actx->Wait();
  co_await session->Close();
}

// Frame types other than "closed" and "revoked" are skipped. Each way out of the loop puts exactly
// one error; a "closed" frame with reason "admin" gives the fatal code "closed_admin".
asio::awaitable<void> watchControl(std::shared_ptr<mux::Stream> control, std::shared_ptr<ErrorQueue> queue) {
  for (;;) {
    protocol::Message m;
    if (auto err = co_await protocol::ReadFrame(*control, &m)) {
      queue->Put(Error::Wrap("connection lost", err));
      co_return;
    }
    if (m.Type == "closed") {
      queue->Put(NewFatalError("closed_" + m.Reason, closedMessage(m.Reason)));
      co_return;
    }
    if (m.Type == "revoked") {
      queue->Put(NewFatalError("revoked", "your token was revoked by an admin"));
      co_return;
    }
  }
}

// Hands each stream the server opens to serve. It stops at the first failed Accept, which happens
// once the session is closed.
asio::awaitable<void> acceptLoop(std::shared_ptr<mux::Session> session,
                                 std::function<void(std::shared_ptr<mux::Stream>)> serve) {
  for (;;) {
    auto r = co_await session->Accept();
    if (!r.ok()) co_return;
    serve(std::move(r.value));
  }
}

}  // namespace

// Returns why the attempt ended: a fatal error (bad URL, HTTP 401, a refused registration), a
// wrapped connection error, or the caller context's error when that context ended first.
asio::awaitable<Error> Client::RunOnce(ContextPtr ctx) {
  auto ex = ctx->Executor();

  auto url = connectURL(cfg_.ServerURL);
  if (!url.ok()) co_return NewFatalError("bad_server_url", url.err.Message());

  DialOptions opts;
  opts.url = url.value;
  opts.token = cfg_.Token;
  opts.version = cfg_.Version;
  opts.timeout = settings_.handshake_timeout;
  opts.tls = settings_.tls;
  auto dial = co_await DialWebSocket(ctx, std::move(opts));
  if (dial.err) {
    if (dial.status == 401) {
      co_return NewFatalError("invalid_token",
                              "your token is invalid or has been revoked (run: vorn-tunnel login <token>)");
    }
    co_return Error::Wrap("connect", dial.err);
  }

  // actx is a child of ctx, so cancelling it ends this connection's work without ending the
  // caller's context.
  auto actx = Context::WithCancel(ctx);
  dial.conn->Bind(actx);
  auto created = mux::Session::New(dial.conn, settings_.mux ? settings_.mux() : protocol::MuxConfig(),
                                   mux::Role::kClient, ex);
  // No context watcher runs yet, so the connection and actx are ended here directly.
  if (!created.ok()) {
    co_await dial.conn->Close();
    actx->Cancel();
    co_return created.err;
  }
  auto session = created.value;
  asio::co_spawn(ex, watchContext(actx, session), asio::detached);

  Error result;
  // The do/while(false) lets each failure break out to the one shared cleanup below.
  do {
    auto opened = co_await session->Open();
    if (!opened.ok()) {
      result = opened.err;
      break;
    }
    auto control = opened.value;
    protocol::Message reg;
    reg.Type = "register";
    reg.ID = "r1";
    reg.Proto = "http";
    reg.Name = cfg_.Name;
    if (auto err = co_await protocol::WriteFrame(*control, reg)) {
      result = err;
      break;
    }
    protocol::Message reply;
    if (auto err = co_await protocol::ReadFrame(*control, &reply)) {
      result = Error::Wrap("register", err);
      break;
    }
    if (reply.Type == "error") {
      // These three codes are always fatal; any other error code is fatal only before the first
      // successful registration, and after that it comes back as a plain error.
      bool always_final =
          reply.Code == "name_reserved" || reply.Code == "name_invalid" || reply.Code == "proto_unsupported";
      if (always_final || !registered_) {
        result = NewFatalError(reply.Code, reply.Msg);
      } else {
        result = Error::New("register: " + reply.Code + ": " + reply.Msg);
      }
      break;
    }
    if (reply.Type != "registered") {
      result = Error::New("register: unexpected message " + Quote(reply.Type));
      break;
    }
    registered_ = true;
    // Keeps the name the server assigned, so the next attempt asks for the same subdomain.
    cfg_.Name = reply.Name;
    Event ev;
    ev.Kind = "registered";
    ev.Name = reply.Name;
    ev.URL = reply.URL;
    emit(ev);

    auto queue = std::make_shared<ErrorQueue>(ex);
    asio::co_spawn(ex, watchControl(control, queue), asio::detached);
    asio::co_spawn(ex,
                   acceptLoop(session,
                              [this, ex](std::shared_ptr<mux::Stream> s) {
                                asio::co_spawn(ex, handleStream(std::move(s)), asio::detached);
                              }),
                   asio::detached);

    // The hook wakes the wait when ctx ends; the loop rechecks both conditions because either can
    // cause the wake-up.
    auto hook = ctx->OnDone([queue] { queue->ready.Set(); });
    while (!queue->err && !ctx->Done()) co_await queue->ready.Wait();
    ctx->RemoveOnDone(hook);
    // When the caller's context has ended, its error takes precedence over any queued one.
    result = ctx->Done() ? ctx->Err() : queue->err;
  } while (false);

  // Close the session first (it closes the WebSocket and every stream), then
  // end the attempt context, which only wakes the context watcher.
  co_await session->Close();
  actx->Cancel();
  co_return result;
}

}  // namespace vt::client
