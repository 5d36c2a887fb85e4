// GET /metrics: who may read it on the server's address and on a listener of its own, and a
// real Prometheus scraping both and seeing the traffic the test made.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "harness.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// Hashes the bytes with core::ChunkHash and returns the hex form, which is how the /chunks/ routes
// name a chunk in their path.
std::string hex_of(const std::string& bytes) { return core::ChunkHash::of(bytes).to_hex(); }

TEST(Metrics, ThePageNeedsAnAdminTokenExceptOnItsOwnListener) {
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store";
  const std::string admin = e2e::create_token(root, "boss", true);
  const std::string user = e2e::create_token(root, "ana");
  const std::uint16_t metrics_port = e2e::free_port();
  // A bare port binds the loopback interface. The daily sweep runs at the start.
  e2e::ServerProcess server(root, {"--metrics-addr", std::to_string(metrics_port)});
  EXPECT_NE(server.out().find("metrics on http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"),
            std::string::npos);

  struct Case {
    const char* who;
    std::string token;
    unsigned status;
  };
  // Order matters: "nobody" runs first and gets the only 401 that exists before the admin reads
  // the page, so the admin sees the GET /metrics 401 counter at exactly 1. If the made-up token
  // case ran before the admin, the counter would read 2 and the check below would fail.
  for (const auto& c : {Case{"nobody", "", 401}, Case{"a user", user, 403}, Case{"an admin", admin, 200},
                        Case{"a made-up token", "zz_" + std::string(64, '0'), 401}}) {
    SCOPED_TRACE(c.who);
    // An empty token picks the plain request, which is sent with no credentials at all.
    auto reply = c.token.empty() ? server.request("GET", "/metrics") : server.authed(c.token, "GET", "/metrics");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(reply.body.find("\nzelvo_http_requests_total{method=\"GET\",route=\"/metrics\",code=\"401\"} 1\n"),
                std::string::npos);
    } else {
      // A refused reply must carry no metric text, so the check looks for the prefix that every
      // server metric shares.
      EXPECT_EQ(reply.body.find("zelvo_"), std::string::npos);
    }
  }

  // The listener of its own serves the page to anyone who reaches it, and nothing else.
  auto raw = e2e::raw_exchange(metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // On the separate listener, a request with no token at all still gets 200.
  EXPECT_EQ(e2e::status_of(raw), 200u);
  // Process-level figures such as open file descriptors come from this listener too, not only the
  // zelvo_ ones.
  EXPECT_NE(raw.find("\nprocess_open_fds "), std::string::npos);
  raw = e2e::raw_exchange(metrics_port, "GET /streams HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Any other path on this listener is 404, even one that the main address serves.
  EXPECT_EQ(e2e::status_of(raw), 404u);

  // The start's sweep is reported once it has ended.
  std::string page;
  // The start-up sweep may still be running, so the page is polled every 20 ms, up to 500 times
  // (about 10 s), until the sweep's ok counter reaches 1.
  for (int i = 0; i < 500 && page.find("\nzelvo_gc_runs_total{result=\"ok\"} 1\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    page = server.authed(admin, "GET", "/metrics").body;
  }
  EXPECT_NE(page.find("\nzelvo_gc_runs_total{result=\"ok\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nzelvo_gc_last_success 1\n"), std::string::npos);
  // The store is new, so the finished sweep has removed no chunks.
  EXPECT_NE(page.find("\nzelvo_gc_last_removed_chunks 0\n"), std::string::npos);
}

// A Prometheus of the test's own, on loopback, stopped by its PID.
class Prometheus {
 public:
  // The port is picked before the process starts so that the query method can reach Prometheus
  // later. Start-up output goes to the log file, which failures print.
  Prometheus(const fs::path& dir, const std::string& config) : port_(e2e::free_port()) {
    e2e::write_file(dir / "prometheus.yml", config);
    log_ = dir / "prometheus.log";
    pid_ = e2e::start_program({"/usr/bin/prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                               "--storage.tsdb.path=" + (dir / "tsdb").string(),
                               "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                              log_.string());
  }
  ~Prometheus() {
    // A pid of zero or less means there is no child to stop or reap.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // After SIGTERM, waits up to 500 × 20 ms for the child to exit. If it has not, it is killed
    // and reaped with a blocking wait.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Copying is disabled so that only one object signals and reaps this PID.
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  std::string log() const { return e2e::read_file(log_); }

  // The query API's result: one value per series, or an empty list.
  std::vector<double> query(const std::string& promql) const {
    // With -G, the URL-encoded PromQL goes into the query string. --max-time stops one stuck call
    // from using up the caller's deadline.
    auto r = e2e::run_program("/usr/bin/curl", {"-s", "-G", "--max-time", "5", "--data-urlencode", "query=" + promql,
                                                "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query"});
    std::vector<double> out;
    boost::system::error_code ec;
    auto doc = boost::json::parse(r.out, ec);
    // A failed curl call or an error body gives an empty list, which the caller treats as "not
    // yet" and retries.
    if (ec || !doc.is_object()) return out;
    const auto* data = doc.as_object().if_contains("data");
    if (!data || !data->is_object()) return out;
    const auto* result = data->as_object().if_contains("result");
    if (!result || !result->is_array()) return out;
    for (const auto& series : result->as_array())
      out.push_back(std::stod(std::string(series.at("value").as_array().at(1).as_string())));
    return out;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  fs::path log_;
};

TEST(Prometheus, ScrapesTheServerAndSeesItsTraffic) {
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store";
  const std::string admin = e2e::create_token(root, "boss", true);
  const std::string user = e2e::create_token(root, "ana");
  const std::uint16_t metrics_port = e2e::free_port();
  e2e::ServerProcess server(root, {"--no-gc", "--metrics-addr", "127.0.0.1:" + std::to_string(metrics_port)});

  // The admin token reaches Prometheus in a file, never on its command line.
  e2e::write_file(dir.path() / "admin-token", admin);
  // The zelvo job scrapes the separate listener with no credentials. The zelvo-admin job scrapes
  // the main port, sending the token from the file. A 1 s interval keeps the waits below short.
  Prometheus prometheus(dir.path(), "global:\n"
                                    "  scrape_interval: 1s\n"
                                    "  scrape_timeout: 1s\n"
                                    "scrape_configs:\n"
                                    "  - job_name: zelvo\n"
                                    "    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" + std::to_string(metrics_port) + "']\n"
                                    "  - job_name: zelvo-admin\n"
                                    "    authorization:\n"
                                    "      credentials_file: " + (dir / "admin-token") + "\n"
                                    "    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" + std::to_string(server.port()) + "']\n");

  // Three chunks stored, one of them sent twice; a body that lies about its name; two GETs;
  // a /have of five hashes, two of them unknown.
  const std::vector<std::string> chunks{std::string(1000, 'a'), std::string(2000, 'b'), std::string(3000, 'c')};
  // 1000 + 2000 + 3000 bytes gives the 3 chunks and 6000 stored bytes that are expected below.
  for (const auto& c : chunks) ASSERT_EQ(server.authed(user, "PUT", "/chunks/" + hex_of(c), c).status, 200u);
  // Repeating chunks[0] makes 4 PUT 200 replies, but the stored counts stay at 3 and 6000.
  ASSERT_EQ(server.authed(user, "PUT", "/chunks/" + hex_of(chunks[0]), chunks[0]).status, 200u);
  // The body does not hash to the name in the URL, so it is refused with 400. This counts one
  // upload verification failure.
  ASSERT_EQ(server.authed(user, "PUT", "/chunks/" + hex_of("other"), "not other").status, 400u);
  // Two reads of chunk b give a served count of 2 and a GET duration count of 2.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(server.authed(user, "GET", "/chunks/" + hex_of(chunks[1])).status, 200u);
  std::string have;
  auto raw_hash = [](const std::string& bytes) {
    // /have takes raw 16-byte hashes back to back, not hex.
    return std::string(reinterpret_cast<const char*>(core::ChunkHash::of(bytes).bytes.data()), 16);
  };
  for (const auto& c : chunks) have += raw_hash(c);
  for (const auto* s : {"x", "y"}) have += raw_hash(s);
  auto missing = server.authed(user, "POST", "/have", have);
  ASSERT_EQ(missing.status, 200u);
  // 32 bytes is the two hashes for "x" and "y", which were never stored. Five hashes were asked
  // about and two were missing.
  ASSERT_EQ(missing.body.size(), 32u);

  struct Expect {
    std::string query;
    double value;
  };
  const std::vector<Expect> expected{
      {"up{job=\"zelvo\"}", 1},
      {"up{job=\"zelvo-admin\"}", 1},
      {"zelvo_chunks_stored_total{job=\"zelvo\"}", 3},
      {"zelvo_chunk_bytes_stored_total{job=\"zelvo\"}", 6000},
      {"zelvo_http_requests_total{job=\"zelvo\",method=\"PUT\",route=\"/chunks/{hash}\",code=\"200\"}", 4},
      {"zelvo_http_requests_total{job=\"zelvo\",method=\"PUT\",route=\"/chunks/{hash}\",code=\"400\"}", 1},
      {"zelvo_verification_failures_total{job=\"zelvo\",source=\"upload\"}", 1},
      {"zelvo_chunks_served_total{job=\"zelvo\"}", 2},
      {"zelvo_http_request_duration_seconds_count{job=\"zelvo\",method=\"GET\",route=\"/chunks/{hash}\"}", 2},
      {"zelvo_have_hashes_total{job=\"zelvo\"}", 5},
      {"zelvo_have_missing_total{job=\"zelvo\"}", 2},
      // The same server seen through the admin-token job.
      {"zelvo_chunks_stored_total{job=\"zelvo-admin\"}", 3},
      // Figures that only have to be there and sensible.
      {"count(process_open_fds{job=\"zelvo\"} > 0)", 1},
      {"count(process_resident_memory_bytes{job=\"zelvo\"} > 0)", 1},
      {"count(zelvo_db_wait_seconds_count{job=\"zelvo\"} > 0)", 1},
      {"count(zelvo_http_sent_bytes_total{job=\"zelvo\"} > 6000)", 1},
  };
  // Scrapes come every second: wait for one that saw all of it, at most 60 s.
  std::vector<double> last;
  // Each query gets its own 60 s deadline. It passes once exactly one series holds the expected
  // value.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.query);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      last = prometheus.query(e.query);
      if ((last.size() == 1 && last[0] == e.value) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Keeping the last reply lets a failure show what Prometheus returned, along with its log,
    // when not exactly one series came back.
    ASSERT_EQ(last.size(), 1u) << prometheus.log();
    EXPECT_EQ(last[0], e.value);
  }
}

}  // namespace
