#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace api::http {

// The executor every coroutine, connection and timer of the service runs on: one worker's
// io_context. Named rather than type-erased (any_io_executor), it takes one pointer instead of 56
// bytes in each operation, coroutine and I/O object that a waiting connection keeps, and its
// dispatch is a direct call.
using Executor = boost::asio::io_context::executor_type;

template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>,
                                                Executor>;

// The completion token of the server's own I/O: the result as a tuple (errors are values), the
// operation awaited as a deferred one. The awaiting frame then holds the operation and its result,
// where use_awaitable would start a coroutine frame of its own for every operation: one more
// allocation per read and write, and one more frame kept by every connection that waits.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace api::http
