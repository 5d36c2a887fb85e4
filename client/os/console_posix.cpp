/*
 * Gives the console functions their POSIX form, where the terminal needs no setup. Arguments are
 * kept as the bytes the process received. A secret is read by turning echo off around one getline
 * and then restoring the saved settings. SIGINT only sets an atomic flag, which interrupted()
 * reads. The settings and cache paths come from the XDG variables when these hold absolute paths,
 * and from HOME otherwise.
 */
#ifndef _WIN32
#include "client/os/console.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace client::os {

// No conversion is done: the arguments are passed on exactly as the process got them.
std::vector<std::string> start_console(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::string read_secret_line(const std::string& prompt) {
  const bool tty = is_terminal(0);
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    ::tcgetattr(0, &saved);
    termios quiet = saved;
    // Only echo is cleared, so line editing and the line end still work as usual.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(0, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  // Drops the carriage return left by input that ends its lines with CRLF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }
}  // namespace

void catch_interrupt() {
  struct sigaction sa{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes a read that the signal interrupts carry on rather than fail with EINTR, so
  // work only sees the flag when it checks between steps.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

core::Result<std::string> settings_path() {
  // A relative value is ignored and the HOME fallback is used.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') return *xdg + "/zelvo/config.toml";
  auto home = env("HOME");
  if (!home) return std::unexpected(core::other_error("HOME is not set: cannot find the client configuration"));
  return *home + "/.config/zelvo/config.toml";
}

core::Result<std::string> cache_path() {
  if (auto xdg = env("XDG_CACHE_HOME"); xdg && xdg->front() == '/') return *xdg + "/zelvo";
  auto home = env("HOME");
  if (!home) return std::unexpected(core::other_error("HOME is not set: cannot find the cache folder"));
  return *home + "/.cache/zelvo";
}

}  // namespace client::os
#endif  // !_WIN32
