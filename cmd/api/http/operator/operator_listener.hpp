#pragma once

// The operator listener: /metrics and the probes on an address of their own, bound before the
// service's own port, so that an address it cannot take stops the start before the service takes
// any work. It serves until the process exits, so that /metrics and /readyz still answer while
// the service drains. Its connections run on a thread of their own: a scrape then neither waits
// behind the service's requests, however many there are, nor delays them.
//
// Its requests are small and bodiless, so its limits are small too: heads of 16 KiB, no body, and
// a cap on its connections that the service's port leaves descriptors for. It draws on no memory
// budget, so that a flood of the service's port cannot make it refuse a probe.

#include "cmd/api/http/http.hpp"
#include "cmd/api/http/server/error.hpp"
#include "cmd/api/http/server/executor.hpp"
#include "cmd/api/http/server/io_context_pool.hpp"
#include "cmd/api/http/server/listen_address.hpp"
#include "cmd/api/http/server/serve.hpp"
#include "cmd/api/http/server/server_events.hpp"

#include <cstddef>
#include <memory>

namespace api::http {

class Mux;

class OperatorListener {
 public:
  // s must outlive the listener.
  OperatorListener(Server& s, ListenAddress address, std::size_t maxConnections);
  ~OperatorListener();

  // Returns once the address is bound, or with the error that kept it from being bound.
  Awaitable<Error> Start();

 private:
  // Of the operator listener's own work, only its accept errors are the service's: they show
  // that the process has run out of descriptors or memory.
  class AcceptErrorsOnly final : public ServerEvents {
   public:
    explicit AcceptErrorsOnly(ServerEvents& to) : to(to) {}
    void AcceptFailed() override { to.AcceptFailed(); }

   private:
    ServerEvents& to;
  };

  IoContextPool thread{1};
  AcceptErrorsOnly events;
  std::shared_ptr<Mux> routes;
  std::shared_ptr<HttpServer> server;
  ListenAddress address;
};

}  // namespace api::http
