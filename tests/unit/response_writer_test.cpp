// The answer's side: what a handler's writes come to, the bytes of an answer for each version,
// keep-alive and method, and the write of an answer larger than the socket takes at once, on one
// end of a socket pair.

#include "cmd/api/http/server/response_writer.hpp"

#include "socket_pair_rig.hpp"

#include <boost/beast/http/field.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace api::http {
namespace {

namespace bhttp = boost::beast::http;
using testing::SocketPairRig;

// The answer with its Date field's value replaced by "<date>", after checking its form.
std::string withoutDate(std::string answer) {
  // The match runs through the CRLF, so anything after GMT on that line keeps it from matching;
  // the replacement has to put the CRLF back.
  static const std::regex date(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  std::string out = std::regex_replace(answer, date, "Date: <date>\r\n");
  // regex_replace returns its input unchanged when nothing matches, so an equal string means the
  // Date field is missing or malformed.
  EXPECT_NE(out, answer) << "no Date field of the form HTTP gives it: " << answer;
  return out;
}

TEST(ComposeResponse, ForEachVersionKeepAliveAndMethod) {
  Fields typed;
  typed.set(bhttp::field::content_type, "application/json");
  typed.set("X-Extra", "1");
  const Fields none;
  struct Case {
    std::string Name;
    unsigned Version;
    unsigned Status;
    // Points at typed or none above, which must outlive the cases.
    const Fields* Head;
    std::string Body;
    bool KeepAlive;
    bool HeadOnly;
    std::string Want;
  };
  // The wanted bytes also fix the field order: the handler's own fields, Date, a default
  // Content-Type only when there is a body without a type, Content-Length, then Connection.
  // Connection appears only where the answer departs from its version's default: close for 1.1,
  // keep-alive for 1.0.
  const Case cases[] = {
      {"1.1 kept open, type of its own", 11, 200, &typed, "[]", true, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Extra: 1\r\nDate: <date>\r\n"
       "Content-Length: 2\r\n\r\n[]"},
      {"1.1 closing, body without a type", 11, 500, &none, "boom\n", false, false,
       "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n"
       "\r\nboom\n"},
      {"1.0 kept open", 10, 404, &none, "nf", true, false,
       "HTTP/1.0 404 Not Found\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nnf"},
      {"1.0 closing", 10, 200, &none, "", false, false,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD: the length of the body it does not carry", 11, 200, &typed, "[1,2]", true, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Extra: 1\r\nDate: <date>\r\n"
       "Content-Length: 5\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(withoutDate(ComposeResponse(c.Version, c.Status, *c.Head, c.Body, c.KeepAlive,
                                          c.HeadOnly)),
              c.Want);
  }
}

TEST(BufferedWriter, KeepsTheFirstStatusAndTheFieldsSetBeforeIt) {
  BufferedWriter w;
  EXPECT_EQ(w.Status(), 0);
  w.Header().set("X-Before", "1");
  w.WriteHeader(429);
  w.WriteHeader(200);
  // Header() can still be changed after the status is fixed, but SentFields() must not show it.
  w.Header().set("X-After", "1");
  w.Write("slow ");
  w.Write("down");
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.SentFields().count("X-Before"), 1u);
  EXPECT_EQ(w.SentFields().count("X-After"), 0u);
  EXPECT_EQ(w.Body(), "slow down");

  // A fresh writer, because the first one's status is already fixed at 429.
  BufferedWriter written;
  written.Write("x");
  written.WriteHeader(500);
  EXPECT_EQ(written.Status(), 200) << "a write without a status answers 200";
}

TEST(WriteAnswer, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWhole) {
  SocketPairRig rig;
  rig.Conn->Stream.non_blocking(true);  // as the session sets it
  std::string answer(4 << 20, 'a');
  // Marks the start of each 4096-byte block with a letter from b to h: block 0 gets b, block 1
  // gets c (4096 % 7 is 1), block 7 gets b again. Without the marks, swapped blocks would compare
  // equal.
  for (std::size_t i = 0; i < answer.size(); i += 4096) answer[i] = static_cast<char>('b' + i % 7);
  auto f = rig.Start(WriteAnswer(*rig.Conn, answer));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Writer and reader share this thread, so they must take turns: the writer fills the socket,
  // then Received makes room for more. The deadline turns a stalled write into a failure instead
  // of a hang.
  while (got.size() < answer.size() && std::chrono::steady_clock::now() < deadline) {
    rig.RunReady();
    got += rig.Received();
  }
  ASSERT_TRUE(rig.Finish(f));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(got.size(), answer.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 4 MiB strings.
  EXPECT_TRUE(got == answer) << "the bytes arrived out of order or changed";
}

TEST(WriteAnswer, ReportsAnAnswerThatNeverReachedThePeer) {
  // The peer goes before the first byte, or once the socket has taken what fits at once and the
  // rest waits for the peer to read.
  for (bool midway : {false, true}) {
    SCOPED_TRACE(midway ? "gone midway" : "gone before");
    SocketPairRig rig;
    rig.Conn->Stream.non_blocking(true);
    const std::string answer(midway ? 4 << 20 : 64, 'a');
    if (!midway) rig.Leave();
    auto f = rig.Start(WriteAnswer(*rig.Conn, answer));
    if (midway) {
      rig.RunReady();
      // Shows that part of the answer is still unsent; had it all fitted, leaving now would prove
      // nothing.
      ASSERT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      rig.Leave();
    }
    ASSERT_TRUE(rig.Finish(f));
    // The loss is reported as false; an exception would be rethrown by get() and fail the test.
    EXPECT_FALSE(f.get());
  }
}

TEST(WriteRefusal, SendsTheStatusAsItsBodyAndCloses) {
  SocketPairRig rig;
  auto f = rig.Start(WriteRefusal(*rig.Conn, bhttp::status::payload_too_large,
                                  std::chrono::seconds(30)));
  ASSERT_TRUE(rig.Finish(f));
  f.get();
  // The 21 bytes are the status code, a space and the reason phrase: 3 + 1 + 17.
  EXPECT_EQ(withoutDate(rig.Received()),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
            "413 Payload Too Large");
}

}  // namespace
}  // namespace api::http
