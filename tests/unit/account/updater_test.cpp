// Self-update against the loopback back end with a key pair made here: the check, the
// download with progress, both signatures, the key id, and the install over a stand-in
// for the running AppImage.
#include "account/updater.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_backend/fake_backend.hpp"
#include "platform/log.hpp"
#include "support/environment.hpp"
#include "support/minisign_signer.hpp"

namespace mirovane::account {
namespace {
using test::Reply;

// The endpoint template from the fixture with its three placeholders filled in. The last part must
// match settings_.current_version, or the back end has no reply for the request.
constexpr std::string_view kUpdatePath = "/api/updates/linux/x86_64/0.1.67";

// Binary mode keeps the bytes exact for comparison with the package. A missing file reads as an
// empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky. st starts
// zeroed, so a missing file gives 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Updater : public testing::Test {
 protected:
  // Sets up a complete, valid installation; each test then changes the one thing it is about. The
  // image gets mode 0750, which a newly created file would hardly have by default, so finding it
  // after an install shows that the mode was carried over.
  Updater() {
    image_ = dir_.path() / "Mirovane.AppImage";
    std::ofstream(image_) << "old program";
    ::chmod(image_.c_str(), 0750);
    settings_.endpoints = {backend_.url("/api/updates/{{target}}/{{arch}}/{{current_version}}")};
    settings_.pubkey = signer_.public_key_text();
    settings_.current_version = "0.1.67";
    settings_.bundle_kind = "appimage";
    settings_.appimage = image_;
    // The fake back end speaks plain http on loopback, which is refused without this switch.
    settings_.allow_loopback_http = true;
    // Keeps events in order as name, space, payload. The list is guarded by m_, which events()
    // also takes before copying it.
    events_.set_page_sink([this](const std::string& name, const std::string& payload) {
      std::scoped_lock l(m_);
      seen_.push_back(name + " " + payload);
    });
    // 40,011 bytes in all, far above the 1,000-byte limit used in the TooLarge case.
    package_ = std::string(40000, 'p') + "new program";
  }

  // A manifest offering `version` with the package at "/pkg" signed by `signature`.
  void offer(std::string version, std::optional<std::string> signature = std::nullopt, Reply package = {}) {
    // A default Reply has an empty body, which stands for serving package_ itself.
    if (package.body.empty()) package = Reply::text(200, package_);
    backend_.on("GET", "/pkg", package);
    // Unless told otherwise the signature is made over package_, not over what is served, so a
    // test can pass a different package and get a mismatch.
    json::Json entry = {{"url", backend_.url("/pkg")}, {"signature", signature.value_or(signer_.sign(package_))}};
    // The same entry is listed under the key with the package kind and under the one without it.
    backend_.on("GET", std::string(kUpdatePath),
                Reply::json(200, {{"version", version}, {"notes", "Faster."}, {"pub_date", "2026-12-01T00:00:00Z"},
                                  {"platforms", {{"linux-x86_64-appimage", entry}, {"linux-x86_64", entry}}}}));
  }
  std::vector<std::string> events() {
    std::scoped_lock l(m_);
    return seen_;
  }
  std::string install() {
    auto r = install_update(settings_, events_);
    return r ? *r : r.error().message;
  }
  std::string check() { return json::write_record(check_update(settings_)); }
  // What must hold after each refused install: old bytes, old mode, nothing beside the image and
  // no update-installed event. The events are not cleared between the cases of a loop, so each
  // check also covers the earlier ones.
  void expect_untouched() {
    EXPECT_EQ(read_file(image_), "old program");
    EXPECT_EQ(mode_of(image_), 0750u);
    // No half-written package is left beside it.
    std::size_t files = 0;
    // The directory held only the image at the start, so a count of one means that no temporary
    // file stayed behind.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, 1u);
    for (const auto& e : events()) EXPECT_EQ(e.rfind("update-installed", 0), std::string::npos);
  }

