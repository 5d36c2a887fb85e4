#pragma once
// Extraction of request parts with the framework's rejection replies: path segments,
// query records, JSON and form bodies.

#include <expected>
#include <string>

#include "server/http/message.hpp"

namespace server::http {

// Percent-decodes capture i of the matched route; 400 "Invalid URL: ..." if it is not UTF-8.
std::expected<std::string, Response> path_param(const Request& req, std::size_t i);

}  // namespace server::http
