// What a window that reports the text around its cursor should show on the cursor's line
// after our commits and erases, checked against its reports. GTK 4 drops its input
// context's focus for a few milliseconds now and then while text comes; IBus gives its
// own placeholder context the focus meanwhile, and a commit or an erase sent then never
// reaches the window. The window's report after a later commit shows which change of
// ours is missing, and the mend that brings the line to what it should be.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirovane::platform::ibus {

class Landing {
 public:
  // A change of ours sent to the window since its last report that showed them all.
  void committed(std::string_view utf8);
  void erased(std::size_t characters);

  // Whether `before`, what a report says stands before the cursor (its line, from its
  // start; a report may reach back into the line before), shows every change since the
  // last such report.
  bool shows(std::string_view before) const;
  // Whether it shows every one but the last, a commit.
  bool lacks_only_the_last(std::string_view before) const;
  // Whether it ends with the last change, a commit.
  bool shows_the_last(std::string_view before) const;
  // shows(), and then `before` is the line from here on.
  bool confirms(std::string_view before);

  // What to erase before the cursor and commit there so that a line showing `before`
  // becomes what it should be, where one of our changes since the last confirmed report
  // never arrived (or the one counted lost and sent again arrived after all) and that
  // alone explains `before`, the last change shown. None otherwise: the report is older
  // than our changes, or the line was changed by someone else.
  struct Mend {
    std::size_t erase = 0;  // characters
    std::string commit;
  };
  std::optional<Mend> mend(std::string_view before);
  // As mend(), for a report known to come after every change sent (the window answered a
  // request made after them all, and no later report came): a run of changes that never
  // arrived explains the line too, the last ones included (a window that hung while
  // IBus's own context had the focus lost every change sent until it went on).
  std::optional<Mend> mend_caught_up(std::string_view before);
  // The mend was sent, `before` the line it was made for.
  void mended(std::string_view before, const Mend& mend);

  // The last change, a commit, counted lost: its text, sent again. None where the last
  // change is not a commit.
  std::optional<std::string> resend_last();

  // Whether a report confirmed the line once.
  bool known() const { return base_.has_value(); }
  // Whether a change was sent since the last confirmed report.
  bool pending() const { return !changes_.empty(); }
  // Nothing known of the line any more (the window's reports stopped making sense).
  void forget();

 private:
  struct Change {
    std::string text;          // a commit, or
    std::size_t erase = 0;     // an erase of this many characters
    bool counted = true;       // false: counted lost and sent again
  };
  struct Line {
    std::string text;
    bool whole = false;  // the whole line before the cursor; else only its end
  };
  // `lost`: the changes from .first to before .second taken as never arrived.
  Line expected(std::optional<std::size_t> toggled = std::nullopt,
                std::pair<std::size_t, std::size_t> lost = {0, 0}) const;
  Mend mend_to(std::string_view line, const std::string& target) const;

  std::optional<std::string> base_;  // the line as last confirmed; none before a first report
  std::vector<Change> changes_;
};

}  // namespace mirovane::platform::ibus
