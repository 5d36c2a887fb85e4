/*
 * Turns route captures, query strings, content types and bodies into values or the framework's
 * rejection replies. Path segments are percent-decoded, then checked as UTF-8. Media types are
 * compared lower-case with parameters dropped. A failed JSON body gets 400 when the text does not
 * parse and 422 when it parses into the wrong shape.
 */
#include "server/http/extract.hpp"

#include "core/format.hpp"

namespace server::http {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Requires two characters after the '%': in "a%41" (size 4) i is 1 and 3 < 4, giving 'A'. A
    // trailing "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoding can yield any byte, including '/', so the UTF-8 check afterwards is what
        // rejects bad sequences.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::expected<std::string, Response> path_param(const Request& req, std::size_t i) {
  // at() throws std::out_of_range when i is past the route's captures.
  std::string decoded = percent_decode(req.params.at(i));
  if (!core::is_valid_utf8(decoded))
    return std::unexpected(text(400, "Invalid URL: Cannot parse `" + std::string(req.params.at(i)) +
                                         "` as a percent-encoded UTF-8 path segment"));
  return decoded;
}

Response query_rejection(const std::string& reason) {
  return text(400, "Failed to deserialize query string: " + reason);
}

namespace {

// Splits "type/subtype; params" into lower-case type and subtype.
std::pair<std::string, std::string> media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string v(value);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto slash = v.find('/');
  // With no slash the whole value is the type and the subtype is empty, so neither content-type
  // check matches.
  if (slash == std::string::npos) return {v, ""};
  return {v.substr(0, slash), v.substr(slash + 1)};
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  auto [type, subtype] = media_type(value);
  // "Application/Problem+JSON; charset=utf-8" gives application and problem+json, so this returns
  // true.
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

bool is_form_content_type(std::string_view value) {
  auto [type, subtype] = media_type(value);
  return type == "application" && subtype == "x-www-form-urlencoded";
}

Response json_rejection(const core::BodyError& e) {
  // The syntax flag picks the status: 400 for text that is not JSON, 422 for JSON of the wrong
  // shape.
  if (e.syntax) return text(400, "Failed to parse the request body as JSON: " + e.message);
  return text(422, "Failed to deserialize the JSON body into the target type: " + e.message);
}

boost::asio::awaitable<std::expected<std::string, Response>> form_body(Request& req) {
  auto ct = req.header(bhttp::field::content_type);
  // The content type is checked before any body bytes are read, so a wrong type is rejected
  // without reading the body.
  if (!ct || !is_form_content_type(*ct))
    co_return std::unexpected(
        text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"));
  std::string body;
  if (auto err = co_await req.read_body(body)) co_return std::unexpected(std::move(*err));
  co_return body;
}

Response form_rejection(const std::string& reason) {
  return text(422, "Failed to deserialize form body: " + reason);
}

}  // namespace server::http
