/*
 * Appends Prometheus exposition lines to one growing string. family writes a HELP and TYPE header;
 * sample, histogram, counter and gauge write value lines through head, which formats the name and
 * label set. Callers write family before that family's samples, and take moves the string out.
 */
#include "server/metrics/text.hpp"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

// Label values escape backslash, double quote and line feed; HELP text the first and last.
void append_escaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
}

void append_number(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v > 0 ? "+Inf" : "-Inf"; return; }
  // Shortest round-trip digits in %g style ("0.0001", not "1e-04"), as other exporters write
  // bucket bounds.
  char buf[32];
  // 32 bytes exceed the longest shortest-round-trip double, so the conversion fits and ec is not
  // checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  out.append(buf, end);
}

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  // 24 bytes hold the 20 digits of the largest uint64.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void Text::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Text::head(std::string_view name, Labels labels, std::string_view extra_name, std::string_view extra_value) {
  out_ += name;
  // No labels and no extra label: a bare name and a space, never empty braces.
  if (labels.size() == 0 && extra_name.empty()) {
    out_ += ' ';
    return;
  }
  // sep starts as '{' and turns into ',' after the first pair, giving {a="x",b="y"} with the extra
  // label last.
  char sep = '{';
  auto add = [&](std::string_view k, std::string_view v) {
    out_ += sep;
    out_ += k;
    out_ += "=\"";
    append_escaped(out_, v, true);
    out_ += '"';
    sep = ',';
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (!extra_name.empty()) add(extra_name, extra_value);
  out_ += "} ";
}

void Text::sample(std::string_view name, Labels labels, double value) {
  head(name, labels);
  append_number(out_, value);
  out_ += '\n';
}

void Text::sample(std::string_view name, Labels labels, std::uint64_t value) {
  head(name, labels);
  append_number(out_, value);
  out_ += '\n';
}

void Text::histogram(std::string_view name, Labels labels, const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
    std::string le;
    // Bounds print as "0.0001" through "5", so the le values match the bound table exactly.
    append_number(le, kDurationBounds[i]);
    head(bucket, labels, "le", le);
    append_number(out_, h.cumulative[i]);
    out_ += '\n';
  }
  // The +Inf bucket carries count, which snapshot never makes smaller than the last cumulative
  // value, so the buckets stay non-decreasing.
  head(bucket, labels, "le", "+Inf");
  append_number(out_, h.count);
  out_ += '\n';
  head(std::string(name) + "_sum", labels);
  append_number(out_, h.sum);
  out_ += '\n';
  head(std::string(name) + "_count", labels);
  append_number(out_, h.count);
  out_ += '\n';
}

void Text::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, "counter", help);
  sample(name, {}, value);
}

void Text::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

}  // namespace metrics
