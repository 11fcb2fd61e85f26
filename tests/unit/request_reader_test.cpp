// The request reader on one end of a socket pair, the test as the client on the other: heads and
// bodies that arrive in pieces, requests that arrive together, and every way reading one ends
// other than in a request (a refusal to send, or a peer that went). No listener, no session.

#include "cmd/api/http/server/request_reader.hpp"

#include "cmd/api/http/server/memory_budget.hpp"

#include "socket_pair_rig.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace api::http {
namespace {

namespace bhttp = boost::beast::http;
using testing::SocketPairRig;
using Outcome = Incoming::Outcome;

ServerSettings smallLimits() {
  ServerSettings s;
  s.MaxHeaderBytes = 1024;
  s.MaxBodyBytes = 64;
  return s;
}

// A buffer as the session makes it: room for a whole head and body, and a little more.
boost::beast::flat_buffer sessionBuffer(const ServerSettings& s) {
  boost::beast::flat_buffer b;
  b.max_size(s.MaxHeaderBytes + s.MaxBodyBytes + 4096);
  return b;
}

// Reads one request; the outcome, or nothing if reading did not end.
std::optional<Incoming> readOne(SocketPairRig& rig, boost::beast::flat_buffer& buffer,
                                const ServerSettings& s) {
  auto f = rig.Start(ReadRequest(*rig.Conn, buffer, s));
  if (!rig.Finish(f)) return std::nullopt;
  return f.get();
}

const std::string get = "GET /data?x=1 HTTP/1.1\r\nHost: test\r\n\r\n";

TEST(RequestReader, HeadSplitAtAnyByteIsReadWhole) {
  // The end of the head is looked for where the last look stopped: a CRLF CRLF that straddles
  // two reads must still be found.
  const ServerSettings s = smallLimits();
  for (std::size_t split = 1; split < get.size(); ++split) {
    SCOPED_TRACE("split after " + std::to_string(split) + " bytes");
    SocketPairRig rig;
    auto buffer = sessionBuffer(s);
    auto f = rig.Start(ReadRequest(*rig.Conn, buffer, s));
    rig.Send(get.substr(0, split));
    rig.RunReady();
    ASSERT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    rig.Send(get.substr(split));
    ASSERT_TRUE(rig.Finish(f));
    Incoming in = f.get();
    ASSERT_EQ(in.Result, Outcome::request);
    EXPECT_EQ(in.ForHandler.Path, "/data");
    EXPECT_EQ(in.Message.target(), "/data?x=1");
    EXPECT_EQ(in.ForHandler.ReceivedAt, rig.Conn->LastReadAt);
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(RequestReader, BodySplitOverReadsIsReadWhole) {
  const ServerSettings s = smallLimits();
  struct Case {
    std::string Name;
    std::string Head;
    std::vector<std::string> Pieces;  // sent one after another, the reader run in between
    std::string Body;
  };
  const Case cases[] = {
      {"content-length", "POST /limit HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n",
       {R"({"lim)", R"(it":)", "20}"}, R"({"limit":20})"},
      {"chunked", "POST /limit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"5\r\nhel", "lo\r\n", "6\r", "\n world\r\n0\r\n", "\r\n"}, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SocketPairRig rig;
    auto buffer = sessionBuffer(s);
    auto f = rig.Start(ReadRequest(*rig.Conn, buffer, s));
    rig.Send(c.Head);
    for (const auto& piece : c.Pieces) {
      rig.RunReady();
      ASSERT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      rig.Send(piece);
    }
    ASSERT_TRUE(rig.Finish(f));
    Incoming in = f.get();
    ASSERT_EQ(in.Result, Outcome::request);
    EXPECT_EQ(in.Message.body(), c.Body);
    EXPECT_GE(in.Holding, c.Body.size() + c.Head.size());
  }
}

TEST(RequestReader, PipelinedRequestsAreReadOneAtATimeFromTheBuffer) {
  const ServerSettings s = smallLimits();
  SocketPairRig rig;
  auto buffer = sessionBuffer(s);
  rig.Send("\r\n" + std::string("POST /limit HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}") +
           "GET /a HTTP/1.1\r\nHost: t\r\n\r\n" + "\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  // Everything is in hand: the later requests must come from the buffer, not from a read.
  rig.StopSending();
  std::vector<std::string> read;
  for (int i = 0; i < 3; ++i) {
    auto in = readOne(rig, buffer, s);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->Result, Outcome::request) << "request " << i;
    read.push_back(std::string(in->Message.method_string()) + " " + in->ForHandler.Path + " " +
                   in->Message.body());
  }
  EXPECT_EQ(read, (std::vector<std::string>{"POST /limit {}", "GET /a ", "GET /b "}));
  EXPECT_EQ(buffer.size(), 0u);
  auto after = readOne(rig, buffer, s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Result, Outcome::gone);
}

TEST(RequestReader, RefusesAsSoonAsWhatArrivedIsEnoughToRefuse) {
  // Nothing more is sent and the peer stays: a reader that waited for more would never end.
  const ServerSettings s = smallLimits();
  struct Case {
    std::string Name;
    std::string Bytes;
    bhttp::status Want;
  };
  const Case cases[] = {
      {"head over its limit", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1100, 'a'),
       bhttp::status::request_header_fields_too_large},
      {"head over its limit with its end",
       "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1000, 'a') + "\r\n\r\n",
       bhttp::status::request_header_fields_too_large},
      {"declared body over its limit",
       "POST /limit HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n",
       bhttp::status::payload_too_large},
      {"chunked body over its limit",
       "POST /limit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" +
           std::string(65, 'b') + "\r\n",
       bhttp::status::payload_too_large},
      {"control bytes", std::string("\x16\x03\x01\x02\x00", 5), bhttp::status::bad_request},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: t\n", bhttp::status::bad_request},
      {"folded field", "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n",
       bhttp::status::bad_request},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", bhttp::status::bad_request},
      {"another version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
       bhttp::status::http_version_not_supported},
      {"chunk line ended by a bare LF",
       "POST /limit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello",
       bhttp::status::bad_request},
      // HTTP/0.9: its client sends no head and waits for the answer.
      {"request line without a version", "GET /data\r\n", bhttp::status::bad_request},
      {"request line without a version, pieces later", "GET /data\r\nHost: t\r\n",
       bhttp::status::bad_request},
      // 2 + 60 bytes of data, but extensions that take the bytes read past the body's limit.
      {"chunk extensions past the body's limit",
       "POST /limit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2;a=" + std::string(20, 'x') + "\r\n{}\r\n3c;b=" + std::string(20, 'y') + "\r\n" +
           std::string(60, ' ') + "\r\n",
       bhttp::status::payload_too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SocketPairRig rig;
    auto buffer = sessionBuffer(s);
    rig.Send(c.Bytes);
    auto in = readOne(rig, buffer, s);
    ASSERT_TRUE(in) << "still reading";
    EXPECT_EQ(in->Result, Outcome::refused);
    EXPECT_EQ(in->Refusal, c.Want);
    EXPECT_EQ(rig.Received(), "") << "the reader sends no refusal itself";
  }
}

TEST(RequestReader, PeerThatGoesBeforeTheEndGetsNoAnswer) {
  const ServerSettings s = smallLimits();
  const std::string post = "POST /limit HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n";
  struct Case {
    std::string Name;
    std::string Bytes;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"in the request line", "GET /da"},
      {"in the head", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"in a counted body", post + "{\"limit\":"},
      {"in a chunked body",
       "POST /limit HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
  };
  for (const Case& c : cases) {
    for (bool entirely : {false, true}) {
      SCOPED_TRACE(c.Name + (entirely ? ", closed" : ", half-closed"));
      SocketPairRig rig;
      auto buffer = sessionBuffer(s);
      rig.Send(c.Bytes);
      if (entirely) {
        rig.Leave();
      } else {
        rig.StopSending();
      }
      auto in = readOne(rig, buffer, s);
      ASSERT_TRUE(in) << "still reading";
      EXPECT_EQ(in->Result, Outcome::gone);
      if (!entirely) {
        EXPECT_EQ(rig.Received(), "");
      }
    }
  }
}

TEST(RequestReader, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  const ServerSettings s = smallLimits();
  SocketPairRig rig;
  auto buffer = sessionBuffer(s);
  auto f = rig.Start(ReadRequest(*rig.Conn, buffer, s));
  rig.Send("POST /limit HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  rig.RunReady();
  EXPECT_EQ(rig.Received(), "HTTP/1.1 100 Continue\r\n\r\n");
  rig.Send("{}");
  ASSERT_TRUE(rig.Finish(f));
  Incoming in = f.get();
  ASSERT_EQ(in.Result, Outcome::request);
  EXPECT_EQ(in.Message.body(), "{}");
}

TEST(RequestReader, RequestThatTheMemoryBudgetCannotHoldIsRefused) {
  // Each within the request limits; together with the buffer, more than the budget holds.
  ServerSettings s;
  s.MaxBodyBytes = 64 << 10;
  struct Case {
    std::string Name;
    std::string Bytes;
  };
  const Case cases[] = {
      {"head", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(6000, 'h') + "\r\n\r\n"},
      {"body", "POST /limit HTTP/1.1\r\nHost: t\r\nContent-Length: 6000\r\n\r\n" +
                   std::string(6000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryBudget budget(4096);
    SocketPairRig rig(&budget);
    auto buffer = sessionBuffer(s);
    rig.Send(c.Bytes);
    auto in = readOne(rig, buffer, s);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->Result, Outcome::refused);
    EXPECT_EQ(in->Refusal, bhttp::status::service_unavailable);
    EXPECT_LE(budget.Held(), budget.Limit());
  }
  // The same budget holds a small request, and the reader charges it for what it holds.
  MemoryBudget budget(4096);
  SocketPairRig rig(&budget);
  auto buffer = sessionBuffer(s);
  rig.Send(get);
  auto in = readOne(rig, buffer, s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Result, Outcome::request);
  EXPECT_GT(budget.Held(), get.size());
}

// A share that needs room sheds only requests whose client has stopped sending: one whose bytes
// are all there is never shed, however many reads its head takes; one whose client stalls halfway
// is refused with 503.
TEST(RequestReader, OnlyARequestWhoseClientStallsIsShed) {
  struct Owner final : MemoryBudget::Owner {
    void GiveUp() override {}
    void RoomFreed() override {}
  };
  ServerSettings s;
  const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(10000, 'h') + "\r\n\r\n";
  struct Case {
    std::string Name;
    std::size_t Sent;  // of the head, before the client stops
    Outcome Result;
  };
  const Case cases[] = {
      {"sent whole", head.size(), Outcome::request},
      {"stalled halfway", 5000, Outcome::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // What is free fits the request (a buffer of 16 KiB and its head), but not beside another
    // share of 30 KiB: that one has room only if the request is shed.
    MemoryBudget budget(64 << 10);
    Owner owner;
    MemoryBudget::Lease filler(&budget), other(&budget, &owner);
    ASSERT_TRUE(filler.Resize(30 << 10));
    SocketPairRig rig(&budget);
    auto buffer = sessionBuffer(s);
    rig.Send(head.substr(0, c.Sent));
    auto f = rig.Start(ReadRequest(*rig.Conn, buffer, s));
    // Between any two steps of the reader, the other share asks for room (and takes none).
    for (int step = 0; step < 1000 && f.wait_for(std::chrono::seconds(0)) !=
                                          std::future_status::ready; ++step) {
      other.Reclaim(30 << 10);
      if (!rig.RunOne()) break;
    }
    other.StopAwaitingRoom();
    ASSERT_TRUE(rig.Finish(f) || c.Result != Outcome::request);
    if (c.Result == Outcome::request) {
      Incoming in = f.get();
      EXPECT_EQ(in.Result, Outcome::request);
      continue;
    }
    // The stalled one was shed while it waited, without its client sending anything more.
    ASSERT_TRUE(rig.Finish(f));
    Incoming in = f.get();
    EXPECT_EQ(in.Result, Outcome::refused);
    EXPECT_EQ(in.Refusal, bhttp::status::service_unavailable);
  }
}

}  // namespace
}  // namespace api::http
