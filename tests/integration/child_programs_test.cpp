// What the programs the client starts for the user get from it, and what its own display
// set-up keeps of the user's settings. Each case runs this executable again in a role (a
// process of its own, since GTK starts once per process) on a private X server: the role
// starts GTK and the real web-view shell, which set their variables as the program does,
// holds a descriptor a library opened without close-on-exec, then starts a program. That
// program is a fake "xdg-open" script on a private PATH, which writes down its
// environment and the descriptors it was given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/main_thread.hpp"
#include "platform/process.hpp"
#include "platform/url_opener.hpp"
#include "platform/webview_shell.hpp"
#include "support/case_names.hpp"
#include "support/environment.hpp"

#include <gtk/gtk.h>

namespace mirovane {
namespace {
namespace fs = std::filesystem;

// The variables the client sets for its own libraries.
constexpr const char* kShellVariables[] = {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE",
                                           "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "GDK_GL"};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the roles, in the child process ---------------------------------------------

// "opener" and "restart": the program's shell set up, then the launcher started, with
// `report` as its last argument.
int start_launcher(const std::string& role, const std::string& report) {
  platform::mark_main_thread();
  if (!platform::init_gtk()) return 10;
  platform::WebViewShell shell(platform::ShellConfig{});
  // A library's descriptor of a secret file, made without close-on-exec.
  if (::open((fs::path(report).parent_path() / "auth.json").c_str(), O_RDWR | O_CREAT, 0600) < 0) return 11;
  if (role == "opener") return platform::open_with_desktop(report) ? 0 : 12;
  const char* path = std::getenv("PATH");
  std::string launcher = std::string(path).substr(0, std::string(path).find(':')) + "/xdg-open";
  platform::restart_program(fs::path(launcher));
  return 13;
}

// "gl": whether this process can draw with GL once GTK is up.
int report_gl(const std::string& report) {
  platform::mark_main_thread();
  if (!platform::init_gtk()) return 10;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(window), &error);
  std::ofstream(report) << (gl ? "gl" : "no gl");
  if (gl) g_object_unref(gl);
  if (error) g_error_free(error);
  gtk_widget_destroy(window);
  return 0;
}

int run_role(int argc, char** argv) {
  platform::remember_command_line(argc, argv);
  const std::string role = argv[2], report = argv[3];
  return role == "gl" ? report_gl(report) : start_launcher(role, report);
}

// ---- the tests ---------------------------------------------------------------------

class ChildPrograms : public testing::Test {
 protected:
  ChildPrograms() {
    fs::create_directories(dir_.path() / "bin");
    const auto launcher = dir_.path() / "bin" / "xdg-open";
    std::ofstream(launcher) << "#!/bin/sh\nfor report; do :; done\nenv > \"$report.env\"\n"
                               "exec ls -l /proc/self/fd/ > \"$report\"\n";
    ::chmod(launcher.c_str(), 0755);
    env_.set("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
    for (auto name : kShellVariables) env_.unset(name);
  }

  // Runs this executable in `role` with the user's `settings`; false when it failed.
  bool run(const std::string& role, const std::map<std::string, std::string>& settings) {
    auto child = test::ChildProcess::spawn({fs::canonical("/proc/self/exe").string(), "--role", role, report().string()},
                                           settings, "", (dir_.path() / "role.log").string());
    auto status = child.wait_for(test::kPatience);
    EXPECT_EQ(status, 0) << role << ": " << read_all(dir_.path() / "role.log");
    return status == 0;
  }
  fs::path report() const { return dir_.path() / "report"; }

  // The client's variables the launcher got, with their values.
  std::map<std::string, std::string> shell_variables_seen() const {
    std::map<std::string, std::string> seen;
    std::istringstream lines(read_all(report().string() + ".env"));
    for (std::string line; std::getline(lines, line);)
      for (auto name : kShellVariables)
        if (line.rfind(std::string(name) + "=", 0) == 0) seen[name] = line.substr(std::string(name).size() + 1);
    return seen;
  }
  // The launcher's open descriptors, but the one `ls` reads them through.
  std::set<int> descriptors_seen() const {
    std::set<int> fds;
    std::istringstream lines(read_all(report()));
    for (std::string line; std::getline(lines, line);) {
      auto arrow = line.find(" -> ");
      if (arrow == std::string::npos || line.ends_with("/fd")) continue;
      auto number = line.rfind(' ', arrow - 1);
      fds.insert(std::atoi(line.substr(number + 1, arrow - number - 1).c_str()));
    }
    return fds;
  }

  test::PrivateHome home_;
  test::Xvfb xvfb_;
  test::TempDir dir_;
  test::ScopedEnv env_;
};

struct Launch {
  std::string name;
  std::string role;
  std::map<std::string, std::string> user_settings;
};
class ProgramsStartedForTheUser : public ChildPrograms, public testing::WithParamInterface<Launch> {};

// They get the environment the program received, and no descriptor of it but the
// standard three.
TEST_P(ProgramsStartedForTheUser, GetTheUsersEnvironmentAndNoDescriptors) {
  auto settings = GetParam().user_settings;
  settings["MIROVANE_USER_VALUE"] = "kept";
  ASSERT_TRUE(run(GetParam().role, settings));
  settings.erase("MIROVANE_USER_VALUE");
  EXPECT_EQ(shell_variables_seen(), settings);
  EXPECT_NE(read_all(report().string() + ".env").find("\nMIROVANE_USER_VALUE=kept\n"), std::string::npos);
  EXPECT_EQ(descriptors_seen(), (std::set<int>{0, 1, 2})) << read_all(report());
}

INSTANTIATE_TEST_SUITE_P(
    All, ProgramsStartedForTheUser,
    testing::Values(Launch{"TheDesktopsHandlerForALink", "opener", {}},
                    Launch{"TheProgramItselfAfterAnUpdate", "restart", {}},
                    Launch{"AHandlerGivenTheUsersOwnRendererSetting", "opener", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
                    Launch{"AProgramGivenTheUsersMemorySetting", "restart",
                           {{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}}}),
    test::named_by(&Launch::name));

// GL stays off in the client's own process (nothing there draws with it) unless the user
// asked for GL, or turned WebKit's DMABUF renderer back on, whose frames are drawn with it.
struct GlCase {
  std::string name;
  std::map<std::string, std::string> user_settings;
  std::string expected;
};
class DisplaySetUp : public ChildPrograms, public testing::WithParamInterface<GlCase> {};

TEST_P(DisplaySetUp, KeepsGlPerTheUsersSettings) {
  ASSERT_TRUE(run("gl", GetParam().user_settings));
  EXPECT_EQ(read_all(report()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, DisplaySetUp,
    testing::Values(GlCase{"NothingSet", {}, "no gl"},
                    GlCase{"DmabufRendererBackOn", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, "gl"},
                    GlCase{"DmabufRendererOff", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, "no gl"},
                    GlCase{"GlTurnedOffByTheUser", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"GDK_GL", "disable"}}, "no gl"}),
    test::named_by(&GlCase::name));

}  // namespace
}  // namespace mirovane

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--role") return mirovane::run_role(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
