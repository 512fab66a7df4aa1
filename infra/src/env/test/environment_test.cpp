#include "env/environment.h"

#include <gtest/gtest.h>

#include <atomic>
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
