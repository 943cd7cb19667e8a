#include "platform/locked.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/log.hpp"

namespace mirovane {
namespace {

TEST(Locked, HolderFailingInsideMarksPoisonedForGood) {
  Locked<int> v(1);
  EXPECT_THROW(
      {
        auto g = v.lock();
        *g = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(v.is_poisoned());
  // The value the failed holder left is still there; the mark stays.
  auto g = v.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(Locked, PoliciesForAPoisonedLock) {
  log::set_filter("warn");
  log::Capture cap;
  Locked<std::string> v("kept");
  EXPECT_TRUE(v.lock_if_sound().has_value());
  v.poison();
  EXPECT_FALSE(v.lock_if_sound().has_value());
  EXPECT_EQ(*v.lock(), "kept");  // silent use
  EXPECT_EQ(cap.lines().size(), 0u);
  EXPECT_EQ(*v.lock_or_warn(), "kept");
  log::set_filter("");
  EXPECT_EQ(cap.count("Recovering from poisoned Mutex: poisoned lock: another task failed inside"), 1u);
}

TEST(Locked, AGuardLeftNormallyDoesNotPoison) {
  Locked<int> v;
  { auto g = v.lock(); *g = 5; }
  try {
    throw std::runtime_error("outside");
  } catch (...) {
    // A lock taken and released while an exception is being handled is not a failure inside.
    auto g = v.lock();
  }
  EXPECT_FALSE(v.is_poisoned());
}

}  // namespace
}  // namespace mirovane
