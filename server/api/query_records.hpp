#pragma once
// Query records read only by the stream and event endpoints. Plain data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/api.hpp"

namespace server {

struct StreamKey {
  std::string game{};
  std::string platform{};
};

struct StreamHistoryKey {
  std::string game{};
  std::string platform{};
  std::optional<std::uint32_t> limit{};
};

struct EventsQuery {
  std::optional<std::string> game{};
  std::optional<std::uint32_t> limit{};
};

struct StreamsFilter {
  std::optional<std::string> game{};
};

}  // namespace server

namespace core {

// Each reads its record from the raw query string with the rules of core::FormReader.
template <> std::expected<server::StreamKey, std::string> read_query<server::StreamKey>(std::string_view raw_query);
template <>
std::expected<server::StreamHistoryKey, std::string> read_query<server::StreamHistoryKey>(std::string_view raw_query);
template <> std::expected<server::EventsQuery, std::string> read_query<server::EventsQuery>(std::string_view raw_query);
template <>
std::expected<server::StreamsFilter, std::string> read_query<server::StreamsFilter>(std::string_view raw_query);

}  // namespace core
