// The session against a scripted raw peer: exact bytes on the wire.
#include <gtest/gtest.h>

#include "harness.h"

namespace vt::mux::test {
namespace {

using FT = FrameType;

TEST(MuxSession, ConfigIsChecked) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    bool ok;
  } cases[] = {
      {"quiet", [](Config&) {}, true},
      {"backlog 0", [](Config& c) { c.accept_backlog = 0; }, false},
      {"interval 0", [](Config& c) { c.keep_alive_interval = 0s; }, false},
      {"window too small", [](Config& c) { c.max_stream_window = 262143; }, false},
      {"window larger", [](Config& c) { c.max_stream_window = 4 << 20; }, true},
      {"no log sink", [](Config& c) { c.log_output = nullptr; }, false},
  };
  std::vector<std::shared_ptr<Session>> made;
  for (const auto& c : cases) {
    Config cfg = QuietConfig();
    c.edit(cfg);
    EXPECT_EQ(!VerifyConfig(cfg), c.ok) << c.name;
    auto r = Session::New(a, cfg, Role::kClient, io.get_executor());
    EXPECT_EQ(!r.err, c.ok) << c.name;
    EXPECT_EQ(r.value != nullptr, c.ok) << c.name;
    if (r.value) made.push_back(r.value);
  }
  for (auto& s : made) asio::co_spawn(io, s->Close(), asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(io.stopped());
}

TEST(MuxSession, OpenSendsSynAndReturnsBeforeAnyReply) {
  Harness h;
  auto calls = h.conn->WriteCalls();
  auto s = h.Open();
  EXPECT_EQ(s->ID(), 1u);
  EXPECT_EQ(h.conn->WriteCalls(), calls + 1);
  EXPECT_EQ(h.PeerRead(12), (Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  auto s2 = h.Open();
  EXPECT_EQ(s2->ID(), 3u);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagSyn, 3, 0));
}

TEST(MuxSession, ServerRoleOpensEvenIds) {
  Harness h(Role::kServer);
  EXPECT_EQ(h.Open()->ID(), 2u);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagSyn, 2, 0));
  EXPECT_EQ(h.Open()->ID(), 4u);
}

TEST(MuxSession, AcceptSendsAck) {
  Harness h;
  auto acc = h.Start(h.sess->Accept());
  EXPECT_FALSE(acc->Done());
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagSyn, 2, 0));
  ASSERT_TRUE(h.RunUntil([&] { return acc->Done(); }));
  ASSERT_FALSE(acc->Get().err);
  EXPECT_EQ(acc->Get().value->ID(), 2u);
  EXPECT_EQ(h.PeerRead(12), (Bytes{0, 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}));
}

TEST(MuxSession, LargerWindowIsGrantedAtOpenAndAccept) {
  Config cfg = QuietConfig();
  cfg.max_stream_window = 4 << 20;
  Harness h(Role::kServer, cfg);
  const std::uint32_t extra = (4u << 20) - 262144;
  h.Open();
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagSyn, 2, extra));
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagSyn, 1, 0));
  auto acc = h.Run(h.sess->Accept());
  ASSERT_FALSE(acc.err);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagAck, 1, extra));
  // The peer may now send the whole 4 MiB without a further update.
  Bytes data = Pattern(4 << 20);
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 1, 4 << 20), data));
  Bytes got(4 << 20);
  EXPECT_FALSE(h.Run(ReadFull(*acc.value, got)));
  EXPECT_EQ(got, data);
  EXPECT_FALSE(h.sess->IsClosed());
}

TEST(MuxSession, AnswersPing) {
  Harness h;
  h.PeerWrite(Hdr(FT::kPing, kFlagSyn, 0, 7));
  EXPECT_EQ(h.PeerRead(12), (Bytes{0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
  // The stream id of a ping is not looked at, and a reply nobody waits for
  // is ignored.
  h.PeerWrite(Cat(Hdr(FT::kPing, kFlagAck, 0, 99), Hdr(FT::kPing, kFlagSyn, 5, 0x01020304)));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kPing, kFlagAck, 0, 0x01020304));
  EXPECT_FALSE(h.sess->IsClosed());
}

TEST(MuxSession, SkipsFramesForUnknownStreams) {
  Harness h;
  Bytes in = Cat(Hdr(FT::kData, 0, 99, 100), Pattern(100));
  in = Cat(in, Hdr(FT::kWindowUpdate, 0, 77, 5000));
  in = Cat(in, Hdr(FT::kData, 0, 55, 0));
  in = Cat(in, Hdr(FT::kPing, kFlagSyn, 0, 1));
  h.PeerWrite(in);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kPing, kFlagAck, 0, 1));
  EXPECT_FALSE(h.sess->IsClosed());
}

