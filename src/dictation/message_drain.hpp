// Takes every message the back end has already delivered on the streaming connection,
// never waiting for one more: results become events, and a Close tells the session that
// the server is done. The streaming session is the only reader of the connection.
//
// Runs inside the streaming task; the native listeners of the events run inside the
// emit, so the next message is taken only after they return (the program's hand the
// typing over to the typing queue and return at once).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "platform/websocket.hpp"

namespace mirovane::dictation {

// The code of the last Close taken during this call (1000 for a Close without
// payload), or none, also when the connection has ended or failed.
//
// Each result is relayed as a step of `cancel` (run_unless_cancelled): once the session
// is aborted nothing more is relayed, so the next dictation, which aborts it and waits
// for the step in progress, never gets text of the old one after it has closed its passage.
std::optional<std::uint16_t> check_server_messages(platform::ws::Connection& connection, platform::EventBus& events,
                                                   const platform::CancelToken& cancel);

// The same over any source of incoming messages (tests script one).
std::optional<std::uint16_t> drain_messages(const std::function<platform::ws::Incoming()>& next,
                                            platform::EventBus& events, const platform::CancelToken& cancel);

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace mirovane::dictation
