#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "context/identity.hpp"
#include "context/page_server.hpp"
#include "platform/display_loss.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/startup_trace.hpp"
#include "platform/termination_signals.hpp"
#include "platform/user_dirs.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::app {
namespace {
const log::Logger run_log{"mirovane_client_lib"};

struct ContextJob {
  const std::function<context::AppContext()>* build;
  std::optional<context::AppContext> result;
  std::string error;
};

void* context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::optional<context::AppContext> build_context_on_thread(const std::function<context::AppContext()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "Creating the application context failed: %s\n", job.error.c_str());
    return std::nullopt;
  }
  return std::move(job.result);
}

platform::ShellConfig Program::shell_config() {
  platform::ShellConfig config;
  auto data = platform::app_data_dir(context::kIdentifier);
  config.data_dir = data ? data->string() : std::string();
  auto cache = platform::user_dir(platform::UserDir::Cache);
  config.cache_dir = cache ? (*cache / context::kIdentifier).string() : std::string();
  // The shell calls these only from the main loop, once the program is whole.
  config.serve = [this](std::string_view path) { return context::serve_page_file(app_->context(), path); };
  config.on_call = [this](const platform::CallOrigin& origin, std::string name, std::string args,
                          platform::CallReply reply) { bridge_->on_call(origin, std::move(name), std::move(args), reply); };
  config.on_page_reset = [this] { bridge_->on_page_reset(); };
  // Closing the window hides it where the tray can bring it back; elsewhere (no tray
  // host, or the icon hidden) it is minimised, for the desktop's window list or a second
  // launch to bring back. Decided at each close: tray hosts come and go.
  config.on_close_request = [this] {
    if (tray_can_bring_window_back(app_->state())) app_->shell().hide();
    else app_->shell().minimize();
    return true;
  };
  return config;
}

Program::Program(context::AppContext ctx)
    : app_(std::make_unique<App>(std::move(ctx), shell_config())),
      bridge_(std::make_unique<Bridge>(*app_, build_command_table())) {
  platform::startup_mark("runtime and command table built");
  app_->events().set_page_sink(
      [bridge = bridge_.get()](const std::string& name, const std::string& payload) { bridge->queue_page_event(name, payload); });
}

Program::~Program() {
  app_->events().set_page_sink(nullptr);
}

void Program::start() {
  // When the loop is ready: the window first (it starts loading), then set-up.
  platform::post_to_main([app = app_.get()] {
    // Unless a second launch that came first has had it made already.
    const platform::WindowSpec& main_window = app->context().main_window;
    if (!app->shell().has_window(main_window.label)) {
      if (auto w = app->shell().create_window(main_window); !w) {
        std::fprintf(stderr, "Failed to run the application: %s\n", w.error().message.c_str());
        std::_Exit(101);
      }
    }
    if (auto s = app_setup(*app); !s) {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().message.c_str());
      std::_Exit(1);
    }
    platform::startup_mark("set-up done");
  });
}

int run_with(const std::function<context::AppContext()>& build, int argc, char** argv) {
  platform::remember_command_line(argc, argv);  // restart_app starts the program again with them
  // A signal from here on is served once the program is whole: the end it asks for then
  // saves what start-up already changed.
  platform::catch_termination_signals();
  log::init_from_env();
  platform::startup_mark("main");
  platform::mark_main_thread();

  // Before anything that could disturb a program already running on this desktop (the
  // shortcut grab, the stores, the tray): a second launch only brings that one forward.
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  auto instance = platform::SingleInstance::claim(context::kIdentifier, startup_id ? startup_id : "");
  if (!instance) {
    std::fprintf(stderr, "Failed to run the application: %s\n", instance.error().message.c_str());
    return 1;
  }
  if (instance->role() == platform::SingleInstance::Role::HandedOver) {
    run_log.info("Mirovane runs already on this desktop: its window was asked to come forward");
    return 0;
  }
  platform::startup_mark("single instance claimed");

  auto ctx = build_context_on_thread(build);
  if (!ctx) return 101;
  platform::startup_mark("context built");

  if (auto gtk = platform::init_gtk(); !gtk) {
    std::fprintf(stderr, "Failed to run the application: %s\n", gtk.error().message.c_str());
    return 101;
  }
  platform::startup_mark("GTK ready");
  // Lives until the process ends: the loop ends only through App::exit.
  static Program* program = nullptr;
  try {
    program = new Program(std::move(*ctx));  // starts the runtime's workers
  } catch (const std::system_error&) {
    std::fprintf(stderr, "Failed to setup app: failed to spawn thread\n");
    return 1;
  }
  // Kept until the process ends: the name goes with it.
  static std::optional<platform::SingleInstance> claimed;
  claimed = std::move(*instance);
  claimed->on_activate([app = &program->app()](const std::string& id) { app->show_main_window(id); });
  platform::on_termination_signal([app = &program->app()](int signal) { app->end_by_signal(signal); });
  platform::on_display_lost([app = &program->app()] { app->finish_without_display(); });
  program->start();
  platform::run_main_loop();
  return 0;
}

int run(int argc, char** argv) {
  return run_with([] { return context::build_context(); }, argc, argv);
}

}  // namespace mirovane::app
