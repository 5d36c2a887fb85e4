#pragma once
// Extraction of request parts with the framework's rejection replies: path segments,
// query records, JSON and form bodies. Handlers call these in the order the request's
// parts are to be judged: path and query before the body.

#include <expected>
#include <string>
#include <string_view>

#include "core/api.hpp"
#include "server/http/message.hpp"

namespace server::http {

// Percent-decodes capture i of the matched route; 400 "Invalid URL: ..." if it is not UTF-8.
std::expected<std::string, Response> path_param(const Request& req, std::size_t i);

// Returns the reply for a query string that does not read as the handler's record.
Response query_rejection(const std::string& reason);

// Reads the query record T (core::read_query<T>); 400 "Failed to deserialize query string: ...".
template <class T>
std::expected<T, Response> query(const Request& req) {
  auto r = core::read_query<T>(req.query());
  if (!r) return std::unexpected(query_rejection(r.error()));
  return std::move(*r);
}

// True for application/json and any application/...+json type, parameters allowed.
bool is_json_content_type(std::string_view value);
// True for application/x-www-form-urlencoded, parameters allowed.
bool is_form_content_type(std::string_view value);

// Turns a JSON body reading failure into its reply: 400 for malformed JSON, 422 for the wrong shape.
Response json_rejection(const core::BodyError& e);

// Reads a JSON body into T: 415 without a JSON content type, then the body limits, then 400/422.
template <class T>
boost::asio::awaitable<std::expected<T, Response>> json_body(Request& req) {
  auto ct = req.header(bhttp::field::content_type);
  if (!ct || !is_json_content_type(*ct))
    co_return std::unexpected(text(415, "Expected request with `Content-Type: application/json`"));
  std::string body;
  if (auto err = co_await req.read_body(body)) co_return std::unexpected(std::move(*err));
  auto r = core::read_body<T>(body);
  if (!r) co_return std::unexpected(json_rejection(r.error()));
  co_return std::move(*r);
}

// Reads a form body after checking its content type (415 otherwise); the caller decodes it.
boost::asio::awaitable<std::expected<std::string, Response>> form_body(Request& req);
// Returns the reply for a form body that does not read as the handler's record (422).
Response form_rejection(const std::string& reason);

}  // namespace server::http
