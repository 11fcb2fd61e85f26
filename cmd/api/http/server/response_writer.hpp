#pragma once

// The answer's side of a connection: the writer handlers see, the bytes of an answer, and the
// writes that put them on the socket within the write deadline.

#include "cmd/api/http/server/connection.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/handler.hpp"

#include <boost/beast/http/status.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace api::http {

// The writer that handlers see: everything is kept until the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Fields& Header() override {
    if (status == 0) return fields;
    if (!lateFields) lateFields = std::make_unique<Fields>();
    return *lateFields;
  }
  void WriteHeader(int statusCode) override {
    if (status == 0) status = statusCode;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }

  // The status set first; 0 while none was.
  int Status() const { return status; }
  // The fields as they were when the status was set.
  const Fields& SentFields() const { return fields; }
  const std::string& Body() const { return body; }

 private:
  int status = 0;
  Fields fields;
  std::unique_ptr<Fields> lateFields;  // header changes after the status was set are not sent
  std::string body;
};

// The Date header's value for now, formatted once a second per thread.
const std::string& HttpDate();

// The status line, the handler's fields, Date, Content-Type (text/plain for a body without one),
// Content-Length and Connection, then the body unless the answer is to a HEAD request.
void AppendResponse(std::string& out, unsigned version, unsigned status, const Fields& fields,
                    std::string_view body, bool keepAlive, bool headOnly);
std::string ComposeResponse(unsigned version, unsigned status, const Fields& fields,
                            std::string_view body, bool keepAlive, bool headOnly);

// Writes a whole answer; returns whether the socket took it all before the connection's deadline
// closed it or the peer went.
Awaitable<bool> WriteAnswer(Connection& conn, std::string_view out);

// Writes the answer of a refusal ("413 Request Entity Too Large" as its body, Connection: close)
// within writeTimeout from now.
Awaitable<void> WriteRefusal(Connection& conn, boost::beast::http::status status,
                             std::chrono::steady_clock::duration writeTimeout);

}  // namespace api::http