TEST(MuxSession, EndsOnBadHeadersWithoutSending) {
  struct Case {
    Bytes frame;
    const Error& want;
  } cases[] = {
      {{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, ErrInvalidVersion()},
      {Hdr(FrameType(4), 0, 0, 0), ErrInvalidMsgType()},
      {Hdr(FT::kGoAway, 0, 0, 3), ErrUnexpectedGoAway()},
      {Hdr(FT::kGoAway, 0, 0, 1), ErrRemoteProtocolError()},
      {Hdr(FT::kGoAway, 0, 0, 2), ErrRemoteInternalError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.Message());
    Harness h;
    auto acc = h.Start(h.sess->Accept());
    h.PeerWrite(c.frame);
    ASSERT_TRUE(h.RunUntil([&] { return acc->Done(); }));
    EXPECT_EQ(acc->Get().err, c.want) << acc->Get().err.Message();
    EXPECT_EQ(h.sess->ShutdownError(), c.want);
    EXPECT_EQ(h.conn->WriteCalls(), 0u);
    EXPECT_EQ(h.Run(h.sess->Open()).err, ErrSessionShutdown());
  }
}

TEST(MuxSession, HeaderReadFailureEndsTheSession) {
  Harness h;
  h.PeerWrite(Bytes{0, 1, 0});
  h.Run(h.peer->Close());
  ASSERT_TRUE(h.RunUntil([&] { return h.sess->IsClosed(); }));
  EXPECT_EQ(h.sess->ShutdownError(), UnexpectedEof());
}

TEST(MuxSession, NormalGoAwayStopsOpenOnly) {
  Harness h;
  auto s = h.Open();
  h.PeerRead(12);
  h.PeerWrite(Hdr(FT::kGoAway, 0, 0, 0));
  h.Poll();
  EXPECT_EQ(h.Run(h.sess->Open()).err, ErrRemoteGoAway());
  EXPECT_FALSE(h.sess->IsClosed());
  // Existing streams work, and the peer's new streams are still accepted.
  EXPECT_FALSE(h.Run(s->Write(Pattern(3))).err);
  EXPECT_EQ(h.PeerRead(15), Cat(Hdr(FT::kData, 0, 1, 3), Pattern(3)));
  auto in = h.AcceptFromPeer(2);
  EXPECT_EQ(in->ID(), 2u);
}

TEST(MuxSession, WindowUpdateExactlyAtHalfWindow) {
  Harness h;
  auto s = h.AcceptFromPeer(2);
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 2, 200000), Pattern(200000)));
  Bytes buf(131071);
  auto calls = h.conn->WriteCalls();
  auto r = h.Run(s->ReadSome(buf));
  EXPECT_EQ(r.n, 131071u);
  EXPECT_TRUE(h.Quiet(calls));
  Bytes one(1);
  EXPECT_EQ(h.Run(s->ReadSome(one)).n, 1u);
  EXPECT_EQ(h.conn->WriteCalls(), calls + 1);
  EXPECT_EQ(h.PeerRead(12), (Bytes{0, 1, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0}));
  // The rest of the 200000 bytes: below the threshold again, no update.
  Bytes rest(200000 - 131072);
  EXPECT_FALSE(h.Run(ReadFull(*s, rest)));
  EXPECT_TRUE(h.Quiet(calls + 1));
  EXPECT_EQ(Cat(Cat(buf, one), rest), Pattern(200000));
}

TEST(MuxSession, WriteIsSplitByTheSendWindow) {
  Harness h;
  auto s = h.Open();
  h.PeerRead(12);
  const std::size_t n = 1000;
  Bytes data = Pattern(262144 + n);
  auto w = h.Start(s->Write(data));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 1, 262144));
  EXPECT_EQ(h.PeerRead(262144), Bytes(data.begin(), data.begin() + 262144));
  h.Poll();
  EXPECT_FALSE(w->Done());  // waiting for window
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagAck, 1, 131072));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 1, n));
  EXPECT_EQ(h.PeerRead(n), Bytes(data.begin() + 262144, data.end()));
  ASSERT_TRUE(h.RunUntil([&] { return w->Done(); }));
  EXPECT_EQ(w->Get().n, data.size());
  EXPECT_FALSE(w->Get().err);
}

