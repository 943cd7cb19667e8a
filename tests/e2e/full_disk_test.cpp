// The program on a full disk: its data directory is a small tmpfs of the test's own,
// filled up while the program runs. A setting chosen there is refused with the cause and
// the page keeps showing what the file holds; a renewal that cannot be stored stays in
// memory, the quit's save says at error level why it failed, and once there is room the
// quit stores it.
//
// The tmpfs is mounted in a mount namespace of the test's own (in a user namespace of its
// own too, when not run as root): nothing is mounted where anyone else sees it. Where the
// system allows neither, the tests skip, saying so.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "auth/token_refresh.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "support/alsa_test_config.hpp"
#include "support/environment.hpp"
#include "support/page_script.hpp"
#include "support/program_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kPatience;

constexpr const char* kOwnMounts = "MIROVANE_TEST_OWN_MOUNTS";
// Why this process has no mounts of its own; nothing when it has.
std::optional<std::string> no_private_mounts;

// The command that runs a program in a mount namespace of its own, whose mounts reach no
// other: as root that alone; otherwise in a user namespace too, where this user stays
// who it is and keeps the right to mount there.
std::vector<std::string> own_mounts_command() {
  std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) argv.insert(argv.end(), {"--map-current-user", "--keep-caps"});
  return argv;
}

// A tmpfs of `size` over `dir`, keeping what `dir` held.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& dir, const std::string& size) : dir_(dir) {
    std::vector<std::pair<fs::path, std::string>> kept;
    for (const auto& e : fs::directory_iterator(dir)) kept.emplace_back(e.path(), test::read_text(e.path()));
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0)
      throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
    for (const auto& [path, text] : kept) {
      std::ofstream(path) << text;
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  ~SmallFileSystem() { ::umount2(dir_.c_str(), MNT_DETACH); }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Fills the file system to its last byte.
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(4096, '\0');
    for (std::size_t size = block.size(); size > 0;)
      if (::write(fd, block.data(), size) < 0) size /= 2;  // down to the last byte
    ::close(fd);
  }
  void make_room() { fs::remove(filler()); }

 private:
  fs::path filler() const { return dir_ / "filler"; }
  fs::path dir_;
};

// The signed-in program with its data directory on a small file system, and the demo
// account's back end, which spends each refresh token as it answers.
class ProgramOnASmallDisk : public test::SignedInProgram {
 public:
  static app::App& program() { return app(); }
  static SmallFileSystem& disk() { return *disk_; }
  static fs::path data() { return desk().app_data(); }

 private:
  void prepare(test::ProgramDesk& desk) override {
    desk.store_demo_sign_in();
    // Room for what the web view keeps there as it starts.
    disk_.emplace(desk.app_data(), "16m");
  }
  void clean_up() override { disk_.reset(); }
  static inline std::optional<SmallFileSystem> disk_;
};

json::Json stored(const std::string& name) {
  auto parsed = json::parse(test::read_text(ProgramOnASmallDisk::data() / name));
  return parsed ? *parsed : json::Json();
}

Result<std::string> page(const std::string& body) { return test::run_in_page(ProgramOnASmallDisk::program(), body, 60s); }
bool page_until(const std::string& expression) {
  return test::page_until(ProgramOnASmallDisk::program(), expression, kPatience);
}

class FullDisk : public testing::Test {
 protected:
  void SetUp() override {
    if (no_private_mounts) GTEST_SKIP() << "no file system of the test's own can be mounted here: " << *no_private_mounts;
    ASSERT_TRUE(page_until("document.querySelector('[data-action=\"account\"]')")) << "the page's main layout";
  }
};

