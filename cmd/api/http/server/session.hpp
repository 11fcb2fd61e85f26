#pragma once

// The connections' sessions: one coroutine per connection that reads a request, routes it, writes
// its answer and goes on while the connection stays open, with the per-request failure barrier
// around the handler. Shared by the tasks it spawns, which own it with the connection they serve.

#include "cmd/api/http/server/connection.hpp"
#include "cmd/api/http/server/connection_registry.hpp"
#include "cmd/api/http/server/memory_trimmer.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/handler.hpp"
#include "cmd/api/http/server/request_reader.hpp"
#include "cmd/api/http/server/server_events.hpp"
#include "cmd/api/http/server/server_settings.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace api::http {

class BufferedWriter;

class Sessions : public std::enable_shared_from_this<Sessions> {
 public:
  // events must outlive every session.
  Sessions(Handler handler, ServerSettings settings, ServerEvents& events);

  // Hands an open connection to the thread of its executor, which registers it and starts its
  // session. Callable from any thread.
  void Adopt(Socket socket);

  const ServerSettings& Settings() const { return settings; }
  // The open connections, and those on their way to their thread.
  ConnectionRegistry& Registry() { return registry; }
  ServerEvents& Events() { return events; }

 private:
  void start(Socket socket);
  Awaitable<void> session(std::shared_ptr<Connection> conn);
  Awaitable<bool> serveOne(Connection& conn, boost::beast::flat_buffer& buffer,
                           const std::string& peer);
  Awaitable<bool> answer(Connection& conn, Incoming& in, const BufferedWriter& w,
                         std::chrono::steady_clock::duration elapsed);
  Awaitable<void> refuse(Connection& conn, boost::beast::flat_buffer& buffer,
                         boost::beast::http::status status);
  Awaitable<void> closeGracefully(Connection& conn);
  // A routed request, counted once its answer is written or lost: status is what the client got.
  void count(std::string_view route, std::chrono::steady_clock::duration elapsed, int status);
  void forget(Connection& conn);

  Handler handler;
  ServerSettings settings;
  ServerEvents& events;
  ConnectionRegistry registry;
  MemoryTrimmer trimmer;
};

}  // namespace api::http