  test::FakeBackend backend_;
  test::TempDir dir_;
  std::filesystem::path image_;
  test::MinisignSigner signer_ = test::MinisignSigner::generate();
  UpdaterSettings settings_;
  platform::EventBus events_;
  std::mutex m_;
  std::vector<std::string> seen_;
  std::string package_;
};

// Checking only compares versions and never fetches the package, which is why a signature of just
// "s" is good enough here.
TEST_F(Updater, CheckAnswersPerManifest) {
  const std::string none = R"({"available":false,"version":null,"body":null})";
  offer("0.2.0");
  EXPECT_EQ(check(), R"({"available":true,"version":"0.2.0","body":"Faster."})");
  auto asked = backend_.requests_to(kUpdatePath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Accept"), "application/json");

  // The flat form of the manifest, without platforms. The version is taken from name with its
  // leading v dropped, so v0.1.68 becomes 0.1.68, and without notes the body is null.
  backend_.on("GET", std::string(kUpdatePath),
              Reply::json(200, {{"name", "v0.1.68"}, {"url", backend_.url("/pkg")}, {"signature", "s"}}));
  EXPECT_EQ(check(), R"({"available":true,"version":"0.1.68","body":null})");
  // Only a higher version counts. The running version itself is no update, and 0.1.67-beta.1 ranks
  // below 0.1.67 because a pre-release comes before its release.
  for (auto older : {"0.1.67", "0.1.66", "0.1.67-beta.1"}) {
    backend_.on("GET", std::string(kUpdatePath), Reply::json(200, {{"version", older}, {"url", "u"}, {"signature", "s"}}));
    EXPECT_EQ(check(), none) << older;
  }
  // 204 is the server's way of saying there is nothing newer; it is not treated as a failure.
  backend_.on("GET", std::string(kUpdatePath), Reply::text(204, ""));
  EXPECT_EQ(check(), none);
  EXPECT_EQ(install(), "No update available");
}

// A check turns every failure shown here into "no update" and leaves the reason in the log, while
// an install returns the reason to the caller.
TEST_F(Updater, AFailingCheckIsNoUpdate) {
  log::set_filter("info");
  log::Capture logs;
  const std::string none = R"({"available":false,"version":null,"body":null})";
  backend_.on("GET", std::string(kUpdatePath), Reply::json(200, {{"version", "0.2.0"}, {"signature", "s"}}));
  EXPECT_EQ(check(), none);
  EXPECT_EQ(install(), "the `url` field was not set on the updater response");
  backend_.on("GET", std::string(kUpdatePath), Reply::json(200, {{"version", "0.2.0"}, {"url", "u"}}));
  EXPECT_EQ(check(), none);
  EXPECT_EQ(install(), "the `signature` field was not set on the updater response");
  backend_.on("GET", std::string(kUpdatePath), Reply::text(500, "down"));
  EXPECT_EQ(check(), none);
  {
    // Gives the settings an address where nothing listens any more once the block ends.
    test::FakeBackend gone;
    settings_.endpoints = {gone.url("/api/updates/{{target}}/{{arch}}/{{current_version}}")};
  }
  EXPECT_EQ(check(), none);
  log::set_filter("error");
  // The count is one although this manifest was read twice: the install returned the text without
  // logging a skipped check.
  EXPECT_EQ(logs.count("Update check skipped: the `url` field was not set on the updater response"), 1u);
  EXPECT_EQ(logs.count("Update check skipped: the update endpoint answered 500 Internal Server Error"), 1u);
  EXPECT_EQ(logs.count("Update check skipped: the update endpoint could not be reached"), 1u);
}

TEST_F(Updater, InstallReportsProgressAndReplacesTheAppImage) {
  log::set_filter("debug");
  log::Capture logs;
  offer("0.2.0");
  EXPECT_EQ(install(), "Update 0.2.0 installed");
  log::set_filter("error");
  EXPECT_EQ(read_file(image_), package_);
  EXPECT_EQ(mode_of(image_), 0750u);
  auto seen = events();
  // Guards the indexing below: there must be at least one progress event before the final one.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), "update-installed null");
  // The last progress event reports the full size as downloaded. The doubled braces are how fmt
  // writes a literal brace.
  EXPECT_EQ(seen[seen.size() - 2],
            fmt::format(R"(update-progress {{"downloaded":{},"content_length":{}}})", package_.size(), package_.size()));
  EXPECT_EQ(logs.count("Downloading update 0.2.0..."), 1u);
  EXPECT_EQ(logs.count("Update download finished"), 1u);
  EXPECT_EQ(logs.count("Update 0.2.0 installed successfully"), 1u);
  // One log line for each progress event. The subtracted one is update-installed, the only other
  // event.
  EXPECT_EQ(logs.count(fmt::format("(total: Some({}))", package_.size())), seen.size() - 1);
}

TEST_F(Updater, WithoutContentLengthTheTotalIsNull) {
  log::set_filter("debug");
  log::Capture logs;
  auto chunked = Reply::text(200, package_);
  // A chunked reply carries no Content-Length, so the total is unknown until the download ends.
  chunked.chunked = true;
  offer("0.2.0", std::nullopt, chunked);
  EXPECT_EQ(install(), "Update 0.2.0 installed");
  log::set_filter("error");
  auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], fmt::format(R"(update-progress {{"downloaded":{},"content_length":null}})", package_.size()));
  // At least one, because the number of pieces the download arrives in is not fixed.
  EXPECT_GE(logs.count("(total: None)"), 1u);
  EXPECT_EQ(read_file(image_), package_);
}