TEST(MuxSession, DataAndWindowUpdateWriteCalls) {
  Harness h;
  auto s = h.Open();
  h.PeerRead(12);
  auto calls = h.conn->WriteCalls();
  EXPECT_EQ(h.Run(s->Write(Pattern(10))).n, 10u);
  EXPECT_EQ(h.conn->WriteCalls(), calls + 2);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 1, 10));
  EXPECT_EQ(h.PeerRead(10), Pattern(10));
  // An empty write sends nothing.
  auto r = h.Run(s->Write(Bytes{}));
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(h.Quiet(calls + 2));
  // A FIN (a window update frame) is one call.
  h.Run(s->Close());
  EXPECT_EQ(h.conn->WriteCalls(), calls + 3);
  EXPECT_EQ(h.PeerRead(12), (Bytes{0, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(MuxSession, ProtocolErrorsSendGoAwayAndEndTheSession) {
  struct Case {
    const char* name;
    Bytes frames;  // after stream 2 has been accepted
    const Error& want;
  } cases[] = {
      {"window exceeded", Hdr(FT::kData, 0, 2, 262145), ErrRecvWindowExceeded()},
      {"second fin", Cat(Hdr(FT::kWindowUpdate, kFlagFin, 2, 0), Hdr(FT::kData, kFlagFin, 2, 0)),
       ErrUnexpectedFlag()},
      {"duplicate syn", Hdr(FT::kWindowUpdate, kFlagSyn, 2, 0), ErrDuplicateStream()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto s = h.AcceptFromPeer(2);
    auto acc = h.Start(h.sess->Accept());
    h.PeerWrite(c.frames);
    ASSERT_TRUE(h.RunUntil([&] { return acc->Done(); }));
    EXPECT_EQ(acc->Get().err, c.want) << acc->Get().err.Message();
    EXPECT_EQ(h.PeerRead(12), (Bytes{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    Bytes more(1);
    EXPECT_EQ(h.Run(h.peer->ReadSome(more)).err, Eof());
  }
}

TEST(MuxSession, PeerFinWithBufferedBytes) {
  Harness h;
  auto s = h.AcceptFromPeer(2);
  h.PeerWrite(Cat(Hdr(FT::kData, kFlagFin, 2, 10), Pattern(10)));
  Bytes buf(64);
  auto r = h.Run(s->ReadSome(buf));
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, Eof());
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, Eof());
  // Writing still works after the peer's half-close.
  EXPECT_EQ(h.Run(s->Write(Pattern(4))).n, 4u);
  EXPECT_EQ(h.PeerRead(16), Cat(Hdr(FT::kData, 0, 2, 4), Pattern(4)));
  // Close sends FIN and forgets the stream at once; a second Close is silent.
  h.Run(s->Close());
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagFin, 2, 0));
  EXPECT_EQ(h.sess->NumStreams(), 0u);
  auto calls = h.conn->WriteCalls();
  h.Run(s->Close());
  EXPECT_TRUE(h.Quiet(calls));
  EXPECT_EQ(h.Run(s->Write(Pattern(1))).err, ErrStreamClosed());
}

TEST(MuxSession, FinRidingOnAPayloadStillInTransit) {
  // The payload arrives in pieces; the reader must see all of it before the
  // end of stream that the same frame announced.
  Harness h;
  auto s = h.AcceptFromPeer(2);
  Bytes data = Pattern(6000);
  h.conn->SetStalled(true);
  h.PeerWrite(Cat(Hdr(FT::kData, kFlagFin, 2, 6000), Bytes(data.begin(), data.begin() + 100)));
  h.conn->SetStalled(false);
  Bytes got;
  Bytes buf(8192);
  auto r = h.Run(s->ReadSome(buf));
  ASSERT_FALSE(r.err);
  got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  auto rd = h.Start(s->ReadSome(buf));
  h.PeerWrite(Bytes(data.begin() + 100, data.end()));
  ASSERT_TRUE(h.RunUntil([&] { return rd->Done(); }));
  ASSERT_FALSE(rd->Get().err) << rd->Get().err.Message();
  got.insert(got.end(), buf.begin(), buf.begin() + rd->Get().n);
  while (got.size() < data.size()) {
    auto r2 = h.Run(s->ReadSome(buf));
    ASSERT_FALSE(r2.err) << r2.err.Message() << " after " << got.size();
    got.insert(got.end(), buf.begin(), buf.begin() + r2.n);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, Eof());
}

TEST(MuxSession, ResetDropsBufferedBytes) {
  Harness h;
  auto s = h.AcceptFromPeer(2);
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 2, 10), Pattern(10)));
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagRst, 2, 0));
  h.Poll();
  Bytes buf(64);
  auto r = h.Run(s->ReadSome(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrConnectionReset());
  EXPECT_EQ(h.Run(s->Write(Pattern(1))).err, ErrConnectionReset());
  EXPECT_EQ(h.sess->NumStreams(), 0u);
  // Later frames for the id are frames for an unknown stream.
  h.PeerWrite(Cat(Cat(Hdr(FT::kData, 0, 2, 5), Pattern(5)), Hdr(FT::kPing, kFlagSyn, 0, 3)));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kPing, kFlagAck, 0, 3));
}

