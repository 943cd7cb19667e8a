// Failures the page shows in its window, said also where the user is while that window
// is off the screen (hidden, minimised or gone): the weekly word limit the back end
// reports and a press while nobody is signed in then also show a desktop notification
// with the texts the page shows for them, in the page's language. With the window on the
// screen the page alone shows them, as before. Each is a kind of its own, so a repeat
// replaces the last one (auth::ErrorNotifications).
#pragma once

#include <string>
#include <string_view>

namespace mirovane::app {

class App;

// Set-up, main thread: from now on each "usage-limit-exceeded" is logged, and notified
// while the window is off the screen.
void listen_for_unseen_failures(App& app);

// A press found nobody signed in (and "auth-required" has gone to the page). Any thread.
void report_signed_out_press(App& app);

// The notification's texts for a page language ("ui_language": "de" German, anything
// else English): the limit banner's title and text, and the sign-in form's button.
struct NoticeTexts {
  std::string title, body;
};
NoticeTexts usage_limit_texts(std::string_view ui_language);
NoticeTexts signed_out_texts(std::string_view ui_language);

}  // namespace mirovane::app
