#pragma once
// Hops a piece of file, process or network work to the BlockingPool and back to the
// calling coroutine's executor, so the runtime's threads never wait on the disk.
//
// These are plain functions returning awaitables, not coroutines: g++ 12 mishandles
// coroutine parameters taken by value (it can destroy a moved-from lambda twice).

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/blocking_pool.hpp"
#include "server/db/pool.hpp"
#include "server/db/public_text.hpp"
#include "server/http/message.hpp"

namespace server {

// Why work was refused: the pool needed a thread and the system would not create one.
inline constexpr const char* kNoThread = "no thread available for blocking work";

namespace detail {

// Runs call() on this worker and resumes the awaiting coroutine on its own executor with the
// value, or with the exception call() threw.
template <class R, class Handler, class Call>
void complete(Handler handler, Call&& call) {
  namespace asio = boost::asio;
  std::exception_ptr error;
  std::optional<R> value;
  try {
    value.emplace(std::forward<Call>(call)());
  } catch (...) {
    error = std::current_exception();
  }
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
    std::move(handler)(error, std::move(value));
  });
}

}  // namespace detail

// Runs f() on the pool; awaiting the result rethrows an exception from f.
template <class F>
auto on_pool(BlockingPool& pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, F work) {
        pool.submit([handler = std::move(handler), work = std::move(work)](bool refused) mutable {
          detail::complete<R>(std::move(handler), [&]() -> R {
            if (refused) throw std::runtime_error(kNoThread);
            return work();
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

// Runs a handler's work on the pool; a failure of the work itself becomes a 500 reply.
template <class F>
auto blocking(BlockingPool& pool, F f) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(http::Response)>(
      [&pool](auto handler, F work) {
        pool.submit([handler = std::move(handler), work = std::move(work)](bool refused) mutable {
          http::Response reply;
          try {
            if (refused) throw std::runtime_error(kNoThread);
            reply = work();
          } catch (const std::exception& e) {
            reply = http::text(500, std::string("blocking task failed: ") + e.what());
          } catch (...) {
            reply = http::text(500, "blocking task failed");
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), reply = std::move(reply)]() mutable {
            std::move(handler)(std::move(reply));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

// Runs f(connection) on a database worker and resumes the caller with what f returns;
// awaiting it rethrows an exception from f. The event loop serves other connections meanwhile.
template <class F>
auto on_db(db::Pool& pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&, db::Connection&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, F work) {
        pool.submit([handler = std::move(handler), work = std::move(work)](db::Connection& c) mutable {
          detail::complete<R>(std::move(handler), [&]() -> R { return work(c); });
        });
      },
      asio::use_awaitable, std::move(f));
}

// The 500 reply of a failed database call, with only what a client may read of it.
inline http::Response db_failure(const db::Error& e) { return http::text(500, db::public_text(e)); }

}  // namespace server
