/*
 * Builds the command line, environment and path spelling for the client binary under test, and
 * switches to a Wine launch whenever a Wine prefix is configured. get() reads the environment once
 * into a static. command, add_env and path each branch on windows(), and run combines them before
 * handing off to run_program.
 */
#include "tested_client.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace e2e {

const ClientUnderTest& ClientUnderTest::get() {
  static const ClientUnderTest c = [] {
    ClientUnderTest c;
    // An empty variable counts as unset, so the compiled-in default binary stays.
    if (const char* b = std::getenv("ZELVO_TEST_CLIENT"); b != nullptr && b[0] != '\0') c.binary = b;
    if (const char* w = std::getenv("ZELVO_TEST_WINEPREFIX"); w != nullptr && w[0] != '\0') c.wineprefix = w;
    return c;
  }();
  return c;
}

std::vector<std::string> ClientUnderTest::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (windows()) argv = {kWine, binary};
  else argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void ClientUnderTest::add_env(std::map<std::string, std::string>& env) const {
  if (!windows()) return;
  env["WINEPREFIX"] = *wineprefix;
  env["WINEDEBUG"] = "-all";
}

std::string ClientUnderTest::path(const std::filesystem::path& p) const {
  if (!windows()) return p.string();
  // For example /tmp/x/a becomes Z:\tmp\x\a.
  std::string w = "Z:" + p.string();
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

RunResult ClientUnderTest::run(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                               std::vector<std::string> env_remove, const std::optional<std::string>& stdin_text) const {
  add_env(env);
  auto argv = command(args);
  // The first argv entry is the program itself (wine64 under Wine), which run_program takes apart
  // from its arguments.
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return run_program(program, argv, env, std::move(env_remove), stdin_text);
}

std::filesystem::path windows_settings_file() {
  const passwd* user = ::getpwuid(::getuid());
  // Dereferences wineprefix, so it is only meaningful when a Wine prefix is set. Falls back to
  // root when the user has no passwd entry.
  return std::filesystem::path(*ClientUnderTest::get().wineprefix) / "drive_c" / "users" / (user ? user->pw_name : "root") /
         "AppData" / "Roaming" / "zelvo" / "config.toml";
}

RemovedSettings::~RemovedSettings() {
  std::error_code ignored;
  if (ClientUnderTest::get().windows()) std::filesystem::remove(file, ignored);
}

}  // namespace e2e