TEST_F(Updater, RefusedPackagesLeaveTheAppImageUntouched) {
  auto signature_file = test::unbase64(signer_.sign(package_));
  auto with_comment = [&](std::string comment) {
    // 18 is the length of the searched text, line feed included, so at points to the first
    // character of the comment. Only the comment is swapped; the signature that covers it stays
    // the old one and no longer matches.
    auto at = signature_file.find("\ntrusted comment: ") + 18;
    auto end = signature_file.find('\n', at);
    return test::base64(signature_file.substr(0, at) + comment + signature_file.substr(end));
  };
  // The key is right and the signature itself would verify, but the id in it is unknown. The id is
  // compared before any verification, hence the "another key" message.
  auto with_key_id = [&] {
    auto other = test::MinisignSigner::generate();
    other.secret_key = signer_.secret_key;  // same key, another id
    other.public_key = signer_.public_key;
    return other.sign(package_);
  };
  // The opposite case: the id matches, so only the cryptographic check can refuse it. Both
  // signatures are wrong here and the one over the trusted comment is reported, so that one is
  // checked first.
  auto with_other_key = [&] {
    auto other = test::MinisignSigner::generate();
    other.key_id = signer_.key_id;  // the trusted key's id, another key
    return other.sign(package_);
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    std::string expected;
  };
  for (const auto& c : {Case{"TamperedPackage", signer_.sign(package_), package_ + "!", "the signature does not verify"},
                        Case{"TamperedComment", with_comment("timestamp:1\tfile:other"), package_,
                             "the trusted comment's signature does not verify"},
                        Case{"OtherKeyId", with_key_id(), package_, "the signature was made with another key"},
                        Case{"OtherKey", test::MinisignSigner::generate().sign(package_), package_,
                             "the signature was made with another key"},
                        Case{"OtherKeyTrustedId", with_other_key(), package_,
                             "the trusted comment's signature does not verify"},
                        Case{"Garbage", "bm90IGEgc2lnbmF0dXJl", package_, "invalid signature"}}) {
    // The served package may differ from the signed one. In TamperedPackage one added byte leaves
    // the comment's signature valid, and the package's own signature fails.
    offer("0.2.0", c.signature, Reply::text(200, c.package));
    EXPECT_EQ(install(), "Update install failed: " + c.expected) << c.name;
    expect_untouched();
  }
}

TEST_F(Updater, ALegacySignatureOverTheWholeFileVerifies) {
  // Here the signature covers the file's bytes directly instead of a hash of them. Both forms have
  // to be accepted.
  offer("0.2.0", signer_.sign(package_, "timestamp:1", /*prehashed=*/false));
  EXPECT_EQ(install(), "Update 0.2.0 installed");
}

