#pragma once
// Text: a scrape page in the Prometheus text exposition format (version 0.0.4), written
// family by family: a family's HELP and TYPE lines, then its samples.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "server/metrics/histogram.hpp"

namespace metrics {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Text {
 public:
  // Starts a family; type is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  // The _bucket, _sum and _count samples of one labelled histogram of the current family.
  void histogram(std::string_view name, Labels labels, const Histogram::Snapshot& h);

  // Shorthands for a family of one unlabelled sample.
  void counter(std::string_view name, std::string_view help, std::uint64_t value);
  void gauge(std::string_view name, std::string_view help, double value);

  std::string take() { return std::move(out_); }

 private:
  void head(std::string_view name, Labels labels, std::string_view extra_name = {},
            std::string_view extra_value = {});

  std::string out_;
};

}  // namespace metrics
