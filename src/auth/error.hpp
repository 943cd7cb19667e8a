// Desktop error notifications for failures that happen outside a command, where no page
// call is waiting for an answer.
#pragma once

#include <string_view>

namespace mirovane::auth {

// Shows a notification with this title and body, both unchanged. A notification that
// cannot be shown is logged as one warning and otherwise dropped: callers carry on.
// Any thread (the shortcut listener, the capture-error watcher, runtime workers); it
// takes no lock and may block for up to a few seconds while the service answers.
void show_error_notification(std::string_view title, std::string_view body);

}  // namespace mirovane::auth