TEST_F(Updater, FailsClosed) {
  // The offer is valid throughout, so each refusal below comes from the one setting that its case
  // changes.
  offer("0.2.0");
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> change;
    std::string expected;
  };
  for (const auto& c : {
           Case{"NoKey", [](UpdaterSettings& s) { s.pubkey.clear(); }, "no update signing key is configured"},
           Case{"PlaceholderKey", [](UpdaterSettings& s) { s.pubkey = "REPLACE_ME"; },
                "the update signing key is invalid: invalid public key"},
           Case{"OtherKind", [](UpdaterSettings& s) { s.bundle_kind = "deb"; },
                "installing updates is not supported for the package kind `deb`"},
           Case{"NotAnAppImage", [](UpdaterSettings& s) { s.appimage.reset(); },
                "the running program is not an AppImage (APPIMAGE is not set)"},
           Case{"PlainHttp", [](UpdaterSettings& s) { s.allow_loopback_http = false; }, "the package address must use https"},
           Case{"TooLarge", [](UpdaterSettings& s) { s.max_package_bytes = 1000; }, "the package is larger than 1000 bytes"},
       }) {
    // The settings are restored after each case, otherwise a missing key would hide the faults
    // that follow it.
    UpdaterSettings saved = settings_;
    c.change(settings_);
    EXPECT_EQ(install(), "Update install failed: " + c.expected) << c.name;
    settings_ = saved;
    expect_untouched();
  }
  // The manifest still offers the update, but the package is gone: an error page must not be taken
  // for a package.
  backend_.on("GET", "/pkg", Reply::text(404, "gone"));
  EXPECT_EQ(install(), "Update install failed: the download was refused: 404 Not Found");
  expect_untouched();
}

// Another running program installs the same update while this one downloads it: the
// download in progress is no leftover of an earlier run, and both installs land.
TEST_F(Updater, ASecondProgramLeavesTheFirstOnesDownloadInProgress) {
  offer("0.2.0");
  // The first pipe tells this process that the child has reached its first chunk; the second tells
  // the child to go on.
  int paused[2], resume[2];
  ASSERT_EQ(::pipe(paused), 0);
  ASSERT_EQ(::pipe(resume), 0);
  // The child gets its own copy of the fixture but works on the same image and asks the same back
  // end, which is served from this process.
  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // Waits at its first chunk until the other program is done.
    platform::EventBus events;
    bool waited = false;
    events.set_page_sink([&](const std::string& name, const std::string&) {
      // Stops at the first progress event only. exchange returns the old value of waited, so later
      // chunks pass straight through.
      if (name != "update-progress" || std::exchange(waited, true)) return;
      char c = 0;
      (void)!::write(paused[1], &c, 1);
      (void)!::read(resume[0], &c, 1);
    });
    // Ends the child at once, without running destructors. A normal return would carry on with the
    // test run in the child and tear down the directory that the parent still uses.
    std::_Exit(install_update(settings_, events) ? 0 : 1);
  }
  char c = 0;
  // Blocks until the child is in the middle of its download, which fixes the order of the two
  // installs without sleeping.
  ASSERT_EQ(::read(paused[0], &c, 1), 1);
  // Runs from start to end while the child's partial download lies beside the image, and must not
  // clear that away as a leftover.
  EXPECT_EQ(install(), "Update 0.2.0 installed");
  ASSERT_EQ(::write(resume[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // The child exits with 0 only if its install succeeded, even though the image was replaced while
  // it waited.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first program's install failed";
  for (int fd : {paused[0], paused[1], resume[0], resume[1]}) ::close(fd);
  EXPECT_EQ(read_file(image_), package_);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  // Only the image is left: both programs removed or moved their own temporary files.
  EXPECT_EQ(files, 1u);
}

TEST(BundleKind, FromTheMarker) {
  EXPECT_EQ(bundle_kind_of("__MIROVANE_BUNDLE_KIND__APP"), "appimage");
  EXPECT_EQ(bundle_kind_of("__MIROVANE_BUNDLE_KIND__DEB"), "deb");
  // An unfamiliar ending gives "unknown" rather than a guess at one of the supported kinds.
  EXPECT_EQ(bundle_kind_of("__MIROVANE_BUNDLE_KIND__XYZ"), "unknown");
}

}  // namespace
}  // namespace mirovane::account
