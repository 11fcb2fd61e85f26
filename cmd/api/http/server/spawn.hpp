#pragma once

// Spawning a task whose outcome someone waits for: the task's Error arrives on a channel that the
// waiter and the task's completion share, so that either may end first.

#include "cmd/api/http/server/error.hpp"
#include "cmd/api/http/server/executor.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>

namespace api::http {

using ErrorChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Error)>;

// Spawns task on ex and sends the Error it ends with to outcome; a failure that escaped the task
// arrives as an I/O error whose message is failed. An Error that outcome has no room for (its
// waiter has taken what it waited for) goes to undelivered, when given.
void SpawnReporting(Executor ex, Awaitable<Error> task, std::shared_ptr<ErrorChannel> outcome,
                    std::string failed, std::function<void(const Error&)> undelivered = {});

}  // namespace api::http
