#pragma once
// The client a client suite runs: the native build, the build on the portable POSIX calls
// alone (ZELVO_TEST_CLIENT names it), or the Windows build under Wine (ZELVO_TEST_CLIENT names
// the .exe, ZELVO_TEST_WINEPREFIX the run's Wine prefix). Read once from the environment.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

struct ClientUnderTest {
  std::string binary = ZELVO_CLIENT_BIN;
  std::optional<std::string> wineprefix;

  static const ClientUnderTest& get();
  bool windows() const { return wineprefix.has_value(); }

  // The program to start and its arguments, for argv.
  std::vector<std::string> command(const std::vector<std::string>& args) const;
  // What the environment adds for it.
  void add_env(std::map<std::string, std::string>& env) const;
  // A path as the client is given it: Wine's drive Z: is the Linux root.
  std::string path(const std::filesystem::path& p) const;
  // Runs it with args, the environment as run_program takes it plus what add_env adds.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                std::vector<std::string> env_remove = {},
                const std::optional<std::string>& stdin_text = std::nullopt) const;

  static constexpr const char* kWine = "/usr/lib/wine/wine64";
};

inline const ClientUnderTest& client_under_test() { return ClientUnderTest::get(); }

// Where the Windows client keeps its settings: Wine sets APPDATA itself, to the user's folder
// in the run's prefix, whatever the environment says. The tests that log in under Wine take
// turns on it (a lock in tests/CMakeLists.txt) and remove it as they end (RemovedSettings).
std::filesystem::path windows_settings_file();

// Removes file when it goes, for the Windows client (whose settings outlive the test).
struct RemovedSettings {
  std::filesystem::path file;
  ~RemovedSettings();
};

}  // namespace e2e
