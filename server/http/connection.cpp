#include "server/http/connection.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// An idle keep-alive connection is closed after this long without a request.
constexpr auto kIdleTimeout = 120s;
// A body that stalls this long between two reads is abandoned.
constexpr auto kBodyStallTimeout = 60s;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const Router& router)
    : stream_(std::move(socket)), router_(router) {}

const bhttp::fields& Connection::headers() const {
  if (body_parser_) return body_parser_->get();
  return header_parser_->get();
}

asio::awaitable<std::optional<Response>> Connection::read_body(std::uint64_t limit, std::string& out) {
  out.clear();
  if (body_consumed_) co_return std::nullopt;
  auto& hp = *header_parser_;
  // Refuse a declared length over the limit before reading a byte of it.
  if (auto len = hp.content_length(); len && *len > limit) {
    broken_ = true;
    co_return text(413, kBodyTooLarge);
  }
  body_parser_.emplace(std::move(hp));
  auto& bp = *body_parser_;
  bp.body_limit(limit);
  // Clients that wait for an interim answer before sending a large body get it now.
  if (auto it = bp.get().find(bhttp::field::expect);
      it != bp.get().end() && beast::iequals(it->value(), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(kBodyStallTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), use_tuple);
    if (ec) {
      broken_ = true;
      co_return text(400, "Failed to buffer the request body: " + ec.message());
    }
  }
  while (!bp.is_done()) {
    stream_.expires_after(kBodyStallTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, bp, use_tuple);
    if (ec) {
      broken_ = true;
      if (ec == bhttp::error::body_limit) co_return text(413, kBodyTooLarge);
      co_return text(400, "Failed to buffer the request body: " + ec.message());
    }
  }
  body_consumed_ = true;
  out = std::move(bp.get().body());
  co_return std::nullopt;
}

asio::awaitable<bool> Connection::write(Response r, bool head, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(r.status);
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  res.content_length(r.body.size());
  stream_.expires_after(kBodyStallTimeout);
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, use_tuple);
    co_return !ec;
  }
  res.body() = std::move(r.body);
  auto [ec, n] = co_await bhttp::async_write(stream_, res, use_tuple);
  co_return !ec;
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    header_parser_.emplace();
    body_parser_.reset();
    header_parser_->header_limit(kHeaderLimit);
    // Body limits are per route and are checked once the route is known.
    header_parser_->body_limit(boost::none);
    stream_.expires_after(kIdleTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *header_parser_, use_tuple);
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        co_return;
      // Malformed request: answer once, then drop the connection.
      unsigned status = ec == bhttp::error::header_limit ? 431 : 400;
      co_await write(text(status, ec.message()), false, false);
      co_return;
    }
    auto& hreq = header_parser_->get();
    bool head = hreq.method() == bhttp::verb::head;
    bool keep_alive = hreq.keep_alive();
    body_consumed_ = header_parser_->is_done();
    broken_ = false;

    Request request(*this, hreq.method(), std::string(hreq.target()));
    Response response;
    try {
      auto resolved = router_.resolve(request);
      if (resolved.handler)
        response = co_await (*resolved.handler)(request);
      else
        response = std::move(*resolved.reply);
    } catch (const std::exception& e) {
      response = text(500, e.what());
    }
    // A body left on the wire cannot be told apart from the next request: close instead.
    if (!body_consumed_ || broken_) keep_alive = false;
    if (!co_await write(std::move(response), head, keep_alive) || !keep_alive) break;
  }
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace server::http
