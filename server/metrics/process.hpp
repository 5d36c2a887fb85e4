#pragma once
// The standard process metrics every Prometheus client library exports, under the same names
// (process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_start_time_seconds), read from /proc at each scrape.

#include "server/metrics/text.hpp"

namespace metrics {

// Appends the process families; a figure /proc does not give is left out.
void write_process(Text& out);

}  // namespace metrics
