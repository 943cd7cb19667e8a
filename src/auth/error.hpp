// Desktop error notifications for failures that happen outside a command, where no page
// call is waiting for an answer.
#pragma once

#include <string_view>

#include "auth/auth_context.hpp"

namespace mirovane::auth {

// Shows a notification with this title and body, both unchanged. A notification that
// cannot be shown is logged as one warning and otherwise dropped: callers carry on.
// Any thread (the shortcut listener, the capture-error watcher, runtime workers); it
// takes no lock and may block for up to a few seconds while the service answers.
void show_error_notification(std::string_view title, std::string_view body);

// Hands the notification to `ctx.notify` on the blocking pool and returns at once: the
// desktop may take seconds to answer, and neither a press nor a forced logout waits for
// it. Without a thread for it, it is not shown, and one warning as above says so.
// Any thread; nothing when `ctx.notify` is empty.
void notify_later(AuthContext& ctx, std::string_view title, std::string_view body);

}  // namespace mirovane::auth
