/*
 * Pulls messages from a source until it has none left, ends, fails or the session is cancelled. A
 * text frame is parsed into a named event and emitted as one cancellable step; a frame that no
 * record reads is logged and dropped. The connection variant merely wraps poll() as the source, so
 * both entry points share one loop.
 */
#include "dictation/message_drain.hpp"

#include "dictation/server_messages.hpp"
#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {
const log::Logger drain_log{"mirovane_client_lib::websocket"};
using platform::ws::Incoming;

void relay_text(const std::string& text, platform::EventBus& events) {
  if (auto event = event_for_server_text(text)) {
    events.emit_text(event->name, std::move(event->payload));
    return;
  }
  // The size is that of the whole message, while the excerpt is cut between characters to keep the
  // log valid UTF-8.
  drain_log.warn("Unparseable server message ({} bytes): {}", text.size(), first_chars(text, 100));
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t count) {
  // The start of the character after the last wanted one ends the result: "né" with count 1 stops
  // at byte 1, with count 2 it comes back whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::optional<std::uint16_t> drain_messages(const std::function<Incoming()>& next, platform::EventBus& events,
                                            const platform::CancelToken& cancel) {
  std::optional<std::uint16_t> code;
  for (;;) {
    if (cancel.cancelled()) return code;
    Incoming m = next();
    switch (m.kind) {
      case Incoming::Kind::Nothing:
      case Incoming::Kind::Ended:
        return code;
      case Incoming::Kind::Error:
        drain_log.warn("WebSocket read error during session: {}", m.data);
        return code;
      case Incoming::Kind::Text:
        // False means the session was cancelled; a close code taken earlier is still returned.
        if (!cancel.run_unless_cancelled([&] { relay_text(m.data, events); })) return code;
        break;
      case Incoming::Kind::Close:
        if (m.close_code) {
          drain_log.info("[ws] Server-initiated close: code={} reason={}", *m.close_code, m.data);
          // The loop goes on after a Close, so a later one would replace this code.
          code = m.close_code;
        } else {
          drain_log.info("[ws] Server-initiated close (no frame)");
          code = 1000;
        }
        break;
      case Incoming::Kind::Binary:
      case Incoming::Kind::Ping:
      case Incoming::Kind::Pong:
        break;
    }
  }
}

std::optional<std::uint16_t> check_server_messages(platform::ws::Connection& connection, platform::EventBus& events,
                                                   const platform::CancelToken& cancel) {
  return drain_messages([&] { return connection.poll(); }, events, cancel);
}

}  // namespace mirovane::dictation
