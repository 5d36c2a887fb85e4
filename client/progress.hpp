#pragma once
// Progress of a transfer on the terminal: bytes, speed, time left and chunks reused, redrawn
// on one line of standard error a few times a second. Counters may be bumped from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace client {

class Progress {
 public:
  // Draws only when enabled (standard error is a terminal); counts either way. new_word names
  // the chunks that moved: "new" for a push, "downloaded" for a pull.
  Progress(std::string verb, std::string new_word, bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a phase: its name and how many bytes it will move; resets the byte count.
  void phase(std::string verb, std::uint64_t total_bytes);
  // Starts a last phase that moves no bytes counted here (a push's manifest and stream): the
  // line shows just its name.
  void step(std::string verb);
  // Prints "warning: " + text on a line of its own, never into the progress line: the line is
  // cleared first and drawn again at the next tick.
  void warn(const std::string& text);
  void add_bytes(std::uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  void add_new(std::uint64_t chunks, std::uint64_t bytes) {
    new_chunks_.fetch_add(chunks, std::memory_order_relaxed);
    new_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void add_reused(std::uint64_t chunks) { reused_.fetch_add(chunks, std::memory_order_relaxed); }

  std::uint64_t new_chunks() const { return new_chunks_.load(); }
  std::uint64_t new_bytes() const { return new_bytes_.load(); }
  std::uint64_t reused() const { return reused_.load(); }
  // Seconds since the object was made.
  double elapsed() const;

  // Stops drawing and clears the line.
  void stop();

 private:
  void draw();

  bool enabled_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string verb_;
  bool step_ = false;
  std::string new_word_;
  std::uint64_t total_ = 0;
  std::int64_t phase_start_ns_ = 0;
  std::int64_t start_ns_ = 0;
  std::atomic<std::uint64_t> done_{0}, new_chunks_{0}, new_bytes_{0}, reused_{0};
  std::thread drawer_;
};

// "1.5 s", "2m 03s": a duration for people.
std::string fmt_duration(double seconds);

}  // namespace client
