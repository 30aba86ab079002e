// A program's command lines as a table, each run as a real process: the
// exit code it must end with, and how its standard output and standard
// error must begin (an empty expectation means nothing at all). Test-only;
// header-only, as it reports through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace trova::testkit {

struct CommandLineCase {
  std::vector<std::string> args;
  int exitCode;
  std::string outStart;
  std::string errStart;
};

// What --version must print: the program's name and the project's version,
// spelled out here from the compiled-in numbers rather than by the code under
// test.
inline std::string ExpectedVersionLine(const std::string& program) {
  return program + " " + std::to_string(TROVA_VERSION_MAJOR) + "." +
         std::to_string(TROVA_VERSION_MINOR) + "." + std::to_string(TROVA_VERSION_PATCH) + "." +
         std::to_string(TROVA_VERSION_TWEAK) + "\n";
}

// Runs `program` with each case's arguments; `afterEach` (when given) checks
// what must still hold after every run, such as nothing written.
inline void ExpectCommandLines(const std::string& program,
                               const std::vector<CommandLineCase>& cases,
                               const RunOptions& options = {},
                               const std::function<void()>& afterEach = {}) {
  auto begins = [](const std::string& text, const std::string& start) {
    return start.empty() ? text.empty() : text.rfind(start, 0) == 0;
  };
  for (const CommandLineCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += (shown.empty() ? "" : " ") + ("'" + a + "'");
    SCOPED_TRACE(program + " " + shown);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProcess(argv, options);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(begins(r.out, c.outStart)) << "standard output:\n" << r.out;
    EXPECT_TRUE(begins(r.err, c.errStart)) << "standard error:\n" << r.err;
    if (afterEach) afterEach();
  }
}

}  // namespace trova::testkit
