#include "cmd/api/http/server/serve.hpp"

#include "cmd/api/http/server/listener.hpp"
#include "cmd/api/http/server/session.hpp"

namespace api::http {

HttpServer::HttpServer(IoContextPool& pool, Handler handler, ServerSettings settings,
                       ServerEvents& events)
    : sessions(std::make_shared<Sessions>(std::move(handler), std::move(settings), events)),
      listener(std::make_shared<Listener>(pool, sessions)) {}

HttpServer::~HttpServer() = default;

Awaitable<Error> HttpServer::ListenAndServe(std::function<void(unsigned short)> onListening) {
  // The listener and the sessions live as long as serving does, whatever becomes of this object.
  auto l = listener;
  auto s = sessions;
  co_return co_await l->ListenAndServe(std::move(onListening));
}

void HttpServer::ServeConnection(Socket socket) { sessions->Adopt(std::move(socket)); }

Awaitable<boost::system::error_code> HttpServer::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  auto s = sessions;
  auto l = listener;
  s->Registry().BeginClosing();
  l->Close();
  co_return co_await s->Registry().CloseIdleAndWait(deadline);
}

}  // namespace api::http
