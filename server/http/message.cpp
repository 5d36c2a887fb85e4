#include "server/http/message.hpp"

#include "server/http/connection.hpp"

namespace server::http {

Response text(unsigned status, std::string body) {
  return Response{status, kTextPlain, std::move(body), {}, nullptr};
}

Response json(std::string body) { return Response{200, kJson, std::move(body), {}, nullptr}; }

Response octets(std::string body) { return Response{200, kOctetStream, std::move(body), {}, nullptr}; }

Response octets(core::VerifiedFile file) {
  return Response{200, kOctetStream, {}, {}, std::make_shared<const core::VerifiedFile>(std::move(file))};
}

Response see_other(std::string location) {
  Response r{303, "", "", {}, nullptr};
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response empty(unsigned status) { return Response{status, "", "", {}, nullptr}; }

std::string_view Request::path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

const bhttp::fields& Request::headers() const { return conn_.headers(); }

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
  co_return co_await conn_.read_body(body_limit, out);
}

boost::asio::awaitable<std::expected<std::size_t, Response>> Request::read_body_part(std::span<char> into) {
  co_return co_await conn_.read_body_part(body_limit, into);
}

bool Request::body_done() const {
  return conn_.body_done();
}

std::optional<std::uint64_t> Request::body_length() const {
  return conn_.body_length();
}

boost::asio::awaitable<void> Request::peer_closed() { return conn_.peer_closed(); }

}  // namespace server::http
