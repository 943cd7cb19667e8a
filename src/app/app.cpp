#include "app/app.hpp"

#include <cstdlib>

#include "dictation/streaming_client.hpp"
#include "platform/kv_store.hpp"

namespace mirovane::app {

App::App(context::AppContext ctx) : context_(std::move(ctx)), runtime_(std::make_unique<platform::Runtime>()) {
  streaming_ = [](App& app, const std::string& server, const auth::AccessToken& token,
                  Receiver<dictation::AudioChunk> speech, const platform::CancelToken& cancel) {
    return dictation::connect_and_stream(*app.auth(), server, token, std::move(speech), cancel);
  };
}

App::~App() = default;

void App::exit(int status) {
  platform::save_all_stores();
  // Threads of a running dictation end with the process; nothing more is sent.
  std::_Exit(status);
}

}  // namespace mirovane::app
