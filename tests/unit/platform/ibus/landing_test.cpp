#include "platform/ibus/landing.hpp"

#include <gtest/gtest.h>

namespace mirovane::platform::ibus {
namespace {

// A report that shows every change confirms it, and the line it shows is the one later
// reports are held to, the user's own text before ours included.
TEST(Landing, ReportsShowingEveryChangeConfirmThemAndGiveTheLine) {
  Landing l;
  l.committed("Grüße ");
  EXPECT_FALSE(l.confirms("Notes: Grü")) << "a report from before the commit landed";
  EXPECT_TRUE(l.confirms("Notes: Grüße "));
  l.committed("aus Köln");
  l.erased(4);
  l.committed("Bonn");
  EXPECT_FALSE(l.confirms("Grüße aus Bonn")) << "the user's text is part of the line";
  EXPECT_TRUE(l.confirms("Notes: Grüße aus Bonn"));
  // A newline starts a line known whole, even with nothing confirmed before it.
  Landing fresh;
  fresh.committed("first\nsecond");
  EXPECT_FALSE(fresh.confirms("xsecond"));
  EXPECT_TRUE(fresh.confirms("second"));
  // Near a line's start a report reaches back into the line before: the line is what
  // follows its last newline.
  fresh.committed(" line\nTe");
  EXPECT_FALSE(fresh.confirms("line\nxTe"));
  EXPECT_TRUE(fresh.confirms("line\nTe"));
  fresh.committed("am");
  EXPECT_TRUE(fresh.confirms("Team"));
  // An erase past what is known leaves only what follows it to check.
  Landing erasing;
  erasing.erased(3);
  erasing.committed("end");
  EXPECT_TRUE(erasing.confirms("anything before the end"));
}

struct MendCase {
  const char* name;
  void (*changes)(Landing&);  // after a line "Notes: " was confirmed
  const char* shown;
  std::optional<Landing::Mend> mend;
  const char* after;  // what the line is once the mend landed
};

const MendCase kMends[] = {
    // The polish begins as the partial did: an erase lost leaves the partial's start.
    {"erase_lost_before_a_polish_that_begins_the_same",
     [](Landing& l) {
       l.committed("春の朝、私は");
       l.committed("駅前で");
       l.erased(3);
       l.erased(6);
       l.committed("春の朝、私は");
     },
     "Notes: 春の朝、私は春の朝、私は", Landing::Mend{6, ""}, "Notes: 春の朝、私は"},
    {"commit_lost_before_another",
     [](Landing& l) {
       l.committed("one ");
       l.committed("two ");
     },
     "Notes: two ", Landing::Mend{4, "one two "}, "Notes: one two "},
    // Older than the last commit: nothing lost, the window is behind.
    {"report_from_before_the_last_commit",
     [](Landing& l) {
       l.committed("one ");
       l.committed("two ");
     },
     "Notes: one ", std::nullopt, nullptr},
    {"the_user_typed_meanwhile",
     [](Landing& l) {
       l.committed("one ");
       l.committed("two ");
     },
     "Notes: one xtwo ", std::nullopt, nullptr},
    // The last commit sent again, as the first never showed, and both arrived.
    {"a_commit_sent_again_that_arrived_twice",
     [](Landing& l) {
       l.committed("one ");
       ASSERT_EQ(l.resend_last(), "one ");
     },
     "Notes: one one ", Landing::Mend{4, ""}, "Notes: one "},
};

// After a line "Notes: " was confirmed, case `c`'s changes: `way` finds the mend the
// case expects, and the line it gives is the one the case gives.
void expect_mend(const MendCase& c, std::optional<Landing::Mend> (Landing::*way)(std::string_view)) {
  Landing l;
  l.committed("Notes: ");
  ASSERT_TRUE(l.confirms("Notes: "));
  c.changes(l);
  ASSERT_FALSE(l.confirms(c.shown));
  const auto mend = (l.*way)(c.shown);
  ASSERT_EQ(mend.has_value(), c.mend.has_value());
  if (!mend) return;
  EXPECT_EQ(mend->erase, c.mend->erase);
  EXPECT_EQ(mend->commit, c.mend->commit);
  l.mended(c.shown, *mend);
  EXPECT_TRUE(l.confirms(c.after));
}

class LandingMends : public testing::TestWithParam<MendCase> {};

TEST_P(LandingMends, OneChangeMissingOrTwiceIsMendedAndNothingElse) {
  expect_mend(GetParam(), &Landing::mend);
}

INSTANTIATE_TEST_SUITE_P(Table, LandingMends, testing::ValuesIn(kMends),
                         [](const testing::TestParamInfo<MendCase>& info) { return std::string(info.param.name); });

// A report known to come after every change sent (the window answered a request made
// after them all): a run of changes that never arrived explains it too, the last ones
// included, as a window that hung while IBus's own context had the focus lost them.
const MendCase kCaughtUp[] = {
    {"the_last_changes_lost",
     [](Landing& l) {
       l.committed("one ");
       l.committed("two ");
       l.erased(4);
       l.committed("three ");
     },
     "Notes: one two ", Landing::Mend{3, "hree "}, "Notes: one three "},
    {"a_run_lost_between_changes_that_came",
     [](Landing& l) {
       l.committed("one ");
       l.erased(4);
       l.committed("two ");
       l.committed("three ");
     },
     "Notes: one three ", Landing::Mend{10, "two three "}, "Notes: two three "},
    {"the_user_typed_meanwhile",
     [](Landing& l) {
       l.committed("one ");
       l.committed("two ");
     },
     "Notes: one xtwo ", std::nullopt, nullptr},
    {"the_user_erased_more",
     [](Landing& l) {
       l.committed("one ");
       l.committed("two ");
     },
     "Notes", std::nullopt, nullptr},
};

class LandingCaughtUp : public testing::TestWithParam<MendCase> {};

TEST_P(LandingCaughtUp, ARunOfChangesLostIsMendedAndNothingElse) {
  expect_mend(GetParam(), &Landing::mend_caught_up);
}

INSTANTIATE_TEST_SUITE_P(Table, LandingCaughtUp, testing::ValuesIn(kCaughtUp),
                         [](const testing::TestParamInfo<MendCase>& info) { return std::string(info.param.name); });

// Without a confirmed line there is nothing to hold a report to; a commit sent again
// that lands once confirms.
TEST(Landing, NoMendWithoutALineAndASentAgainCommitConfirmsOnce) {
  Landing l;
  l.committed("one ");
  l.committed("two ");
  EXPECT_FALSE(l.mend("two ").has_value());
  Landing again;
  again.committed("one ");
  ASSERT_TRUE(again.confirms("one "));
  again.committed("two ");
  ASSERT_EQ(again.resend_last(), "two ");
  EXPECT_TRUE(again.confirms("one two "));
  again.erased(2);
  EXPECT_FALSE(again.resend_last().has_value()) << "only a commit is sent again";
}

}  // namespace
}  // namespace mirovane::platform::ibus
