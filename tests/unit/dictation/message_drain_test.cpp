/*
 * Drives the loop that empties a WebSocket of server messages, first from a scripted source and
 * then over a live connection to a fake backend. A message goes from the source through
 * drain_messages onto an event bus, whose page sink collects the events; the return value carries
 * the code of a Close, or nothing. What cannot be relayed shows up in the log capture. A drain
 * ends at the first Nothing, at the end of the stream, or once the cancel token is set.
 */
#include "dictation/message_drain.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_backend/fake_backend.hpp"
#include "platform/log.hpp"
#include "support/environment.hpp"

namespace mirovane::dictation {
namespace {
using namespace std::chrono_literals;
using platform::ws::Incoming;
using Kind = Incoming::Kind;

struct Seen {
  std::string name, payload;
  bool operator==(const Seen&) const = default;
};

class Drain : public testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("info");
    // The sink and seen() both take m_, so the list can be read while another thread emits.
    bus_.set_page_sink([this](const std::string& n, const std::string& p) {
      std::scoped_lock l(m_);
      seen_.push_back({n, p});
    });
  }
  void TearDown() override { log::set_filter(""); }

  // Drains a scripted sequence; whatever follows the script is Nothing.
  std::optional<std::uint16_t> drain(std::deque<Incoming> script) {
    // Only the poll count starts afresh; seen_ and logs_ pile up over the drains of one test, so
    // later checks in a test count earlier ones too.
    polls_after_end_ = 0;
    return drain_messages(
        [&] {
          if (script.empty()) {
            // Counts reads beyond the script. One means that the drain stopped at the first
            // Nothing; zero means that a message such as Ended stopped it earlier.
            ++polls_after_end_;
            return Incoming{Kind::Nothing, {}, {}};
          }
          // Copied before the pop, which destroys the element front() refers to.
          auto m = script.front();
          script.pop_front();
          return m;
        },
        bus_, cancel_);
  }
  std::vector<Seen> seen() {
    std::scoped_lock l(m_);
    return seen_;
  }

  log::Capture logs_;
  platform::EventBus bus_;
  platform::CancelToken cancel_;
  std::mutex m_;
  std::vector<Seen> seen_;
  int polls_after_end_ = 0;
};

Incoming text(std::string t) { return {Kind::Text, std::move(t), {}}; }
// For a Close the text field carries the reason, and an empty code describes a Close frame without
// payload.
Incoming close_with(std::optional<std::uint16_t> code, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }

// An abort during a result's relay (a listener still typing it) ends the drain there:
// results already delivered behind it are not relayed any more.
TEST_F(Drain, AnAbortedSessionRelaysNothingMore) {
  // The listener runs while the first result is being emitted, so the token is already set when
  // the drain turns to the next message. The Close is not reached either, hence nullopt and not
  // 1000.
  bus_.listen("transcription-complete", [this](const std::string&) { cancel_.cancel(); });
  EXPECT_EQ(drain({text(R"({"type":"t","text":"one"})"), text(R"({"type":"t","text":"two"})"), close_with(1000)}),
            std::nullopt);
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].payload.find("one"), std::string::npos);
}

TEST_F(Drain, NothingDeliveredAnswersNoneQuietly) {
  EXPECT_EQ(drain({}), std::nullopt);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(Drain, RelaysEveryDeliveredResultInOrderInOneCall) {
  EXPECT_EQ(drain({text(R"({"type":"t","text":"one"})"), text(R"({"type":"e","code":"c","message":"m"})"),
                   text(R"({"type":"p","segment_id":"s","polished_text":"three"})")}),
            std::nullopt);
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "transcription-complete");
  EXPECT_EQ(s[1], (Seen{"transcription-error", R"({"type":"e","code":"c","message":"m"})"}));
  // The polish message is rebuilt with a type of its own and sorted keys, whereas the error above
  // keeps the order type, code, message.
  EXPECT_EQ(s[2], (Seen{"polish-result", R"({"polished_text":"three","segment_id":"s","type":"polish_result"})"}));
  EXPECT_EQ(polls_after_end_, 1);
}