TEST(MuxSession, WaitingReadSurvivesLocalCloseAndEndsOnPeerFin) {
  Harness h;
  auto s = h.AcceptFromPeer(2);
  Bytes buf(16);
  auto rd = h.Start(s->ReadSome(buf));
  h.Run(s->Close());
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagFin, 2, 0));
  h.Poll();
  EXPECT_FALSE(rd->Done());
  EXPECT_EQ(h.Run(s->Write(Pattern(1))).err, ErrStreamClosed());
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 2, 3), Pattern(3)));
  ASSERT_TRUE(h.RunUntil([&] { return rd->Done(); }));
  EXPECT_EQ(rd->Get().n, 3u);
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagFin, 2, 0));
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, Eof());
  EXPECT_EQ(h.sess->NumStreams(), 0u);
}

TEST(MuxSession, CloseTimerResetsTheStream) {
  Config cfg = QuietConfig();
  cfg.stream_close_timeout = 30ms;
  Harness h(Role::kClient, cfg);
  auto s = h.AcceptFromPeer(2);
  Bytes buf(16);
  auto rd = h.Start(s->ReadSome(buf));
  h.Run(s->Close());
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagFin, 2, 0));
  EXPECT_EQ(h.PeerRead(12), (Bytes{0, 1, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0}));
  ASSERT_TRUE(h.RunUntil([&] { return rd->Done(); }));
  EXPECT_EQ(rd->Get().err, Eof());
  EXPECT_EQ(h.sess->NumStreams(), 0u);
  EXPECT_FALSE(h.sess->IsClosed());
}

TEST(MuxSession, PeerFinStopsTheCloseTimer) {
  Config cfg = QuietConfig();
  cfg.stream_close_timeout = 30ms;
  Harness h(Role::kClient, cfg);
  auto s = h.AcceptFromPeer(2);
  h.Run(s->Close());
  h.PeerRead(12);
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagFin, 2, 0));
  h.Poll();
  EXPECT_EQ(h.sess->NumStreams(), 0u);
  auto calls = h.conn->WriteCalls();
  h.RunFor(80ms);
  EXPECT_EQ(h.conn->WriteCalls(), calls);
}

TEST(MuxSession, CloseTimerResetsAfterAWriteStuckOnTheConnection) {
  Config cfg = QuietConfig();
  cfg.stream_close_timeout = 30ms;
  Harness h(Role::kClient, cfg, PipeOptions{.capacity = 64});
  auto s = h.Open();
  h.PeerRead(12);
  // The peer stops reading: the Data frame sits half-written.
  Bytes data = Pattern(4000);
  auto w = h.Start(s->Write(data));
  auto c = h.Start(s->Close());
  h.RunFor(60ms);
  EXPECT_FALSE(w->Done());
  EXPECT_EQ(h.sess->NumStreams(), 0u);  // forced closed and forgotten already
  // The RST comes only after the write's frame and the FIN.
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 1, 4000));
  EXPECT_EQ(h.PeerRead(4000), data);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagFin, 1, 0));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagRst, 1, 0));
  ASSERT_TRUE(h.RunUntil([&] { return w->Done() && c->Done(); }));
  EXPECT_EQ(w->Get().n, 4000u);
  EXPECT_FALSE(w->Get().err);
}

TEST(MuxSession, OpenTimeoutClosesTheSession) {
  Config cfg = QuietConfig();
  cfg.stream_open_timeout = 30ms;
  Harness h(Role::kClient, cfg);
  auto s = h.Open();
  h.PeerRead(12);
  ASSERT_TRUE(h.RunUntil([&] { return h.sess->IsClosed(); }, 2000ms));
  EXPECT_EQ(h.sess->ShutdownError(), ErrSessionShutdown());
  Bytes buf(4);
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, Eof());
}

