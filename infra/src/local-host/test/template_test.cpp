// The function's infrastructure template: linted by cfn-lint where it is
// installed (it is not packaged for Debian, so elsewhere the check is skipped
// and says so), and the local host's defaults that stand for its settings.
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

// Each architecture's function takes the package built for it (where
// scripts/package.sh leaves it): a zip of the other one would not start.
TEST(Template, EachArchitectureTakesItsOwnPackage) {
  const std::string text = ReadTemplate();
  ASSERT_FALSE(text.empty()) << kTemplate;
  const std::map<std::string, std::string> packages = {
      {"x86_64", "../build/release/lumo-lambda.zip"},
      {"arm64", "../build/arm64/lumo-lambda-arm64.zip"}};
  std::map<std::string, std::string> found;
  const std::regex function(R"(\n +Architectures:\n +- ([a-z0-9_]+)\n +CodeUri: (\S+)\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), function);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(found.emplace((*it)[1], (*it)[2]).second) << "two functions for " << (*it)[1];
  }
  EXPECT_EQ(found, packages);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      text, match, std::regex(R"(\n  Architecture:\n(    .*\n)*?    Default: (\S+)\n)")));
  EXPECT_EQ(match[2], "x86_64");
}

}  // namespace
