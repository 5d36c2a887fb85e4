#pragma once
// Running another program (p4) with its output captured: posix_spawn on POSIX, CreateProcessW
// on Windows.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace client::os {

struct Captured {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out, err;
};

// Runs program (found on PATH, never in the current folder) with args, standard input empty,
// and collects what it prints on standard output and standard error. Fails when the program
// cannot be started.
core::Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args);

}  // namespace client::os