TEST(MuxSession, AckedOpenDoesNotTimeOut) {
  Config cfg = QuietConfig();
  cfg.stream_open_timeout = 30ms;
  Harness h(Role::kClient, cfg);
  auto s = h.Open();
  h.PeerRead(12);
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagAck, 1, 0));
  h.RunFor(80ms);
  EXPECT_FALSE(h.sess->IsClosed());
}

TEST(MuxSession, FullBacklogRefusesWithRst) {
  Harness h;
  Bytes syns;
  for (std::uint32_t i = 0; i < 256; ++i) syns = Cat(syns, Hdr(FT::kWindowUpdate, kFlagSyn, 2 + 2 * i, 0));
  h.PeerWrite(syns);
  auto calls = h.conn->WriteCalls();
  EXPECT_TRUE(h.Quiet(calls));
  // The refused stream's payload is skipped.
  h.PeerWrite(Cat(Hdr(FT::kData, kFlagSyn, 1000, 4), Pattern(4)));
  EXPECT_EQ(h.PeerRead(12), (Bytes{0, 1, 0, 8, 0, 0, 0x03, 0xe8, 0, 0, 0, 0}));
  EXPECT_FALSE(h.sess->IsClosed());
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto r = h.Run(h.sess->Accept());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value->ID(), 2 + 2 * i);
    EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagAck, 2 + 2 * i, 0));
  }
}

TEST(MuxSession, OpenWaitsForAFreeSlot) {
  Config cfg = QuietConfig();
  cfg.accept_backlog = 2;
  Harness h(Role::kClient, cfg);
  h.Open();
  h.Open();
  h.PeerRead(24);
  auto third = h.Start(h.sess->Open());
  h.Poll();
  EXPECT_FALSE(third->Done());
  h.PeerWrite(Hdr(FT::kWindowUpdate, kFlagAck, 3, 0));
  ASSERT_TRUE(h.RunUntil([&] { return third->Done(); }));
  EXPECT_EQ(third->Get().value->ID(), 5u);
  // A waiting Open ends at shutdown.
  auto fourth = h.Start(h.sess->Open());
  h.Run(h.sess->Close());
  ASSERT_TRUE(h.RunUntil([&] { return fourth->Done(); }));
  EXPECT_EQ(fourth->Get().err, ErrSessionShutdown());
}

TEST(MuxSession, KeepAlivePingsAndTimesOut) {
  Config cfg = QuietConfig();
  cfg.enable_keep_alive = true;
  cfg.keep_alive_interval = 20ms;
  cfg.connection_write_timeout = 60ms;
  Harness h(Role::kClient, cfg);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kPing, kFlagSyn, 0, 0));
  h.PeerWrite(Hdr(FT::kPing, kFlagAck, 0, 0));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kPing, kFlagSyn, 0, 1));
  // No reply: the session ends.
  auto acc = h.Start(h.sess->Accept());
  ASSERT_TRUE(h.RunUntil([&] { return acc->Done(); }));
  EXPECT_EQ(acc->Get().err, ErrKeepAliveTimeout());
  // A reply that comes too late changes nothing.
  h.Run(h.peer->Write(Hdr(FT::kPing, kFlagAck, 0, 1)));
  EXPECT_EQ(h.sess->ShutdownError(), ErrKeepAliveTimeout());
}

