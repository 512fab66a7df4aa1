#include "env/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(EnvironmentTest, SetGetAndUnset) {
  EXPECT_FALSE(env::IsSet("LUMO_ENV_TEST_UNSET"));
  EXPECT_EQ(env::Get("LUMO_ENV_TEST_UNSET"), "");
  env::Set("LUMO_ENV_TEST", "");
  EXPECT_TRUE(env::IsSet("LUMO_ENV_TEST"));
  EXPECT_EQ(env::Get("LUMO_ENV_TEST"), "");
  env::Set("LUMO_ENV_TEST", " spaced = value ");
  EXPECT_EQ(env::Get("LUMO_ENV_TEST"), " spaced = value ");
}

// A value replaced again and again stays right however the environment
// changes around it: names added until the array moves, names removed so the
// entries shift, and the name itself removed and set anew.
TEST(EnvironmentTest, ReplacedValueSurvivesOtherWritersOfTheEnvironment) {
  env::Set("LUMO_ENV_SWAP", "1");
  env::Set("LUMO_ENV_SWAP", "2");
  for (int i = 0; i < 200; ++i) {
    ::setenv(("LUMO_ENV_FILLER_" + std::to_string(i)).c_str(), "x", 1);
  }
  env::Set("LUMO_ENV_SWAP", "3");
  EXPECT_EQ(env::Get("LUMO_ENV_SWAP"), "3");
  for (int i = 0; i < 200; ++i) ::unsetenv(("LUMO_ENV_FILLER_" + std::to_string(i)).c_str());
  env::Set("LUMO_ENV_SWAP", "4");
  EXPECT_EQ(env::Get("LUMO_ENV_SWAP"), "4");
  ::unsetenv("LUMO_ENV_SWAP");
  env::Set("LUMO_ENV_SWAP", "5");
  EXPECT_EQ(env::Get("LUMO_ENV_SWAP"), "5");
  ::unsetenv("LUMO_ENV_SWAP");
  EXPECT_FALSE(env::IsSet("LUMO_ENV_SWAP"));
}

// Readers beside a writer that replaces the value all the time always see a
// whole value: the case of a worker reading settings while another sets the
// trace id.
TEST(EnvironmentTest, ConcurrentReadersSeeWholeValues) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  env::Set("LUMO_ENV_TRACE", "Root=0");
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string value = env::Get("LUMO_ENV_TRACE");
        if (!value.starts_with("Root=")) ++torn;
        // Readers that take the shared lock back to back can keep the writer
        // out for minutes on two cores.
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 20000; ++i) env::Set("LUMO_ENV_TRACE", "Root=" + std::to_string(i));
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(env::Get("LUMO_ENV_TRACE"), "Root=19999");
}

}  // namespace
