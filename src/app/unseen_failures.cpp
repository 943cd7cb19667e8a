#include "app/unseen_failures.hpp"

#include "app/app.hpp"
#include "app/settings.hpp"
#include "auth/error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"

namespace mirovane::app {
namespace {
const log::Logger unseen_log{"mirovane_client_lib"};

// The page's banner text for the limit, the same in both of its languages.
constexpr std::string_view kLimitBanner = "Weekly word limit exceeded. Upgrade to Pro for unlimited usage.";

std::string page_language() {
  auto store = open_settings();
  return store ? read_text(*store, "ui_language").value_or("en") : "en";
}

// Decided on the main thread, where the window's state is known; shown from the
// blocking pool, so that neither the stream nor the session thread waits for the desktop.
void notify_unless_on_screen(App& app, NoticeTexts (*texts)(std::string_view)) {
  platform::on_main([&app, texts] {
    if (app.shell().on_screen()) return;
    auto notice = texts(page_language());
    auth::notify_later(app.auth(), notice.title, notice.body);
  });
}

}  // namespace

NoticeTexts usage_limit_texts(std::string_view ui_language) {
  return {ui_language == "de" ? "Wochenlimit erreicht" : "Weekly limit reached", std::string(kLimitBanner)};
}

NoticeTexts signed_out_texts(std::string_view ui_language) { return {ui_language == "de" ? "Anmelden" : "Log In", ""}; }

void listen_for_unseen_failures(App& app) {
  app.events().listen("usage-limit-exceeded", [&app](const std::string& payload) {
    auto limit = json::parse(payload);
    auto number = [&](const char* key) {
      return limit && limit->is_object() && (*limit)[key].is_number_integer() ? (*limit)[key].get<std::int64_t>() : 0;
    };
    unseen_log.warn("The weekly word limit is reached ({} of {} words): the dictation was not transcribed",
                    number("words_used"), number("words_limit"));
    notify_unless_on_screen(app, &usage_limit_texts);
  });
}

void report_signed_out_press(App& app) { notify_unless_on_screen(app, &signed_out_texts); }

}  // namespace mirovane::app