TEST_F(FullDisk, ALanguageChosenThereIsRefusedWithTheCauseAndThePageStaysEnglish) {
  ASSERT_TRUE(page("document.querySelector('[data-action=\"account\"]').click();"
                   "await new Promise((r) => setTimeout(r, 50));"
                   "[...document.querySelectorAll('[data-part=\"account-menu\"] button')]"
                   "  .find((b) => b.textContent.trim() === 'Settings').click(); return null;"));
  const std::string preferences =
      "[...document.querySelectorAll('[data-slot=\"tabs-trigger\"]')].find((t) => t.textContent === 'Preferences')";
  ASSERT_TRUE(page_until(preferences));
  ASSERT_TRUE(page(preferences + ".click(); return null;"));
  const std::string german = "document.querySelector('[data-part=\"interface-language\"] [data-value=\"de\"]')";
  ASSERT_TRUE(page_until(german));
  const auto before = stored("settings.json");

  ProgramOnASmallDisk::disk().fill();
  ASSERT_TRUE(page(german + ".click(); return null;"));
  // The page shows the command's error, naming the file and the cause.
  ASSERT_TRUE(page_until("document.body.textContent.includes('No space left on device')"))
      << page("return document.body.textContent;").value_or("");
  auto shown = page("return document.body.textContent;").value_or("");
  EXPECT_NE(shown.find((ProgramOnASmallDisk::data() / "settings.json").string()), std::string::npos) << shown;
  // Still English: the tab keeps its name, and the file never held German.
  EXPECT_TRUE(page_until(preferences));
  EXPECT_EQ(stored("settings.json"), before);

  // Room again, and the quit's save: nothing of the refused choice is left to write.
  ProgramOnASmallDisk::disk().make_room();
  platform::save_all_stores();
  EXPECT_EQ(stored("settings.json"), before);
  EXPECT_TRUE(page_until(preferences));
}

TEST_F(FullDisk, ARenewalThereIsKeptAndStoredByTheQuitOnceThereIsRoom) {
  auto& ctx = ProgramOnASmallDisk::program().auth();
  std::optional<auth::AccessToken> held;
  {
    auto outer = ctx.auth.lock();
    held = auth::read_slot((*outer)->access_token);
  }
  ASSERT_TRUE(held);
  const auto spent = stored("auth.json").value("refresh_token", "");

  ProgramOnASmallDisk::disk().fill();
  log::set_filter("error");
  log::Capture logs;
  auto renewal = auth::renew_session_tokens(ctx, ProgramOnASmallDisk::desk().backend().address(), *held);
  ASSERT_TRUE(renewal.token) << renewal.token.error().message;
  std::string renewed;
  {
    auto outer = ctx.auth.lock();
    renewed = auth::read_slot((*outer)->refresh_token).value().reveal();
  }
  ASSERT_NE(renewed, spent);
  EXPECT_EQ(stored("auth.json").value("refresh_token", ""), spent);
  const auto file = (ProgramOnASmallDisk::data() / "auth.json").string();
  EXPECT_EQ(logs.count("Saving auth.json failed (cannot write " + file +
                       ": No space left on device); the renewed tokens are kept in memory"),
            1u)
      << testing::PrintToString(logs.lines());

  // The quit's save on the full disk fails again, and says why at error level.
  platform::save_all_stores();
  EXPECT_EQ(logs.count("Saving " + file + " failed: cannot write " + file + ": No space left on device"), 1u)
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(stored("auth.json").value("refresh_token", ""), spent);

  // With room, the quit stores the pair the program holds, readable by its owner only.
  ProgramOnASmallDisk::disk().make_room();
  platform::save_all_stores();
  EXPECT_EQ(stored("auth.json").value("refresh_token", ""), renewed);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace mirovane

// The test runs itself again under the command above: the web engine's libraries start a
// thread as they load, and a process with threads cannot enter a user namespace itself.
int main(int argc, char** argv) {
  using mirovane::no_private_mounts;
  namespace fs = std::filesystem;
  if (!std::getenv(mirovane::kOwnMounts)) {
    auto command = mirovane::own_mounts_command();
    auto probe = command;
    probe.push_back("true");
    if (mirovane::test::run_command(probe)) {
      ::setenv(mirovane::kOwnMounts, "1", 1);
      command.insert(command.end(), {"--", fs::read_symlink("/proc/self/exe").string()});
      for (int i = 1; i < argc; ++i) command.push_back(argv[i]);
      std::vector<char*> args;
      for (auto& a : command) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      no_private_mounts = std::string("unshare cannot be run: ") + std::strerror(errno);
    } else {
      no_private_mounts = "the system refuses `" + fmt::format("{}", fmt::join(probe, " ")) + "`";
    }
  } else {
    // What this process may do in its namespace, the programs it starts may not.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  }
  testing::InitGoogleTest(&argc, argv);
  if (!no_private_mounts) testing::AddGlobalTestEnvironment(new mirovane::ProgramOnASmallDisk);
  return RUN_ALL_TESTS();
}