TEST(MuxSession, Deadlines) {
  Harness h;
  auto s = h.AcceptFromPeer(2);
  Bytes buf(16);
  auto rd = h.Start(s->ReadSome(buf));
  h.Poll();
  EXPECT_FALSE(rd->Done());
  s->SetReadDeadline(Clock::now() - 1s);
  h.Poll();
  ASSERT_TRUE(rd->Done());
  EXPECT_EQ(rd->Get().err, ErrTimeout());
  EXPECT_TRUE(rd->Get().err.Timeout());
  EXPECT_EQ(rd->Get().err.Message(), "i/o deadline reached");
  // Buffered bytes are returned even after the deadline.
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 2, 5), Pattern(5)));
  h.Poll();
  EXPECT_EQ(h.Run(s->ReadSome(buf)).n, 5u);
  // A future deadline fires while waiting; the zero time removes it.
  s->SetReadDeadline(Clock::now() + 20ms);
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, ErrTimeout());
  s->SetReadDeadline(TimePoint{});
  auto rd2 = h.Start(s->ReadSome(buf));
  h.RunFor(40ms);
  EXPECT_FALSE(rd2->Done());
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 2, 1), Pattern(1)));
  ASSERT_TRUE(h.RunUntil([&] { return rd2->Done(); }));
  EXPECT_EQ(rd2->Get().n, 1u);

  // Write deadline: only bounds the wait for window.
  EXPECT_EQ(h.Run(s->Write(Pattern(262144))).n, 262144u);
  h.PeerRead(12 + 262144);
  s->SetWriteDeadline(Clock::now() + 20ms);
  auto w = h.Run(s->Write(Pattern(8)));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, ErrTimeout());
  // SetDeadline in the past wakes a waiting writer at once.
  s->SetDeadline(TimePoint{});
  Bytes eight = Pattern(8);
  auto w2 = h.Start(s->Write(eight));
  h.Poll();
  EXPECT_FALSE(w2->Done());
  s->SetDeadline(Clock::now() - 1s);
  h.Poll();
  ASSERT_TRUE(w2->Done());
  EXPECT_EQ(w2->Get().err, ErrTimeout());
}

// A waiting reader's buffer takes payload straight from the connection,
// but only while the reader waits: bytes keep their order across the
// reader's buffer and the stream's ring, a reader that gave up is written
// to no more, and a reset still wins over bytes it did not return yet.
TEST(MuxSession, WaitingReaderTakesPayloadInOrder) {
  Harness h;
  auto s = h.AcceptFromPeer(2);

  Bytes gave_up(100, 0xAA);
  s->SetReadDeadline(Clock::now() + 20ms);
  EXPECT_EQ(h.Run(s->ReadSome(gave_up)).err, ErrTimeout());
  s->SetReadDeadline(TimePoint{});
  Bytes first = Pattern(300, 1);
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 2, 300), first));
  h.Poll();
  EXPECT_EQ(gave_up, Bytes(100, 0xAA)) << "bytes landed in the buffer of a read that had returned";

  // 300 bytes wait in the ring; a waiting reader with room for 100 gets
  // the ring's bytes before any that arrive while it waits.
  Bytes buf(100);
  Bytes got;
  auto take = [&](const IoResult& r) {
    EXPECT_FALSE(r.err) << r.err.Message();
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  };
  for (int i = 0; i < 3; ++i) take(h.Run(s->ReadSome(buf)));
  auto rd = h.Start(s->ReadSome(buf));
  Bytes second = Pattern(250, 2), third = Pattern(50, 3);
  h.PeerWrite(Cat(Cat(Hdr(FT::kData, 0, 2, 250), second), Cat(Hdr(FT::kData, 0, 2, 50), third)));
  ASSERT_TRUE(h.RunUntil([&] { return rd->Done(); }));
  EXPECT_EQ(rd->Get().n, 100u) << "the reader's buffer is filled from the frame";
  take(rd->Get());
  while (got.size() < 600) take(h.Run(s->ReadSome(buf)));
  EXPECT_EQ(got, Cat(Cat(first, second), third));

  auto rd2 = h.Start(s->ReadSome(buf));
  h.PeerWrite(Cat(Cat(Hdr(FT::kData, 0, 2, 10), Pattern(10)), Hdr(FT::kWindowUpdate, kFlagRst, 2, 0)));
  ASSERT_TRUE(h.RunUntil([&] { return rd2->Done(); }));
  EXPECT_EQ(rd2->Get().n, 0u);
  EXPECT_EQ(rd2->Get().err, ErrConnectionReset());
}

// Once a Write has returned its buffer is the caller's again, whether the
// frame went out through the connection's own copy (room in the pipe) or
// is still stuck and keeps the session's copy (a write that must wait).
TEST(MuxSession, WritersBufferIsFreeOnceWriteReturns) {
  constexpr std::size_t kLen = 4000;
  for (std::size_t capacity : {std::size_t{64}, kHeaderSize + kLen - 1, kHeaderSize + kLen, std::size_t{1} << 20}) {
    SCOPED_TRACE(capacity);
    Config cfg = QuietConfig();
    cfg.connection_write_timeout = 30ms;
    Harness h(Role::kClient, cfg, PipeOptions{.capacity = capacity});
    auto s = h.Open();
    h.PeerRead(12);
    auto data = std::make_unique<Bytes>(Pattern(kLen, 5));
    auto w = h.Start(s->Write(*data));
    ASSERT_TRUE(h.RunUntil([&] { return w->Done(); }, 2000ms));
    const bool fits = capacity >= kHeaderSize + kLen;
    EXPECT_EQ(w->Get().err, fits ? Error() : ErrConnectionWriteTimeout());
    std::fill(data->begin(), data->end(), 0xEE);
    data.reset();
    EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 1, kLen));
    EXPECT_EQ(h.PeerRead(kLen), Pattern(kLen, 5));
  }
}

