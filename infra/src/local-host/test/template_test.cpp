// The function's infrastructure template: linted by cfn-lint where it is
// installed (it is not packaged for Debian, so elsewhere the check is skipped
// and says so), the local host's defaults that stand for its settings, the
// Makefile targets sam build calls, and its log group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "env/environment.h"
#include "host_process.h"
#include "options.h"
#include "runtime_host.h"

namespace {

const std::string kTemplate = LUMO_TEMPLATE;
const std::string kMakefile = LUMO_MAKEFILE;

// The first executable named name on PATH, or empty.
std::string OnPath(const std::string& name) {
  std::stringstream path(env::Get("PATH"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string ReadTemplate() {
  std::ifstream file(kTemplate);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Template, PassesCfnLint) {
  const std::string lint = OnPath("cfn-lint");
  if (lint.empty()) {
    GTEST_SKIP() << "cfn-lint is not installed (Debian does not package it), so " << kTemplate
                 << " was not linted; put cfn-lint on PATH to check it";
  }
  const auto ran = hosttest::RunToEnd({lint, "--", kTemplate}, hosttest::Environment({}));
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
}

TEST(Template, LocalHostDefaultsAreItsSettings) {
  const std::string text = ReadTemplate();
  ASSERT_FALSE(text.empty()) << kTemplate;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, std::regex("\n +Timeout: ([0-9]+)\n")));
  EXPECT_EQ(std::stoll(match[1]), localhost::kDefaultTimeout.count());
  ASSERT_TRUE(std::regex_search(text, match, std::regex("\n +MemorySize: ([0-9]+)\n")));
  EXPECT_EQ(std::stoi(match[1]), localhost::HostSettings{}.memory_size_mb);
}

// sam build builds each function by its Makefile target, build-<LogicalId>,
// from the repository root; each target builds for its function's
// architecture (a bootstrap of the other one would not start).
TEST(Template, EachArchitectureIsBuiltByItsOwnMakefileTarget) {
  const std::string text = ReadTemplate();
  ASSERT_FALSE(text.empty()) << kTemplate;
  std::map<std::string, std::string> functions;
  const std::regex function(
      R"(\n  (\w+):\n    Type: AWS::Serverless::Function\n    Condition: \w+\n)"
      R"(    Metadata:\n      BuildMethod: makefile\n    Properties:\n)"
      R"(      Architectures:\n        - ([a-z0-9_]+)\n      CodeUri: \.\.\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), function);
       it != std::sregex_iterator(); ++it) {
    functions[(*it)[1]] = (*it)[2];
  }
  const std::map<std::string, std::string> expected = {{"AccessFunction", "x86_64"},
                                                       {"AccessFunctionArm64", "arm64"}};
  EXPECT_EQ(functions, expected);

  std::ifstream file(kMakefile);
  std::stringstream read;
  read << file.rdbuf();
  const std::string makefile = read.str();
  for (const auto& [id, architecture] : expected) {
    SCOPED_TRACE(id);
    std::smatch target;
    ASSERT_TRUE(std::regex_search(
        makefile, target,
        std::regex("\nbuild-" + id + ":\n\t\\$\\(call bootstrap_into_artifacts,([a-z0-9_]+),")))
        << kMakefile;
    EXPECT_EQ(target[1], architecture);
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      text, match, std::regex(R"(\n  Architecture:\n(    .*\n)*?    Default: (\S+)\n)")));
  EXPECT_EQ(match[2], "x86_64");
}

// The log is the stack's own, kept for a set time and removed with the stack.
TEST(Template, TheFunctionLogsToAGroupWithRetention) {
  const std::string text = ReadTemplate();
  // Both functions, whichever is made.
  const std::regex logging(R"(\n      LoggingConfig:\n        LogGroup: !Ref FunctionLogGroup\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), logging),
                          std::sregex_iterator()),
            2);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(\n  FunctionLogGroup:\n    Type: AWS::Logs::LogGroup\n    Properties:\n)"
                 R"(      LogGroupName: .*\n      RetentionInDays: !Ref LogRetentionInDays\n)")));
}

}  // namespace
