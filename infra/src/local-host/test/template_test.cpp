// The function's infrastructure template: linted by cfn-lint where it is
// installed (it is not packaged for Debian, so elsewhere the check is skipped
// and says so), and the local host's defaults that stand for its settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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

}  // namespace
