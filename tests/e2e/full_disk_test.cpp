// The program on a full disk: its data directory is a small tmpfs of the test's own,
// filled up while the program runs. A setting chosen there is refused with the cause and
// the page keeps showing what the file holds; a renewal that cannot be stored stays in
// memory, the quit's save says at error level why it failed, and once there is room the
// quit stores it.
//
// The tmpfs is mounted in a mount namespace of this process (in a user namespace of its
// own too, when not run as root), entered before main while the process has one thread:
// nothing is mounted where anyone else sees it. Where the system allows neither, the
// tests skip, saying so.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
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
#include "support/environment.hpp"
#include "support/page_script.hpp"
#include "support/program_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kPatience;

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Why this process cannot mount file systems of its own; nothing when it can.
std::optional<std::string> enter_private_mounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("no user and mount namespace for an unprivileged user: ") + std::strerror(errno);
    // The same user and group inside, so the bus and the X server see who they always see.
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !write_proc("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)))
      return std::string("the user namespace cannot map this user: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  return std::nullopt;
}

const std::optional<std::string> no_private_mounts = enter_private_mounts();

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
    auto demo = test::install_demo_account(desk.backend(), {.access_lifetime_seconds = 2 * 86400});
    auto pair = demo.issue_tokens();
    std::ofstream(desk.app_data() / "auth.json")
        << json::dump(json::Json{{"access_token", pair["access_token"]},
                                 {"refresh_token", pair["refresh_token"]},
                                 {"email", "demo@mirovane.test"}});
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

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!mirovane::no_private_mounts) testing::AddGlobalTestEnvironment(new mirovane::ProgramOnASmallDisk);
  return RUN_ALL_TESTS();
}
