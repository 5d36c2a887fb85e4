// zelvo(1) keeps up with the program: every option each command's --help lists is in the
// manual page, under the name the program takes.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

TEST(ClientManual, EveryOptionOfEveryCommandIsDocumented) {
  const std::string page = e2e::read_file(std::string(ZELVO_SOURCE_DIR) + "/dist/man/zelvo.1");
  // The page writes each dash as "\-".
  auto documented = [&](const std::string& option) {
    return page.find(std::regex_replace(option, std::regex("-"), "\\-")) != std::string::npos;
  };
  for (const std::string command : {"", "login", "push", "pull", "streams", "builds", "history"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (!command.empty()) args.push_back(command);
    args.push_back("--help");
    auto help = e2e::run_program(ZELVO_CLIENT_BIN, args);
    ASSERT_EQ(help.exit_code, 0) << help.err;
    std::set<std::string> options;
    const std::regex option("(^|[ ,])(--[a-z][a-z0-9-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it)
      options.insert((*it)[2]);
    EXPECT_GE(options.size(), command.empty() ? 3u : 2u) << help.out;
    for (const auto& o : options) EXPECT_TRUE(documented(o)) << o << " is not in zelvo(1)";
    if (!command.empty()) {
      EXPECT_TRUE(documented(command)) << command;
    }
  }
}

}  // namespace
