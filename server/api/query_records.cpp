/*
 * Template specialisations of core::read_query, one per query record in query_records.hpp. Each
 * one builds a FormReader, registers the record's fields by key as required or optional, and lets
 * read_record fill the record from the raw query string or return the error text.
 */
#include "server/api/query_records.hpp"

#include <utility>

namespace core {

template <>
std::expected<server::StreamKey, std::string> read_query<server::StreamKey>(std::string_view raw_query) {
  server::StreamKey r;
  FormReader reader;
  reader.required("game", r.game).required("platform", r.platform);
  return reader.read_record(raw_query, r);
}

template <>
std::expected<server::StreamHistoryKey, std::string> read_query<server::StreamHistoryKey>(
    std::string_view raw_query) {
  server::StreamHistoryKey r;
  FormReader reader;
  reader.required("game", r.game).required("platform", r.platform).optional("limit", r.limit);
  return reader.read_record(raw_query, r);
}

template <>
std::expected<server::EventsQuery, std::string> read_query<server::EventsQuery>(std::string_view raw_query) {
  server::EventsQuery r;
  FormReader reader;
  // Every key here is optional, so an empty query string gives a record with both fields unset.
  reader.optional("game", r.game).optional("limit", r.limit);
  return reader.read_record(raw_query, r);
}

template <>
std::expected<server::StreamsFilter, std::string> read_query<server::StreamsFilter>(std::string_view raw_query) {
  server::StreamsFilter r;
  FormReader reader;
  reader.optional("game", r.game);
  return reader.read_record(raw_query, r);
}

}  // namespace core