TEST_F(Drain, CloseCodesAndWhatFollowsThem) {
  // A result, a Close and the end in one call: the event goes out and the code comes back.
  EXPECT_EQ(drain({text(R"({"type":"t","text":"a"})"), close_with(1001, "bye"), {Kind::Ended, {}, {}}}), 1001);
  // The log and event counts in this test are totals so far: none of the drains below relays a
  // result, so this is the only event.
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(logs_.count("[ws] Server-initiated close: code=1001 reason=bye"), 1u);
  EXPECT_EQ(polls_after_end_, 0);
  // A Close without payload counts as 1000.
  EXPECT_EQ(drain({close_with(std::nullopt)}), 1000);
  EXPECT_EQ(logs_.count("[ws] Server-initiated close (no frame)"), 1u);
  // A read error after a Close: the warning, and still the Close's code.
  EXPECT_EQ(drain({close_with(4000, "x"), {Kind::Error, "connection reset", {}}}), 4000);
  EXPECT_EQ(logs_.count("WebSocket read error during session: connection reset"), 1u);
  // The last Close of a call wins.
  EXPECT_EQ(drain({close_with(1001), close_with(1011)}), 1011);
}

TEST_F(Drain, ControlAndBinaryMessagesLeaveNoTrace) {
  EXPECT_EQ(drain({{Kind::Binary, "\x01", {}}, {Kind::Ping, "", {}}, {Kind::Pong, "", {}}}), std::nullopt);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(logs_.lines().empty());
  // One read past the script shows that the drain went through all three messages instead of
  // stopping at one of them.
  EXPECT_EQ(polls_after_end_, 1);
}

TEST_F(Drain, UnreadableTextIsLoggedByItsStart) {
  drain({text("hello")});
  EXPECT_EQ(logs_.count("Unparseable server message (5 bytes): hello"), 1u);
  // 250 two-byte characters: 500 bytes, the first 100 characters shown whole.
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\xc3\xa9";
  drain({text(long_text)});
  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += "\xc3\xa9";
  EXPECT_EQ(logs_.count(fmt::format("Unparseable server message (500 bytes): {}", first100)), 1u);
  // Guards the upper end of the cut. The byte 0xc3 begins the 101st character, and a line that ran
  // on would still satisfy the count above, which matches part of a line.
  EXPECT_EQ(logs_.count(fmt::format("Unparseable server message (500 bytes): {}\xc3", first100)), 0u);
  EXPECT_TRUE(seen().empty());
}

TEST(FirstChars, CountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("abc", 5), "abc");
  // The euro sign takes three bytes and the emoji four, so two characters are seven bytes here and
  // the x is left off.
  EXPECT_EQ(first_chars("\xe2\x82\xac\xf0\x9f\x98\x80x", 2), "\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(first_chars("", 100), "");
}

TEST(DrainOverALiveConnection, TakesWhatHasArrivedWithoutWaiting) {
  test::FakeBackend backend;
  test::WsScript script;
  // The backend sends these unasked after the upgrade. They may arrive spread over time, so the
  // loop below gathers them over as many calls as it takes.
  script.greeting = {R"({"type":"t","text":"1"})", R"({"type":"t","text":"2"})", R"({"type":"t","text":"3"})"};
  backend.on_ws("/ws/transcribe", script);
  auto conn = platform::ws::Connection::open(*platform::ws::Request::from_url(
      fmt::format("ws://{}/ws/transcribe", backend.address())));
  ASSERT_TRUE(conn);
  platform::EventBus bus;
  platform::CancelToken cancel;
  std::vector<std::string> texts;
  bus.listen("transcription-complete", [&](const std::string& p) { texts.push_back(p); });
  auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  const auto quick = test::load_scaled(1s);
  while (texts.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(check_server_messages(*conn, bus, cancel), std::nullopt);
    // Timed for each call: a drain that finds nothing has to return at once instead of waiting for
    // the next message.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, quick);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[2].find(R"("text":"3")"), std::string::npos);
  backend.ws_peer(0)->close(1001, "bye");
  std::optional<std::uint16_t> code;
  // Shares the deadline set before the first loop, so a Close that does not arrive leaves code
  // empty and fails the comparison below instead of hanging the test.
  while (!code && std::chrono::steady_clock::now() < deadline) {
    code = check_server_messages(*conn, bus, cancel);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(code, 1001);
  // A closed connection answers no further code.
  EXPECT_EQ(check_server_messages(*conn, bus, cancel), std::nullopt);
}

}  // namespace
}  // namespace mirovane::dictation
