/*
 * Keeps byte and chunk counters that any thread bumps with relaxed atomics. When enabled, a drawer
 * thread wakes every 200 ms under mu_ and rewrites one line of standard error. phase and step
 * change the label and reset the phase's count under the same lock, and warn clears the line
 * before printing. stop ends the thread once and clears the line, and the destructor calls it.
 */
#include "client/progress.hpp"

#include <chrono>
#include <cstdio>

#include "core/format.hpp"

namespace client {
namespace {

// The steady clock keeps elapsed times and rates unaffected by changes to the wall clock.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// 12.34 gives "12.3 s", 123 gives "2m 03s", and 3725 gives "1h 02m".
std::string fmt_duration(double s) {
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%dm %02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%dh %02dm", static_cast<int>(s) / 3600, static_cast<int>(s) / 60 % 60);
  }
  return buf;
}

Progress::Progress(std::string verb, std::string new_word, bool enabled)
    : enabled_(enabled), verb_(std::move(verb)), new_word_(std::move(new_word)) {
  start_ns_ = phase_start_ns_ = now_ns();
  if (!enabled_) return;
  // The thread holds mu_ except while waiting. wait_for returns on stop's notify or after 200 ms,
  // and stopping_ is checked again so that no line is drawn after stop.
  drawer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (!stopping_) draw();
    }
  });
}

Progress::~Progress() { stop(); }

void Progress::phase(std::string verb, std::uint64_t total_bytes) {
  std::lock_guard lock(mu_);
  verb_ = std::move(verb);
  step_ = false;
  total_ = total_bytes;
  done_ = 0;
  phase_start_ns_ = now_ns();
}

void Progress::step(std::string verb) {
  std::lock_guard lock(mu_);
  verb_ = std::move(verb);
  step_ = true;
  total_ = 0;
  done_ = 0;
  phase_start_ns_ = now_ns();
  // Drawn now, with mu_ held as draw requires, so the step's name shows without waiting for a
  // tick.
  if (enabled_ && !stopping_) draw();
}

void Progress::warn(const std::string& text) {
  // Under the drawer's lock: no redraw can land between the clearing and the line.
  std::lock_guard lock(mu_);
  // The warning prints even when drawing is disabled; only the clearing depends on it.
  if (enabled_ && !stopping_) std::fprintf(stderr, "\r\x1b[K");
  std::fprintf(stderr, "warning: %s\n", core::printable(text).c_str());
  std::fflush(stderr);
}

double Progress::elapsed() const { return static_cast<double>(now_ns() - start_ns_) / 1e9; }

void Progress::draw() {
  if (step_) {
    std::fprintf(stderr, "\r%s...\x1b[K", verb_.c_str());
    std::fflush(stderr);
    return;
  }
  const std::uint64_t done = done_.load();
  const double secs = static_cast<double>(now_ns() - phase_start_ns_) / 1e9;
  // With 50,000,000 bytes done in 10 s, the rate is 5.0 MB/s; a total of 100,000,000 then gives an
  // ETA of "10.0 s".
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string line = verb_ + " " + core::fmt_bytes(done);
  if (total_ > 0) line += " / " + core::fmt_bytes(total_);
  char buf[64];
  std::snprintf(buf, sizeof buf, "  %.1f MB/s", rate / 1e6);
  line += buf;
  if (total_ > done && rate > 0) line += "  ETA " + fmt_duration(static_cast<double>(total_ - done) / rate);
  line += "  chunks: " + std::to_string(new_chunks_.load()) + " " + new_word_ + ", " +
          std::to_string(reused_.load()) + " reused";
  // Erase to the end of the line so a shorter line leaves no tail.
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
}

void Progress::stop() {
  {
    std::lock_guard lock(mu_);
    // A second call returns here, so the destructor after an explicit stop neither joins nor
    // clears again.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // join waits for a draw in progress to finish before the line is cleared.
  if (drawer_.joinable()) drawer_.join();
  if (enabled_) {
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
  }
}

}  // namespace client
