#pragma once
// Hops a piece of file, process or network work to the BlockingPool and back to the
// calling coroutine's executor, so the runtime's threads never wait on the disk.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/blocking_pool.hpp"
#include "server/http/message.hpp"

namespace server {

// Runs f() on the pool and returns its result; an exception from f is rethrown here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(BlockingPool& pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, std::optional<R>)>(
      [&pool, ex, f = std::move(f)](auto handler) mutable {
        pool.submit([handler = std::move(handler), f = std::move(f), ex]() mutable {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace(f());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

// Runs a handler's work on the pool; a failure of the work itself becomes a 500 reply.
template <class F>
boost::asio::awaitable<http::Response> blocking(BlockingPool& pool, F f) {
  try {
    co_return co_await on_pool(pool, std::move(f));
  } catch (const std::exception& e) {
    co_return http::text(500, std::string("blocking task failed: ") + e.what());
  }
}

}  // namespace server
