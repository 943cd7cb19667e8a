// The self-update in the real program's WebKitGTK window, built with the test build's
// context (its updater asks the loopback back end on a fixed port and trusts the key pair
// made at configure time), on a private X server and D-Bus session, signed in: the banner
// offers the manifest's version, a tampered package leaves the program's file as it was,
// and the signed one replaces it, with progress, keeping its mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/environment.hpp"
#include "support/minisign_signer.hpp"
#include "support/page_script.hpp"
#include "support/program_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_until;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Events as the native side broadcast them, recorded from the runtime's threads.
struct Seen {
  std::mutex m;
  std::vector<std::string> progress;
  int installed = 0;
};
Seen seen;

// The signed-in program, its updater asking the back end on the test build's fixed port.
class UpdatingProgram : public test::SignedInProgram {
 public:
  UpdatingProgram() : SignedInProgram(MIROVANE_UPDATE_PORT) {}
  static test::FakeBackend& backend() { return desk().backend(); }
  static const fs::path& image() { return image_; }
  static const std::string& package() { return package_; }
  static const test::MinisignSigner& signer() { return signer_; }

 private:
  void prepare(test::ProgramDesk& desk) override {
    auto figures = test::DemoAccount::demo_figures();
    figures["email"] = kEmail;
    desk.backend().on("GET", "/api/me", test::Reply::json(200, figures));

    // The running AppImage, as the AppImage runtime names it. Not executable, so the
    // restart that follows an install cannot replace this test's process.
    scratch_ = std::make_unique<test::TempDir>();
    image_ = scratch_->path() / "Mirovane.AppImage";
    std::ofstream(image_) << "old program";
    ::chmod(image_.c_str(), 0640);
    env_.set("APPIMAGE", image_.string());

    auto signer = test::MinisignSigner::load(MIROVANE_UPDATE_KEY_FILE);
    ASSERT_TRUE(signer) << "no key pair in " MIROVANE_UPDATE_KEY_FILE;
    signer_ = *signer;
    // Several chunks' worth, so the page sees the download move.
    package_ = "#!/bin/sh\n# Mirovane 0.1.68\n" + std::string(600 * 1024, 'x') + "\nexit 0\n";
    // Tampered on the way: the bytes differ from the ones signed.
    std::string tampered = package_;
    tampered[tampered.size() / 2] = 'y';
    test::offer_update(desk.backend(), {.notes = "Faster start-up.", .package = tampered, .signature = signer_.sign(package_)});
  }
  void listen(app::App& app) override {
    app.events().listen("update-progress", [](const std::string& payload) {
      std::scoped_lock l(seen.m);
      seen.progress.push_back(payload);
    });
    app.events().listen("update-installed", [](const std::string&) {
      std::scoped_lock l(seen.m);
      ++seen.installed;
    });
  }
  void clean_up() override { scratch_.reset(); }

  std::unique_ptr<test::TempDir> scratch_;
  test::ScopedEnv env_;
  static inline fs::path image_;
  static inline std::string package_;
  static inline test::MinisignSigner signer_;
};

Result<std::string> page(const std::string& body, std::chrono::seconds timeout = 60s) {
  return test::run_in_page(UpdatingProgram::app(), body, timeout);
}

bool page_until(const std::string& expression, std::chrono::seconds timeout = 60s) {
  return test::page_until(UpdatingProgram::app(), expression, timeout);
}

constexpr const char* kBanner = "document.querySelector('[data-banner=\"update\"]')";

// Presses the banner's button as a user does, after starting to record the banner's
// states (the download's may last only a moment).
void press(const std::string& label) {
  ASSERT_TRUE(page("window.__states = [];"
                   "window.__observer?.disconnect();"
                   "window.__observer = new MutationObserver(() => {"
                   "  const s = document.querySelector('[data-banner=\"update\"]')?.dataset.state;"
                   "  const t = document.querySelector('[data-banner=\"update\"]')?.textContent;"
                   "  if (s && window.__states.at(-1)?.state !== s) window.__states.push({state: s, text: t});"
                   "});"
                   "window.__observer.observe(document.body, {subtree: true, childList: true, attributes: true,"
                   "  characterData: true});"
                   "[...document.querySelectorAll('[data-banner=\"update\"] button')]"
                   "  .find((b) => b.textContent.trim() === '" + label + "').click(); return null;"));
}

std::vector<std::string> states() {
  auto r = page("return window.__states.map((s) => s.state);");
  if (!r) return {};
  auto parsed = json::parse(*r);
  if (!parsed || !parsed->is_array()) return {};
  return parsed->get<std::vector<std::string>>();
}

void expect_tampered_package_refused() {
  ASSERT_TRUE(page_until(std::string(kBanner) + "?.textContent.includes('Update available: v0.1.68')"))
      << "the banner did not offer the manifest's version";
  press("Restart");
  ASSERT_TRUE(page_until(std::string(kBanner) + "?.dataset.state === 'error'", 60s)) << "the install did not fail";
  EXPECT_TRUE(page_until(std::string(kBanner) + ".textContent.includes(\"Couldn't install the update. Try again.\")"));
  EXPECT_EQ(test::read_text(UpdatingProgram::image()), "old program");
  EXPECT_EQ(mode_of(UpdatingProgram::image()), 0640u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(UpdatingProgram::image().parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "a partial package was left beside the program";
  std::scoped_lock l(seen.m);
  EXPECT_EQ(seen.installed, 0);
  EXPECT_FALSE(seen.progress.empty()) << "the package was not downloaded";
}

void expect_signed_package_installed() {
  const auto& package = UpdatingProgram::package();
  test::offer_update(UpdatingProgram::backend(), {.notes = "Faster start-up.", .package = package,
                                                  .signature = UpdatingProgram::signer().sign(package)});
  {
    std::scoped_lock l(seen.m);
    seen.progress.clear();
  }
  ASSERT_TRUE(page_until(std::string(kBanner) + "?.textContent.includes('Retry')")) << "no retry after the failure";
  press("Retry");
  ASSERT_TRUE(page_until(std::string(kBanner) + "?.dataset.state === 'ready-restarting'", 60s));
  EXPECT_TRUE(page_until(std::string(kBanner) + ".textContent.includes('Update ready')"));
  auto shown = states();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "downloading") << "the page saw no progress";
  EXPECT_EQ(shown.back(), "ready-restarting");

  EXPECT_EQ(test::read_text(UpdatingProgram::image()), package);
  EXPECT_EQ(mode_of(UpdatingProgram::image()), 0640u);
  std::scoped_lock l(seen.m);
  EXPECT_EQ(seen.installed, 1);
  ASSERT_GT(seen.progress.size(), 1u);
  auto last = json::parse(seen.progress.back()).value_or(json::Json());
  EXPECT_EQ(last, (json::Json{{"downloaded", package.size()}, {"content_length", package.size()}}));
}

// One story, as the program runs once per process and the update endpoint's port is fixed.
TEST(UpdateBanner, ATamperedPackageLeavesTheProgramAloneAndTheRetryInstallsTheSignedOne) {
  {
    SCOPED_TRACE("tampered package");
    expect_tampered_package_refused();
  }
  if (HasFatalFailure()) return;
  SCOPED_TRACE("signed package");
  expect_signed_package_installed();
}

}  // namespace
}  // namespace mirovane

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new mirovane::UpdatingProgram);
  return RUN_ALL_TESTS();
}
