#include "server/http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// A request head must arrive whole within this time, counted from the end of the previous
// reply: an idle keep-alive connection or a slow head holds a descriptor no longer.
constexpr auto kHeaderTimeout = 30s;
// A body that stalls this long between two reads is abandoned.
constexpr auto kBodyStallTimeout = 60s;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A chunked body leases memory in steps of at least this much.
constexpr std::uint64_t kChunkedLeaseStep = 1024 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A body framed in a way this server does not decode would be read as the next request, and
// a request without Host cannot be told from one meant for another site behind a proxy.
std::optional<Response> framing_error(const bhttp::request_header<>& h) {
  std::size_t codings = 0;
  for (auto it = h.find(bhttp::field::transfer_encoding);
       it != h.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    ++codings;
    auto v = it->value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (codings > 1 || !beast::iequals(v, "chunked")) return text(501, "unsupported transfer-encoding");
  }
  if (h.version() >= 11 && h.find(bhttp::field::host) == h.end()) return text(400, "missing host header");
  return std::nullopt;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const Router& router, ConnectionSlots& slots,
                       MemoryBudget& budget, AccessLog* log, metrics::Metrics* metrics)
    : stream_(std::move(socket)), router_(router), slots_(slots), budget_(budget), log_(log), metrics_(metrics) {
  boost::system::error_code ec;
  peer_ = stream_.socket().remote_endpoint(ec).address();
  // Reads are sized by the buffer's free space: start large enough for 64 KiB reads.
  buffer_.reserve(64 * 1024);
  slots_.opened();
}

Connection::~Connection() {
  set_idle(false);
  slots_.closed();
}

void Connection::set_idle(bool idle) {
  if (!idle) {
    if (idle_ticket_) slots_.busy(*idle_ticket_);
    idle_ticket_.reset();
    return;
  }
  if (idle_ticket_) return;
  idle_ticket_ = slots_.idle([weak = weak_from_this(), ex = stream_.get_executor()] {
    asio::post(ex, [weak] {
      // Still waiting for a request (it may have started one since): end the wait.
      if (auto self = weak.lock(); self && self->idle_ticket_) self->stream_.cancel();
    });
  });
}

const bhttp::fields& Connection::headers() const {
  if (body_parser_) return body_parser_->get();
  return header_parser_->get();
}

