#include "app/app.hpp"

#include <cstdlib>

#include "platform/kv_store.hpp"

namespace mirovane::app {

App::App(context::AppContext ctx) : context_(std::move(ctx)), runtime_(std::make_unique<platform::Runtime>()) {}

App::~App() = default;

void App::exit(int status) {
  platform::save_all_stores();
  // Threads of a running dictation end with the process; nothing more is sent.
  std::_Exit(status);
}

}  // namespace mirovane::app
