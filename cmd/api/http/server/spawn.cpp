#include "cmd/api/http/server/spawn.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <system_error>

namespace api::http {

void SpawnReporting(Executor ex, Awaitable<Error> task, std::shared_ptr<ErrorChannel> outcome,
                    std::string failed, std::function<void(const Error&)> undelivered) {
  boost::asio::co_spawn(
      ex, std::move(task),
      [outcome = std::move(outcome), failed = std::move(failed),
       undelivered = std::move(undelivered)](std::exception_ptr e, Error err) {
        if (e) err = Error{make_error_code(std::errc::io_error), failed};
        if (!outcome->try_send(boost::system::error_code{}, err) && undelivered) undelivered(err);
      });
}

}  // namespace api::http