asio::awaitable<std::optional<Response>> Connection::read_body(std::uint64_t limit, std::string& out) {
  out.clear();
  if (body_consumed_) co_return std::nullopt;
  auto& hp = *header_parser_;
  auto declared = hp.content_length();
  // Refuse a declared length over the limit before reading a byte of it.
  if (declared && *declared > limit) {
    broken_ = true;
    co_return text(413, kBodyTooLarge);
  }
  // Room in the server's memory for the whole body, before reading a byte of it. A chunked
  // body of unknown length leases as it grows, below.
  if (declared && *declared > 0)
    if (auto refused = co_await lease(*declared)) co_return std::move(*refused);
  if (auto failed = co_await send_continue()) co_return std::move(*failed);
  if (declared) {
    // A sized body is read straight into its final buffer: no parser, no second copy.
    const auto size = static_cast<std::size_t>(*declared);
    // Left uninitialised: every byte is overwritten by the reads below. (g++ 12 hands the
    // callback the capacity, not the size asked for, so return the size explicitly.)
    out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    if (auto failed = co_await fill(out)) {
      out.clear();
      co_return std::move(*failed);
    }
    body_consumed_ = true;
    co_return std::nullopt;
  }
  // Chunked: the parser undoes the framing and enforces the limit as data arrives.
  body_parser_.emplace(std::move(hp));
  auto& bp = *body_parser_;
  bp.body_limit(limit);
  while (!bp.is_done()) {
    // One read adds at most the buffer's capacity to the body: keep that much leased ahead.
    const std::uint64_t ahead = bp.get().body().size() + buffer_.capacity();
    if (ahead > body_lease_.bytes()) {
      const std::uint64_t held = body_lease_.bytes();
      const std::uint64_t room = budget_.capacity() > held ? budget_.capacity() - held : 0;
      const std::uint64_t step = std::max(ahead - held, std::min(kChunkedLeaseStep, room));
      if (auto refused = co_await lease(step)) co_return std::move(*refused);
    }
    stream_.expires_after(kBodyStallTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, bp, use_tuple);
    received_ += n;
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

std::optional<std::uint64_t> Connection::body_length() const {
  auto declared = header_parser_->content_length();
  if (!declared) return std::nullopt;
  return *declared;
}

asio::awaitable<std::optional<Response>> Connection::send_continue() {
  // Clients that wait for an interim answer before sending a large body get it now.
  auto& fields = header_parser_->get();
  if (auto it = fields.find(bhttp::field::expect);
      it != fields.end() && beast::iequals(it->value(), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(kBodyStallTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), use_tuple);
    if (ec) {
      broken_ = true;
      co_return text(400, "Failed to buffer the request body: " + ec.message());
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::size_t, Response>> Connection::read_body_part(std::uint64_t limit,
                                                                               std::span<char> into) {
  if (!part_left_) {
    if (body_consumed_) {
      part_left_ = 0;
      co_return 0;
    }
    auto declared = header_parser_->content_length();
    if (!declared) {
      // Chunked bodies are rare here: read whole, as read_body does, then handed out in parts.
      auto failed = co_await read_body(limit, whole_body_);
      if (failed) co_return std::unexpected(std::move(*failed));
      whole_at_ = 0;
      part_left_ = whole_body_.size();
    } else {
      if (*declared > limit) {
        broken_ = true;
        co_return std::unexpected(text(413, kBodyTooLarge));
      }
      // Room for one part at a time: what the caller holds while it reads.
      if (auto refused = co_await lease(std::min<std::uint64_t>(*declared, into.size())))
        co_return std::unexpected(std::move(*refused));
      if (auto failed = co_await send_continue()) co_return std::unexpected(std::move(*failed));
      part_left_ = *declared;
    }
  }
  if (*part_left_ == 0) co_return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*part_left_, into.size()));
  if (body_parser_) {
    std::memcpy(into.data(), whole_body_.data() + whole_at_, want);
    whole_at_ += want;
    *part_left_ -= want;
    if (*part_left_ == 0) std::string().swap(whole_body_);
    co_return want;
  }
  if (auto failed = co_await fill(into.first(want))) co_return std::unexpected(std::move(*failed));
  *part_left_ -= want;
  if (*part_left_ == 0) body_consumed_ = true;
  co_return want;
}

asio::awaitable<std::optional<Response>> Connection::fill(std::span<char> into) {
  // Bytes that arrived with the head come first.
  std::size_t got = std::min(into.size(), buffer_.size());
  asio::buffer_copy(asio::buffer(into.data(), got), buffer_.data());
  buffer_.consume(got);
  received_ += got;
  while (got < into.size()) {
    stream_.expires_after(kBodyStallTimeout);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data() + got, into.size() - got), use_tuple);
    received_ += n;
    if (ec) {
      broken_ = true;
      co_return text(400, "Failed to buffer the request body: " + ec.message());
    }
    got += n;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> Connection::lease(std::uint64_t bytes) {
  // What this request holds already counts: it could wait for itself for ever.
  if (bytes > budget_.capacity() - std::min(budget_.capacity(), body_lease_.bytes())) {
    broken_ = true;
    co_return text(413, kBodyTooLarge);
  }
  // (No co_return inside a switch: g++ 12 miscompiles it into a trap.)
  const auto outcome = co_await budget_.acquire(bytes, kBodyStallTimeout, body_lease_);
  if (outcome == MemoryBudget::Outcome::granted) co_return std::nullopt;
  broken_ = true;
  co_return text(outcome == MemoryBudget::Outcome::too_large ? 413 : 503,
                 outcome == MemoryBudget::Outcome::too_large ? kBodyTooLarge : kBudgetExhausted);
}

asio::awaitable<void> Connection::peer_closed() {
  auto& sock = stream_.socket();
  for (;;) {
    // Looked at right before each wait, with no suspension in between: the socket is
    // registered edge-triggered, and a close the loop's reactor (on this same thread) saw
    // while no wait was queued would wake no later wait.
    char byte = 0;
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return;
    // The client sent more (a pipelined request): it is there, and a close behind those
    // bytes cannot be seen without reading them.
    if (n > 0) break;
    auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
    if (ec) co_return;
  }
  // Nothing more to watch: stay pending until the caller cancels.
  asio::steady_timer never(sock.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(use_tuple);
}

asio::awaitable<bool> Connection::write(Response r, bool head, bool keep_alive) {
  sent_ = 0;
  // A reply whose head cannot be written goes out as a 500 that closes the connection.
  bool sent = false, refused = false;
  if (!write_head(r, keep_alive, head_)) {
    r = text(500, "invalid reply header");
    refused = true;
    write_head(r, false, head_);
  }
  sent_status_ = r.status;
  stream_.expires_after(kBodyStallTimeout);
  if (head || r.file) {
    // Hold the header back so that it leaves in one packet with the file's first bytes.
    if (r.file && !head) set_cork(true);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_), use_tuple);
    sent_ = n;
    sent = !ec;
    if (sent && !head) {
      sent = co_await send_file(*r.file);
      set_cork(false);
    }
  } else {
    // Head and body leave in one gathered write.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(r.body)};
    auto [ec, n] = co_await asio::async_write(stream_, parts, use_tuple);
    sent_ = n;
    sent = !ec;
  }
  co_return sent && !refused;
}

void Connection::set_cork(bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

asio::awaitable<bool> Connection::send_file(const core::VerifiedFile& file) {
  auto& sock = stream_.socket();
  // Asio sets O_NONBLOCK itself but sendfile is ours: once per connection (an ioctl each time).
  if (!sock.native_non_blocking()) {
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) co_return false;
  }
  off_t offset = 0;
  const auto size = static_cast<off_t>(file.size());
  asio::steady_timer stall(sock.get_executor());
  while (offset < size) {
    ssize_t n = ::sendfile(sock.native_handle(), file.fd(), &offset, static_cast<std::size_t>(size - offset));
    if (n > 0) {
      sent_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file shrank: objects never do, so give up on the connection
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // The socket buffer is full: wait until the peer reads, but not for ever.
    stall.expires_after(kBodyStallTimeout);
    stall.async_wait([&sock](boost::system::error_code e) {
      if (!e) sock.cancel();
    });
    auto [wait_ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    stall.cancel();
    if (wait_ec) co_return false;
  }
  co_return true;
}

asio::awaitable<beast::error_code> Connection::read_header() {
  // The parser's own limit applies to what one parse step sees; the head as a whole is
  // counted here, so a head of many short lines cannot grow past the limit either.
  std::size_t head = 0;
  // Nothing of the next request yet: the connection may be closed to make room for others.
  if (buffer_.size() == 0) set_idle(true);
  while (!header_parser_->is_header_done()) {
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *header_parser_, use_tuple);
    set_idle(false);
    received_ += n;
    if (ec) co_return ec;
    head += n;
    if (head > kHeaderLimit) co_return bhttp::error::header_limit;
  }
  co_return beast::error_code{};
}

void Connection::record_request(const Request* request, std::chrono::system_clock::time_point at,
                                std::chrono::steady_clock::time_point started, unsigned status) {
  const auto took = std::chrono::steady_clock::now() - started;
  if (metrics_) {
    std::string_view method, route;
    if (request) {
      // Verbs beast does not know would each make a series of their own.
      if (request->method() != bhttp::verb::unknown) method = bhttp::to_string(request->method());
      route = request->route;
    }
    metrics_->request(method, route, status, took, received_, sent_);
  }
  if (!log_) return;
  AccessEntry e;
  e.time = at;
  e.peer = peer_;
  e.status = status;
  e.bytes = sent_;
  e.duration = std::chrono::duration_cast<std::chrono::microseconds>(took);
  if (request) {
    // The head moved into the body parser if a chunked body was read.
    const auto& head = body_parser_ ? body_parser_->get().base() : header_parser_->get().base();
    for (auto [it, end] = head.equal_range("X-Forwarded-For"); it != end; ++it) e.forwarded_for.push_back(it->value());
    e.user = !request->username.empty() ? request->username : request->admin_user;
    e.method = head.method_string();
    e.path = request->path();
  }
  log_->write(e);
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    header_parser_.emplace();
    body_parser_.reset();
    received_ = 0;
    part_left_.reset();
    whole_body_.clear();
    whole_at_ = 0;
    header_parser_->header_limit(kHeaderLimit);
    // Body limits are per route and are checked once the route is known.
    header_parser_->body_limit(boost::none);
    stream_.expires_after(kHeaderTimeout);
    auto ec = co_await read_header();
    // The log counts from here: waiting for a keep-alive request is not serving one.
    const auto at = std::chrono::system_clock::now();
    const auto started = std::chrono::steady_clock::now();
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        co_return;
      // Malformed request: answer once, then drop the connection.
      const unsigned status = ec == bhttp::error::header_limit ? 431 : 400;
      co_await write(text(status, ec.message()), false, false);
      record_request(nullptr, at, started, sent_status_);
      co_return;
    }
    auto& hreq = header_parser_->get();
    bool head = hreq.method() == bhttp::verb::head;
    bool keep_alive = hreq.keep_alive();
    body_consumed_ = header_parser_->is_done();
    broken_ = false;
    target_.assign(hreq.target());
    Request request(*this, hreq.method(), target_);
    request.remote_address = peer_;
    if (auto refused = framing_error(hreq)) {
      co_await write(std::move(*refused), head, false);
      record_request(&request, at, started, sent_status_);
      break;
    }

    Response response;
    try {
      auto resolved = co_await router_.resolve(request);
      if (resolved.handler)
        response = co_await (*resolved.handler)(request);
      else
        response = std::move(*resolved.reply);
    } catch (const std::exception& e) {
      response = text(500, e.what());
    }
    router_.finish(request, response);
    // A body left on the wire cannot be told apart from the next request: close instead.
    // A server that is stopping closes each connection after the reply in flight.
    if (!body_consumed_ || broken_ || slots_.draining()) keep_alive = false;
    const bool written = co_await write(std::move(response), head, keep_alive);
    // The body has been dropped by now, wherever the handler took it.
    body_lease_.reset();
    record_request(&request, at, started, sent_status_);
    if (!written || !keep_alive) break;
  }
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace server::http
