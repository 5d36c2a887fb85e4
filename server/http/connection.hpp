#pragma once
// Connection: one HTTP/1.1 connection served as one coroutine — read the header, route,
// guard, let the handler read the body, write, and loop while keep-alive. Owned by its
// coroutine through a shared pointer; never touched by two threads at once (an eviction from
// another thread is posted to the connection's own loop).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/access_log.hpp"
#include "server/http/connection_slots.hpp"
#include "server/http/memory_budget.hpp"
#include "server/http/message.hpp"
#include "server/http/router.hpp"
#include "server/metrics/metrics.hpp"

namespace server::http {

// What every connection may hold of the server; shared by all of them, read-only.
struct ConnectionLimits {
  MemoryBudget& budget;       // bodies of requests on routes with a guard (a token, a session)
  MemoryBudget& anonymous_budget;  // bodies of routes that need no credentials
  // Bytes per second a body must average over each kRateWindow, or it is ended with 408; 0: none.
  std::uint64_t min_body_rate = 0;
  // Proxies whose X-Forwarded-For names the client that counts against the per-address cap.
  std::vector<boost::asio::ip::address> trusted_proxies;
};

// How long a body's pace is averaged over.
inline constexpr std::chrono::seconds kRateWindow{30};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Counts itself in slots for as long as it lives (and its client against the per-address
  // cap); request bodies are leased from the limits' budgets; each request gets a line in log
  // and is counted in metrics unless they are null. Replies close the connection once slots is
  // draining.
  Connection(boost::asio::ip::tcp::socket socket, const Router& router, ConnectionSlots& slots,
             const ConnectionLimits& limits, AccessLog* log = nullptr, metrics::Metrics* metrics = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the peer closes, an error occurs or keep-alive ends.
  boost::asio::awaitable<void> run();

  // Headers of the request being served.
  const bhttp::fields& headers() const;
  // Reads the current request's body (see Request::read_body).
  boost::asio::awaitable<std::optional<Response>> read_body(std::uint64_t limit, std::string& out);
  // Reads the next part of the current request's body (see Request::read_body_part).
  boost::asio::awaitable<std::expected<std::size_t, Response>> read_body_part(std::uint64_t limit,
                                                                            std::span<char> into);
  // Adds bytes of working memory to the current request's lease (see Request::lease).
  boost::asio::awaitable<std::optional<Response>> lease_more(std::uint64_t bytes);
  // Leases the current request's body from the budget of routes that need no credentials.
  void use_anonymous_budget() { body_budget_ = &limits_.anonymous_budget; }
  // True once the current request's body has been read to its end.
  bool body_done() const noexcept { return body_consumed_; }
  // The current request's declared body length, if it declared one.
  std::optional<std::uint64_t> body_length() const;
  // See Request::peer_closed.
  boost::asio::awaitable<void> peer_closed();

 private:
  // Reads the next request head, at most kHeaderLimit bytes of it in all.
  boost::asio::awaitable<boost::beast::error_code> read_header();
  // Sends the reply; false when the connection failed or must close. Counts what left in sent_
  // and the status it went out with in sent_status_.
  boost::asio::awaitable<bool> write(Response r, bool head, bool keep_alive);
  // Appends the access log line of the request just answered and counts it.
  void record_request(const Request* request, std::chrono::system_clock::time_point at,
                   std::chrono::steady_clock::time_point started, unsigned status);
  // Reads exactly into.size() bytes of a sized body into into; the failure reply if it cannot.
  boost::asio::awaitable<std::optional<Response>> fill(std::span<char> into);
  // Reads a sized body whole into out, leasing it step by step as it arrives.
  boost::asio::awaitable<std::optional<Response>> read_sized(std::uint64_t size, std::string& out);
  // Reads a chunked body whole into out, leasing it as it grows.
  boost::asio::awaitable<std::optional<Response>> read_chunked(std::uint64_t limit, std::string& out);
  // Begins the body's first rate window, once per request.
  void start_pace();
  // Sets the deadline of the next body read and offers the connection for eviction while
  // its body lags behind the minimum rate.
  void before_body_read();
  // Waits for the body's next pace mark of that read: where it starts to lag, then its deadline.
  void arm_pace(std::chrono::steady_clock::time_point at, std::uint64_t read);
  // Counts n body bytes just read; the 408 reply when the body fell behind the minimum rate.
  std::optional<Response> after_body_read(std::size_t n, const boost::beast::error_code& ec);
  // Counts the request's client against the per-address cap; false when it is full.
  bool count_client(const boost::asio::ip::address& client);
  // Answers "Expect: 100-continue" when the request asks for it; the failure reply if that fails.
  boost::asio::awaitable<std::optional<Response>> send_continue();
  // Adds bytes to the body's lease; on failure returns the reply that ends the request.
  boost::asio::awaitable<std::optional<Response>> lease(std::uint64_t bytes);
  // Grows the body's lease to at least total bytes.
  boost::asio::awaitable<std::optional<Response>> lease_to(std::uint64_t total);
  // Sends the whole file with sendfile(2); false when the connection failed or stalled.
  boost::asio::awaitable<bool> send_file(const os::VerifiedFile& file);
  void set_cork(bool on);
  // Offers the connection for eviction while it waits for a request, or withdraws the offer.
  void set_idle(bool idle);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  const Router& router_;
  ConnectionSlots& slots_;
  const ConnectionLimits& limits_;
  MemoryBudget* body_budget_;  // where the current request's body is leased from
  AccessLog* log_;
  metrics::Metrics* metrics_;
  boost::asio::ip::address peer_;
  std::string target_;  // the current request's target, kept for its capacity
  std::string head_;    // the reply head being sent, kept for its capacity
  std::uint64_t sent_ = 0;  // bytes of the last reply that were sent
  unsigned sent_status_ = 0;  // the status the last reply went out with
  std::uint64_t received_ = 0;  // bytes of the current request read so far, head and body
  MemoryBudget::Lease body_lease_;  // the current request's body bytes
  std::optional<ConnectionSlots::Ticket> idle_ticket_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_parser_;
  bool body_consumed_ = true;  // false while a request body is left unread on the wire
  std::optional<std::uint64_t> part_left_;  // bytes of a body read in parts still to come
  std::string whole_body_;                  // a chunked body, read whole and handed out in parts
  std::size_t whole_at_ = 0;
  bool broken_ = false;        // the stream can no longer carry another request
  bool evicted_ = false;       // closed to make room while its body lagged
  bool too_slow_ = false;      // the body read was cut off at its pace's deadline
  std::chrono::steady_clock::time_point pace_deadline_;  // of the body read under way
  std::uint64_t body_reads_ = 0;  // numbers the body reads, so a late deadline hits no other
  // Ends a body read at the pace's deadline without closing the socket, so a 408 can go out.
  boost::asio::steady_timer pace_timer_;
  // The body's pace: bytes read since the current window began.
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  bool pacing_ = false;  // the window has begun (at the body's first read)
  std::optional<boost::asio::ip::address> counted_;  // the client this connection counts against
};

// Text of the 413 reply, and the prefix of other body failures.
inline constexpr const char* kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
// Text of the 503 reply to a body that waited too long for room in the memory budget.
inline constexpr const char* kBudgetExhausted = "too many request bytes in memory, retry later";
// Text of the 408 reply to a body that arrived slower than the minimum rate.
inline constexpr const char* kBodyTooSlow = "Failed to buffer the request body: sent slower than the minimum rate";
// Text of the 429 reply to a client that holds its share of connections already.
inline constexpr const char* kTooManyConnections = "too many connections from one address";

}  // namespace server::http
