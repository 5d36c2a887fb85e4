/*
 * Provides builders for Response values and the serializer for their status line and headers. Also
 * holds Request accessors that split the target and pass body reading, budget leasing and the
 * peer-close wait on to the owning Connection. write_head fills a reused string and refuses
 * headers that would break the message framing.
 */
#include "server/http/message.hpp"

#include "server/http/connection.hpp"

#include <charconv>

namespace server::http {

Response text(unsigned status, std::string body) {
  return Response{status, kTextPlain, std::move(body), {}, nullptr};
}

Response json(std::string body) { return Response{200, kJson, std::move(body), {}, nullptr}; }

Response octets(std::string body) { return Response{200, kOctetStream, std::move(body), {}, nullptr}; }

Response octets(os::VerifiedFile file) {
  // The body string stays empty; write_head takes Content-Length from the file's size instead.
  return Response{200, kOctetStream, {}, {}, std::make_shared<const os::VerifiedFile>(std::move(file))};
}

Response see_other(std::string location) {
  // An empty content type makes write_head send no Content-Type header.
  Response r{303, "", "", {}, nullptr};
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response empty(unsigned status) { return Response{status, "", "", {}, nullptr}; }

bool write_head(const Response& r, bool keep_alive, std::string& out) {
  // Written by hand into a buffer the connection keeps: a reply head is a few short lines, and
  // building a header container for each reply was a measurable share of a small GET.
  out.clear();
  // 24 characters hold any 64-bit number (at most 20 digits). Each view number returns points into
  // this buffer, so it is appended before number is called again.
  char digits[24];
  auto number = [&digits](std::uint64_t v) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
  };
  out.append("HTTP/1.1 ").append(number(r.status)).append(" ");
  out.append(bhttp::obsolete_reason(bhttp::int_to_status(r.status))).append("\r\n");
  // A line break in a value would let it write headers (or a body) of its own.
  auto clean = [](std::string_view v) { return v.find_first_of("\r\n\0", 0, 3) == std::string_view::npos; };
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  if (!r.content_type.empty()) {
    if (!clean(r.content_type)) return false;
    field("Content-Type", r.content_type);
  }
  for (const auto& [k, v] : r.headers) {
    // A name is refused when it is empty or contains a colon, space, tab, CR or LF, any of which
    // would end or split the header line.
    if (k.empty() || k.find_first_of(": \t\r\n") != std::string::npos || !clean(v)) return false;
    field(k, v);
  }
  // HTTP/1.1 keeps connections open by default, so only closing needs a header.
  if (!keep_alive) field("Connection", "close");
  // Always written, even as 0, so the peer knows where the reply ends on a kept connection.
  field("Content-Length", number(r.file ? r.file->size() : r.body.size()));
  out.append("\r\n");
  return true;
}

std::string_view Request::path() const {
  std::string_view t = target_;
  // When there is no '?', find returns npos and substr keeps the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

const bhttp::fields& Request::headers() const { return conn_.headers(); }

// When a header is repeated, find returns its first occurrence.
std::optional<std::string_view> Request::header(bhttp::field f) const {
  const auto& h = headers();
  auto it = h.find(f);
  if (it == h.end()) return std::nullopt;
  return it->value();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  const auto& h = headers();
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  return it->value();
}

boost::asio::awaitable<std::optional<Response>> Request::read_body(std::string& out) {
  // body_limit is read when the call is made, so the router must set it before the handler reads.
  co_return co_await conn_.read_body(body_limit, out);
}

boost::asio::awaitable<std::expected<std::size_t, Response>> Request::read_body_part(std::span<char> into) {
  co_return co_await conn_.read_body_part(body_limit, into);
}

boost::asio::awaitable<std::optional<Response>> Request::lease(std::uint64_t bytes) {
  co_return co_await conn_.lease_more(bytes);
}

void Request::use_anonymous_budget() { conn_.use_anonymous_budget(); }

bool Request::body_done() const {
  return conn_.body_done();
}

std::optional<std::uint64_t> Request::body_length() const {
  return conn_.body_length();
}

boost::asio::awaitable<void> Request::peer_closed() { return conn_.peer_closed(); }

}  // namespace server::http
