#include "server/http/connection.hpp"
#include "server/http/client_address.hpp"
#include "server/http/white_space.hpp"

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
// A sized body is read and leased in steps that grow with what has arrived: a body that
// trickles in holds little, one that streams is read in few large steps.
constexpr std::uint64_t kFirstStep = 64 * 1024;
constexpr std::uint64_t kMaxStep = 4 * 1024 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A body framed in a way this server does not decode would be read as the next request, and
// a request without Host cannot be told from one meant for another site behind a proxy.
std::optional<Response> framing_error(const bhttp::request_header<>& h) {
  std::size_t codings = 0;
  for (auto it = h.find(bhttp::field::transfer_encoding);
       it != h.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    ++codings;
    const auto v = trim_ows(it->value());
    if (codings > 1 || !beast::iequals(v, "chunked")) return text(501, "unsupported transfer-encoding");
  }
  const auto hosts = h.count(bhttp::field::host);
  if (h.version() >= 11 && hosts == 0) return text(400, "missing host header");
  // Two hosts leave it to each proxy on the way which site is meant.
  if (hosts > 1) return text(400, "more than one host header");
  return std::nullopt;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const Router& router, ConnectionSlots& slots,
                       const ConnectionLimits& limits, AccessLog* log, metrics::Metrics* metrics)
    : stream_(std::move(socket)), router_(router), slots_(slots), limits_(limits), body_budget_(&limits.budget),
      log_(log), metrics_(metrics), pace_timer_(stream_.get_executor()) {
  boost::system::error_code ec;
  peer_ = stream_.socket().remote_endpoint(ec).address();
  // Reads are sized by the buffer's free space: start large enough for 64 KiB reads.
  buffer_.reserve(64 * 1024);
  slots_.opened();
}

Connection::~Connection() {
  set_idle(false);
  if (counted_) slots_.leave(*counted_);
  slots_.closed();
}

bool Connection::count_client(const asio::ip::address& client) {
  if (counted_ && *counted_ == client) return true;
  if (!slots_.enter(client)) return false;
  if (counted_) slots_.leave(*counted_);
  counted_ = client;
  return true;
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
      // Still waiting for a request or for its lagging body (it may have moved on since): end
      // the wait.
      if (auto self = weak.lock(); self && self->idle_ticket_) {
        self->evicted_ = true;
        self->stream_.cancel();
      }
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
  auto declared = header_parser_->content_length();
  // Refuse a declared length over the limit, or over the whole budget, before reading a byte.
  if (declared && (*declared > limit || *declared > body_budget_->capacity())) {
    broken_ = true;
    co_return text(413, kBodyTooLarge);
  }
  // (Not a conditional expression: g++ 12 destroys a co_await's result twice in one.)
  std::optional<Response> failed;
  if (declared)
    failed = co_await read_sized(*declared, out);
  else
    failed = co_await read_chunked(limit, out);
  if (failed) {
    out.clear();
    co_return std::move(*failed);
  }
  body_consumed_ = true;
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> Connection::read_sized(std::uint64_t size, std::string& out) {
  // Read straight into the final buffer: no parser, no second copy. Left uninitialised, so
  // pages not yet written cost nothing; every byte is overwritten by the reads below. (g++ 12
  // hands the callback the capacity, not the size asked for, so return the size explicitly.)
  const auto whole = static_cast<std::size_t>(size);
  out.resize_and_overwrite(whole, [whole](char*, std::size_t) { return whole; });
  std::size_t got = 0;
  bool continued = false;
  while (got < whole) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(whole - got, std::clamp<std::uint64_t>(got, kFirstStep, kMaxStep)));
    if (auto refused = co_await lease_to(got + step)) co_return std::move(*refused);
    // A client that waits for an interim answer sends nothing before there is room for it.
    if (!continued) {
      continued = true;
      if (auto failed = co_await send_continue()) co_return std::move(*failed);
    }
    if (auto failed = co_await fill(std::span<char>(out.data() + got, step))) co_return std::move(*failed);
    got += step;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> Connection::read_chunked(std::uint64_t limit, std::string& out) {
  if (auto failed = co_await send_continue()) co_return std::move(*failed);
  // The parser undoes the framing and enforces the limit as data arrives.
  body_parser_.emplace(std::move(*header_parser_));
  auto& bp = *body_parser_;
  bp.body_limit(limit);
  while (!bp.is_done()) {
    // One read adds at most the buffer's capacity to the body: lease that much ahead of it.
    if (auto refused = co_await lease_to(bp.get().body().size() + buffer_.capacity())) co_return std::move(*refused);
    before_body_read();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, bp, use_tuple);
    received_ += n;
    if (auto slow = after_body_read(n, ec)) co_return std::move(*slow);
    if (ec) {
      broken_ = true;
      if (ec == bhttp::error::body_limit) co_return text(413, kBodyTooLarge);
      co_return text(400, "Failed to buffer the request body: " + ec.message());
    }
  }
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
  if (got > 0) {
    start_pace();
    window_bytes_ += got;
  }
  while (got < into.size()) {
    before_body_read();
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data() + got, into.size() - got), use_tuple);
    received_ += n;
    if (auto slow = after_body_read(n, ec)) co_return std::move(*slow);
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
  if (bytes > body_budget_->capacity() - std::min(body_budget_->capacity(), body_lease_.bytes())) {
    broken_ = true;
    co_return text(413, kBodyTooLarge);
  }
  // (No co_return inside a switch: g++ 12 miscompiles it into a trap.)
  const auto asked = std::chrono::steady_clock::now();
  const auto outcome = co_await body_budget_->acquire(bytes, kBodyStallTimeout, body_lease_);
  // Time spent waiting for room is the server's, not the client's: its pace skips it.
  if (pacing_) window_start_ += std::chrono::steady_clock::now() - asked;
  if (outcome == MemoryBudget::Outcome::granted) co_return std::nullopt;
  broken_ = true;
  co_return text(outcome == MemoryBudget::Outcome::too_large ? 413 : 503,
                 outcome == MemoryBudget::Outcome::too_large ? kBodyTooLarge : kBudgetExhausted);
}