TEST(MuxSession, CloseTwiceAndUseAfterClose) {
  Harness h;
  auto s = h.AcceptFromPeer(2);
  h.PeerWrite(Cat(Hdr(FT::kData, 0, 2, 3), Pattern(3)));
  h.Poll();
  auto calls = h.conn->WriteCalls();
  auto acc = h.Start(h.sess->Accept());
  h.Run(h.sess->Close());
  EXPECT_TRUE(h.sess->IsClosed());
  EXPECT_TRUE(h.conn->Closed());
  h.Run(h.sess->Close());
  EXPECT_EQ(h.conn->WriteCalls(), calls);  // no go-away, FIN or RST
  ASSERT_TRUE(acc->Done());
  EXPECT_EQ(acc->Get().err, ErrSessionShutdown());
  EXPECT_EQ(h.Run(h.sess->Open()).err, ErrSessionShutdown());
  EXPECT_EQ(h.sess->NumStreams(), 0u);
  // Buffered bytes survive the shutdown, then end of stream.
  Bytes buf(16);
  auto r = h.Run(s->ReadSome(buf));
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, Eof());
  EXPECT_EQ(h.Run(s->Write(Pattern(1))).err, ErrStreamClosed());
  h.Run(s->Close());
}

TEST(MuxSession, ConcurrentCloseWaitsForTheFirst) {
  Harness h;
  auto a = h.Start(h.sess->Close());
  auto b = h.Start(h.sess->Close());
  ASSERT_TRUE(h.RunUntil([&] { return a->Done() && b->Done(); }));
  EXPECT_TRUE(h.sess->IsClosed());
}

TEST(MuxSession, WriteFailureEndsTheSessionWithIt) {
  Harness h;
  auto s = h.Open();
  h.PeerRead(12);
  auto boom = Error::New("boom");
  h.conn->InjectWriteError(boom);
  auto w = h.Run(s->Write(Pattern(10)));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, boom);
  ASSERT_TRUE(h.RunUntil([&] { return h.sess->IsClosed(); }));
  EXPECT_EQ(h.sess->ShutdownError(), boom);
}

TEST(MuxSession, StalledConnectionTimesOutConfirmedSends) {
  Config cfg = QuietConfig();
  cfg.connection_write_timeout = 30ms;
  Harness h(Role::kClient, cfg, PipeOptions{.capacity = 64});
  auto s1 = h.Open();
  h.PeerRead(12);
  auto s3 = h.Open();
  h.PeerRead(12);
  // The peer stops reading: the first frame is stuck half-written, the
  // second waits in the queue. Both writers give up; their buffers are
  // gone when the frames finally go out.
  auto d1 = std::make_unique<Bytes>(Pattern(4000, 1));
  auto d3 = std::make_unique<Bytes>(Pattern(3000, 3));
  auto w1 = h.Start(s1->Write(*d1));
  auto w3 = h.Start(s3->Write(*d3));
  ASSERT_TRUE(h.RunUntil([&] { return w1->Done() && w3->Done(); }, 2000ms));
  EXPECT_EQ(w1->Get().err, ErrConnectionWriteTimeout());
  EXPECT_EQ(w1->Get().n, 0u);
  EXPECT_EQ(w3->Get().err, ErrConnectionWriteTimeout());
  d1.reset();
  d3.reset();
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 1, 4000));
  EXPECT_EQ(h.PeerRead(4000), Pattern(4000, 1));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 3, 3000));
  EXPECT_EQ(h.PeerRead(3000), Pattern(3000, 3));
  EXPECT_FALSE(h.sess->IsClosed());
  // The abandoned frames used up send window: what is left is 262144 minus
  // what went out, so a full-window write is split accordingly.
  Bytes big = Pattern(262144 - 3000 + 5);
  auto w = h.Start(s3->Write(big));
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, 3, 262144 - 3000));
  h.Run(h.sess->Close());
}

