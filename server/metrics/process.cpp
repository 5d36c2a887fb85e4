/*
 * Reads the process's CPU time, start time, memory sizes and descriptor figures from /proc and
 * getrlimit and appends them to a Text page. A figure is written only when its source could be
 * read, so an unreadable or short /proc file drops families instead of failing the scrape.
 */
#include "server/metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace metrics {

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path);
  // An unreadable file yields an empty string, which both callers turn into "no data".
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fields of /proc/self/stat from the state on (field 3); the command name before it may hold
// blanks and parentheses, so the split starts after its last ')'.
std::vector<std::string> stat_fields() {
  const std::string stat = read_all("/proc/self/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

std::optional<double> boot_time() {
  std::istringstream in(read_all("/proc/stat"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  return std::nullopt;
}

}  // namespace

void write_process(Text& out) {
  const auto f = stat_fields();
  // stat gives CPU and start times in clock ticks; the ticks > 0 test below also rules out the -1
  // sysconf returns on error.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Field n of stat(5) is f[n - 3].
  auto field = [&f](std::size_t n) { return std::strtod(f[n - 3].c_str(), nullptr); };
  // Field 24 is f[21], the highest index read, so 22 fields must be present.
  if (f.size() >= 22 && ticks > 0) {
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, (field(14) + field(15)) / ticks);
    if (auto boot = boot_time())
      out.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                *boot + field(22) / ticks);
    out.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23));
    // Resident size comes in pages; virtual size is already in bytes.
    out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", field(24) * page);
  }
  std::error_code ec;
  double open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  // The listing's own descriptor is counted too, as other exporters count it.
  if (!ec) out.gauge("process_open_fds", "Number of open file descriptors.", open);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    out.gauge("process_max_fds", "Maximum number of open file descriptors.",
              lim.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(lim.rlim_cur));
}

}  // namespace metrics
