#pragma once
// The terminal and the process's surroundings: UTF-8 arguments and output, whether a stream is
// a terminal, reading a secret without echo, and where the settings live.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace client::os {

// Prepares the console for UTF-8 text and the progress line's escape codes, and returns the
// program's arguments as UTF-8 (on Windows from the wide command line, not the code page).
std::vector<std::string> start_console(int argc, char** argv);

// Returns true if standard error (fd 2) or standard input (fd 0) is a terminal.
bool is_terminal(int fd);

// Prints prompt on standard error and reads one line from standard input, without echo when
// standard input is a terminal. The line end is not part of the result.
std::string read_secret_line(const std::string& prompt);

// From now on Ctrl-C (SIGINT; on Windows also Ctrl-Break and closing the console) does not end
// the process but sets a flag that work checks between steps, so it can clean up first.
void catch_interrupt();
// Returns true once an interrupt was caught.
bool interrupted();

// Also the exit status of a command that was interrupted.
inline constexpr int kInterruptedStatus = 130;

// The value of an environment variable as UTF-8; nothing when unset or empty.
std::optional<std::string> env(const char* name);

// Where the client keeps its settings: $XDG_CONFIG_HOME/zelvo/config.toml or
// ~/.config/zelvo/config.toml; on Windows %APPDATA%\zelvo\config.toml.
core::Result<std::string> settings_path();

// The folder the client keeps what it can always rebuild (push caches, its key):
// $XDG_CACHE_HOME/zelvo or ~/.cache/zelvo; on Windows %LOCALAPPDATA%\zelvo.
core::Result<std::string> cache_path();

}  // namespace client::os