// With the send queue full, a confirmed send waiting for room still ends
// at its own time-out; the frames already queued go out later.
TEST(MuxSession, SendWaitingForQueueRoomTimesOut) {
  Config cfg = QuietConfig();
  cfg.connection_write_timeout = 300ms;
  Harness h(Role::kClient, cfg, PipeOptions{.capacity = 64});
  std::vector<std::shared_ptr<Stream>> streams;
  for (std::size_t i = 0; i < kSendQueueSize + 2; ++i) {
    streams.push_back(h.Open());
    h.PeerRead(12);
  }
  // The peer stops reading: one frame sticks in the pipe, the queue fills
  // behind it, and the last writer has to wait for room.
  Bytes data = Pattern(1000);
  std::vector<std::shared_ptr<Pending<IoResult>>> writes;
  for (std::size_t i = 0; i + 1 < streams.size(); ++i) writes.push_back(h.Start(streams[i]->Write(data)));
  h.RunFor(100ms);
  auto start = std::chrono::steady_clock::now();
  auto last = h.Start(streams.back()->Write(data));
  ASSERT_TRUE(h.RunUntil([&] { return last->Done(); }, 3000ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(last->Get().err, ErrConnectionWriteTimeout());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2000ms);
  for (auto& w : writes) {
    ASSERT_TRUE(h.RunUntil([&] { return w->Done(); }, 2000ms));
    EXPECT_EQ(w->Get().err, ErrConnectionWriteTimeout());
  }
  // The queued frames were handed over and still go out, in order.
  for (std::size_t i = 0; i + 1 < streams.size(); ++i) {
    EXPECT_EQ(h.PeerRead(12), Hdr(FT::kData, 0, streams[i]->ID(), 1000)) << i;
    EXPECT_EQ(h.PeerRead(1000), data);
  }
  h.Run(h.sess->Close());
}

// Every confirmed send gets its own full time-out even though the sends
// share one timer: a send started after an earlier one finished neither
// expires at the earlier deadline nor waits past its own.
TEST(MuxSession, EachSendGetsItsOwnWriteTimeout) {
  Config cfg = QuietConfig();
  cfg.connection_write_timeout = 200ms;
  Harness h(Role::kClient, cfg, PipeOptions{.capacity = 64});
  auto s = h.Open();
  h.PeerRead(12);
  auto first = h.Run(s->Write(Pattern(10)));  // fits in the pipe: done at once
  ASSERT_FALSE(first.err);
  h.RunFor(120ms);
  // The peer stops reading: this frame sticks half-written.
  auto data = Pattern(4000);
  auto start = std::chrono::steady_clock::now();
  auto w = h.Start(s->Write(data));
  ASSERT_TRUE(h.RunUntil([&] { return w->Done(); }, 2000ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(w->Get().err, ErrConnectionWriteTimeout());
  EXPECT_GE(took, 190ms) << "expired at the earlier send's deadline";
  EXPECT_LT(took, 1000ms);
}

TEST(MuxSession, DroppedHandlesAreSafe) {
  Harness h;
  auto s = h.Open();
  h.PeerRead(12);
  // Handles dropped right after starting an operation on them.
  auto s3 = h.Open();
  h.PeerRead(12);
  asio::co_spawn(h.io, s3->Close(), asio::detached);
  s3.reset();
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kWindowUpdate, kFlagFin, 3, 0));
  auto acc = h.Start(h.sess->Accept());
  h.sess.reset();
  Bytes buf(1);
  EXPECT_EQ(h.Run(h.peer->ReadSome(buf)).err, Eof());
  EXPECT_EQ(h.Run(s->ReadSome(buf)).err, Eof());
  EXPECT_EQ(h.Run(s->Write(Pattern(1))).err, ErrStreamClosed());
  ASSERT_TRUE(acc->Done());
  EXPECT_EQ(acc->Get().err, ErrSessionShutdown());
}

TEST(MuxSession, WorksOverOneByteReads) {
  Harness h(Role::kClient, QuietConfig(), PipeOptions{.one_byte_reads = true});
  auto s = h.AcceptFromPeer(2);
  Bytes data = Pattern(5000);
  h.PeerWrite(Cat(Cat(Hdr(FT::kData, 0, 2, 5000), data), Hdr(FT::kPing, kFlagSyn, 0, 9)));
  Bytes got(5000);
  EXPECT_FALSE(h.Run(ReadFull(*s, got)));
  EXPECT_EQ(got, data);
  EXPECT_EQ(h.PeerRead(12), Hdr(FT::kPing, kFlagAck, 0, 9));
}

}  // namespace
}  // namespace vt::mux::test
