#include "platform/process.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace mirovane::platform {
namespace {
using namespace std::chrono_literals;

TEST(Restart, StartsTheSameProgramWithTheSameArguments) {
  test::TempDir dir;
  auto record = (dir.path() / "runs").string();
  auto child = test::ChildProcess::spawn({MIROVANE_RESTART_PROBE, record, "--flag", "two words", ""});
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::ifstream in(record);
  std::vector<std::string> runs;
  for (std::string l; std::getline(in, l);) runs.push_back(l);
  std::string args = record + "|--flag|two words|";
  EXPECT_EQ(runs, (std::vector<std::string>{args, args}));
}

}  // namespace
}  // namespace mirovane::platform