asio::awaitable<std::optional<Response>> Connection::lease_to(std::uint64_t total) {
  if (total <= body_lease_.bytes()) co_return std::nullopt;
  co_return co_await lease(total - body_lease_.bytes());
}

asio::awaitable<std::optional<Response>> Connection::lease_more(std::uint64_t bytes) {
  if (bytes == 0) co_return std::nullopt;
  co_return co_await lease(bytes);
}

void Connection::start_pace() {
  if (pacing_) return;
  pacing_ = true;
  window_start_ = std::chrono::steady_clock::now();
  window_bytes_ = 0;
}

void Connection::before_body_read() {
  start_pace();
  const std::uint64_t rate = limits_.min_body_rate;
  if (rate == 0) {
    stream_.expires_after(kBodyStallTimeout);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // A window that has its bytes already still needs the next one to begin in time.
  const std::uint64_t owed = rate * static_cast<std::uint64_t>(kRateWindow.count());
  const auto window_end = window_start_ + (window_bytes_ >= owed ? 2 * kRateWindow : kRateWindow);
  pace_deadline_ = std::min(window_end, now + kBodyStallTimeout);
  // From then on, with nothing more arriving, the body lags behind the pace.
  const auto lags = window_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(window_bytes_) /
                                                                      static_cast<double>(rate)));
  stream_.expires_never();
  arm_pace(std::min(lags, pace_deadline_), ++body_reads_);
}

void Connection::arm_pace(std::chrono::steady_clock::time_point at, std::uint64_t read) {
  pace_timer_.expires_at(at);
  pace_timer_.async_wait([weak = weak_from_this(), read](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    // Its read may have finished just before: the timer belongs to that read alone.
    if (!self || self->body_reads_ != read) return;
    if (std::chrono::steady_clock::now() >= self->pace_deadline_) {
      // Cancelled, not closed: the 408 can still go out.
      self->too_slow_ = true;
      self->stream_.socket().cancel();
      return;
    }
    // Lagging: the connection may be closed to make room, as an idle one may.
    self->set_idle(true);
    self->arm_pace(self->pace_deadline_, read);
  });
}

std::optional<Response> Connection::after_body_read(std::size_t n, const beast::error_code& ec) {
  set_idle(false);
  pace_timer_.cancel();
  ++body_reads_;
  window_bytes_ += n;
  const std::uint64_t rate = limits_.min_body_rate;
  if (ec) {
    if (evicted_ || too_slow_) {
      broken_ = true;
      return text(408, kBodyTooSlow);
    }
    return std::nullopt;
  }
  if (rate == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration<double>(now - window_start_);
  if (elapsed < kRateWindow) return std::nullopt;
  if (static_cast<double>(window_bytes_) < static_cast<double>(rate) * elapsed.count()) {
    broken_ = true;
    return text(408, kBodyTooSlow);
  }
  window_start_ = now;
  window_bytes_ = 0;
  return std::nullopt;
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

asio::awaitable<bool> Connection::send_file(const os::VerifiedFile& file) {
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
  const auto& trusted = limits_.trusted_proxies;
  // A proxy's connections carry many clients: each request counts its own (below).
  if (std::find(trusted.begin(), trusted.end(), unmapped(peer_)) == trusted.end() && !count_client(unmapped(peer_))) {
    const auto at = std::chrono::system_clock::now();
    const auto started = std::chrono::steady_clock::now();
    co_await write(text(429, kTooManyConnections), false, false);
    record_request(nullptr, at, started, sent_status_);
    co_return;
  }
  for (;;) {
    header_parser_.emplace();
    body_parser_.reset();
    received_ = 0;
    body_budget_ = &limits_.budget;
    pacing_ = false;
    evicted_ = false;
    too_slow_ = false;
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
    if (!trusted.empty() && !count_client(client_address(peer_, hreq, trusted))) {
      co_await write(text(429, kTooManyConnections), head, false);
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
