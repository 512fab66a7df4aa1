// The package as SAM builds it, and the same bytes from the same source: the
// Makefile's target is run as `sam build` runs it (make build-AccessFunction
// ARTIFACTS_DIR=... from the repository root), in a build directory of its
// own at another path, compiling afresh with no compiler cache. What lands
// in ARTIFACTS_DIR is bootstrap alone, executable, byte for byte this build's
// bootstrap, and it serves an invocation under the local host; the zip that
// build made, minutes after this one's, is byte for byte this build's zip.
// Neither binary holds the path of the checkout or of a build directory, and
// its sources are named relative to the repository, as crash frames show them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_process.h"
#include "testing/tls_pki.h"

namespace {

const std::string kSource = LUMO_SOURCE_DIR;
const std::string kBuild = LUMO_BUILD_DIR;
const std::string kBuildType = LUMO_BUILD_TYPE;
const std::string kZip = LUMO_PACKAGE_ZIP;
const std::string kBootstrap = LUMO_BOOTSTRAP;
const std::string kHost = LUMO_LOCAL_HOST;

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SamBuild : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumotest::TempDir;
    artifacts_ = (dir_->path() / "artifacts").string();
    sam_build_ = (dir_->path() / "sam").string();
    // Exactly what sam build runs; only where it builds and how is told by
    // the environment (no cache, so every object is compiled here).
    ran_ = new hosttest::Ran(hosttest::RunToEnd(
        {"/bin/sh", "-c", "cd \"$0\" && exec make build-AccessFunction ARTIFACTS_DIR=\"$1\"",
         kSource, artifacts_},
        hosttest::Environment({"SAM_BUILD_DIR=" + sam_build_, "BUILD_TYPE=" + kBuildType,
                               "CCACHE_DISABLE=1", "CMAKE_BUILD_PARALLEL_LEVEL=2"}),
        "", std::chrono::minutes(12)));
  }
  static void TearDownTestSuite() {
    delete ran_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(ran_->exit_code, 0) << ran_->out << ran_->err; }

  static lumotest::TempDir* dir_;
  static hosttest::Ran* ran_;
  static std::string artifacts_;
  static std::string sam_build_;
};

lumotest::TempDir* SamBuild::dir_ = nullptr;
hosttest::Ran* SamBuild::ran_ = nullptr;
std::string SamBuild::artifacts_;
std::string SamBuild::sam_build_;

TEST_F(SamBuild, LeavesAnExecutableBootstrapAloneInTheArtifacts) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(artifacts_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"bootstrap"});
  struct stat info {};
  ASSERT_EQ(stat((artifacts_ + "/bootstrap").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(SamBuild, TheArtifactServesUnderTheLocalHost) {
  const auto ran = hosttest::RunToEnd(
      {kHost, "invoke", "--demo", "--quiet", "--data", R"({"name":"x"})", "--",
       artifacts_ + "/bootstrap"},
      hosttest::Environment({}, {"RBAC_URL", "RBAC_API_KEY", "HTTP_PROXY", "http_proxy"}));
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("\"\\u0026{200 OK 200 HTTP/1.1")) << ran.out;
}

TEST_F(SamBuild, TheSameSourceGivesTheSameBytes) {
  const std::string here = ReadAll(kBootstrap);
  ASSERT_FALSE(here.empty());
  EXPECT_TRUE(ReadAll(artifacts_ + "/bootstrap") == here)
      << "bootstrap built in " << sam_build_ << "-x86_64 differs from " << kBootstrap;
  const std::string zip = ReadAll(kZip);
  ASSERT_FALSE(zip.empty());
  EXPECT_TRUE(ReadAll(sam_build_ + "-x86_64/lumo-lambda.zip") == zip)
      << "the zip built in " << sam_build_ << "-x86_64 differs from " << kZip;
}

TEST_F(SamBuild, NoBuildPathIsInTheBinary) {
  for (const std::string& path : {kBootstrap, artifacts_ + "/bootstrap"}) {
    SCOPED_TRACE(path);
    const std::string bytes = ReadAll(path);
    const std::string relative_build =
        std::filesystem::path(kBuild).lexically_relative(kSource).string();
    for (const std::string& leak : {kSource + "/", kBuild, sam_build_, relative_build + "/"}) {
      EXPECT_FALSE(Has(bytes, leak)) << leak;
    }
    // The sources are named as they lie in the repository.
    EXPECT_TRUE(Has(bytes, std::string("infra/src/lumo-lambda/main.cpp") + '\0'));
    EXPECT_FALSE(Has(bytes, "../infra/src/"));
  }
}

}  // namespace
