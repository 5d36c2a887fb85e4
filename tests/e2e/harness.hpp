#pragma once
// Helpers for end-to-end tests that run the real zelvo-server binary as a child process.
// Not thread-safe in general: run_command forks from the calling thread and waits for it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A fresh directory under /tmp, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path.
  const std::filesystem::path& path() const { return path_; }
  // Returns path() / name as a string, for command-line arguments.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal number when killed by a signal
  std::string out;     // everything written to stdout
  std::string err;     // everything written to stderr
};

// Runs the zelvo-server binary with args (program name not included), stdin from /dev/null,
// and waits for it. The environment is inherited with env_remove taken out and env_overrides
// set on top; ZELVO_SERVER_CONFIG is dropped unless env_overrides sets it. Throws
// std::runtime_error if the process cannot be started.
RunResult run_command(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env_overrides = {},
                      std::vector<std::string> env_remove = {});

// Runs any program the same way: binary with args, the environment as above (without the
// ZELVO_SERVER_CONFIG rule), and stdin_text written to its standard input (/dev/null when
// absent). Throws std::runtime_error if the process cannot be started.
RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env_overrides = {},
                      std::vector<std::string> env_remove = {},
                      const std::optional<std::string>& stdin_text = std::nullopt);

// Starts argv[0] with argv as it is (no database added) and the inherited environment, stdin
// from /dev/null, stdout and stderr into output (created or truncated), and returns at once
// with its PID: the caller ends it and reaps it. Throws std::runtime_error if it cannot start.
pid_t start_program(std::vector<std::string> argv, const std::string& output);

// Writes text to path, replacing it; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, const std::string& text);

// Returns the file's bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Sets both times of the file to `ago` seconds before now (a failed assertion if it cannot).
void age(const std::filesystem::path& path, std::int64_t ago);

}  // namespace e2e
