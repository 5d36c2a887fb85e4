// The scrape page's text: histogram buckets, label escaping, and bounded route labels.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "server/metrics/metrics.hpp"
#include "server/metrics/text.hpp"

namespace {

using namespace std::chrono_literals;

bool has_line(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos || page.starts_with(line + "\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndCountEveryObservation) {
  metrics::Histogram h;
  h.observe(300us);  // <= 0.0005
  h.observe(2ms);    // <= 0.0025
  h.observe(10s);    // over every bound
  h.observe(-1ms);   // a clock that went back counts as zero
  metrics::Text t;
  t.family("x_seconds", "histogram", "help");
  t.histogram("x_seconds", {{"route", "/a"}}, h.snapshot());
  const std::string page = t.take();
  for (const char* line : {"x_seconds_bucket{route=\"/a\",le=\"0.0001\"} 1",
                           "x_seconds_bucket{route=\"/a\",le=\"0.0005\"} 2",
                           "x_seconds_bucket{route=\"/a\",le=\"0.0025\"} 3",
                           "x_seconds_bucket{route=\"/a\",le=\"5\"} 3",
                           "x_seconds_bucket{route=\"/a\",le=\"+Inf\"} 4",
                           "x_seconds_count{route=\"/a\"} 4",
                           "x_seconds_sum{route=\"/a\"} 10.0023"})
    EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
}

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  metrics::Text t;
  t.family("y_total", "counter", "a \\ help\nline");
  t.sample("y_total", {{"v", "q\"b\\n\nz"}}, std::uint64_t{7});
  EXPECT_EQ(t.take(), "# HELP y_total a \\\\ help\\nline\n# TYPE y_total counter\ny_total{v=\"q\\\"b\\\\n\\nz\"} 7\n");
}

TEST(MetricsText, RequestsWithoutARouteShareOneSeries) {
  metrics::Metrics m;
  m.request("GET", "", 404, 1ms, 10, 20);
  m.request("GET", "", 404, 1ms, 10, 20);
  m.request("", "", 400, 1ms, 5, 30);
  m.request("PUT", "/chunks/{hash}", 200, 1ms, 100, 40);
  const std::string page = m.render();
  EXPECT_TRUE(has_line(page, "zelvo_http_requests_total{method=\"GET\",route=\"unmatched\",code=\"404\"} 2"));
  EXPECT_TRUE(has_line(page, "zelvo_http_requests_total{method=\"other\",route=\"unmatched\",code=\"400\"} 1"));
  EXPECT_TRUE(has_line(page, "zelvo_http_requests_total{method=\"PUT\",route=\"/chunks/{hash}\",code=\"200\"} 1"));
  EXPECT_TRUE(has_line(page, "zelvo_http_received_bytes_total 125"));
  EXPECT_TRUE(has_line(page, "zelvo_http_sent_bytes_total 110"));
}

}  // namespace
