/*
 * Checks the values and lookups an application context hands out: embedded page files, media
 * types, the security policy, window and updater settings, and the table of commands a window may
 * call. Script hashes are recomputed here from the decoded file and compared with the ones the
 * table reports. The page tests build a whole context and pass it to serve_page_file, while the
 * file table and the access table are also exercised directly.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "context/app_context.hpp"
#include "context/page_server.hpp"
#include "support/case_names.hpp"

namespace mirovane::context {
namespace {

// Base64 turns the 32 digest bytes into 44 characters, so the quoted result is 8 + 44 + 1 = 53
// characters long. EVP_EncodeBlock also writes a terminating NUL, which fits in the 64-byte buffer
// and is not counted in the length it returns.
std::string hash_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Returns the first match in the order of paths(), or an empty string when no path both starts
// with /assets/ and ends in .js.
std::string script_path(const EmbeddedFileTable& t) {
  for (auto p : t.paths())
    if (p.rfind("/assets/", 0) == 0 && p.size() > 3 && p.substr(p.size() - 3) == ".js") return std::string(p);
  return {};
}

TEST(EmbeddedFiles, ExactKeysOnlyAndTheScriptHashMatches) {
  EmbeddedFileTable files;
  auto doc = files.get("/index.html");
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("id=\"root\""), std::string::npos);
  // The table itself adds no leading slash and folds no case; looser matches such as "/index" are
  // tested through serve_page_file.
  EXPECT_FALSE(files.get("index.html"));
  EXPECT_FALSE(files.get("/INDEX.html"));

  // One script module, no inline script: the policy's hash covers exactly that file.
  auto script = script_path(files);
  ASSERT_FALSE(script.empty());
  auto hashes = files.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, HashKind::Script);
  // The hash is taken over the decoded text, because a browser hashes the script it runs and not
  // the compressed form in storage.
  EXPECT_EQ(hashes[0].value, hash_source(*files.get(script)));
  EXPECT_EQ(hashes[0].value.size(), 53u);
  EXPECT_EQ(doc->find("<script>"), std::string::npos);
  // Stored compressed.
  std::size_t decoded = 0;
  // Only the totals are compared, so one small file may grow under compression as long as the
  // table as a whole shrinks.
  for (auto p : files.paths()) decoded += files.get(p)->size();
  EXPECT_LT(files.stored_size(), decoded);
}

struct TypeCase {
  std::string_view path, type;
};
class MediaType : public testing::TestWithParam<TypeCase> {};
TEST_P(MediaType, ByExtension) { EXPECT_EQ(media_type_for(GetParam().path), GetParam().type); }
// The last case has its only dot in a directory name, so it must get the generic type.
INSTANTIATE_TEST_SUITE_P(Extensions, MediaType,
                         testing::Values(TypeCase{"/index.html", "text/html"}, TypeCase{"/assets/a.js", "text/javascript"},
                                         TypeCase{"/assets/a.css", "text/css"}, TypeCase{"/assets/f.woff2", "font/woff2"},
                                         TypeCase{"/icons/x.svg", "image/svg+xml"}, TypeCase{"/icons/x.png", "image/png"},
                                         TypeCase{"/a.dir/file", "application/octet-stream"}),
    mirovane::test::named_by(&TypeCase::path));

TEST(PageServer, LookupOrderFallsBackToTheDocumentWithItsPolicy) {
  AppContext ctx = build_context();
  auto doc = serve_page_file(ctx, "/index.html");
  EXPECT_EQ(doc.media_type, "text/html");
  ASSERT_EQ(doc.headers.size(), 1u);
  EXPECT_EQ(doc.headers[0].first, "Content-Security-Policy");
  // The hash follows a space and no semicolon: the base policy ends inside script-src, so the hash
  // becomes one more source of that directive.
  EXPECT_EQ(doc.headers[0].second,
            base_security_policy() + " " + ctx.files.hashes_for("/index.html")[0].value);
  // "/index" finds "/index.html"; "/" finds "/index.html" through "/index.html" appended
  // to "" ... and anything unknown (the page icon) is answered with the document.
  for (auto path : {"/index", "/", "/favicon.ico", "/dashboard/settings"}) {
    auto r = serve_page_file(ctx, path);
    EXPECT_EQ(r.body, doc.body) << path;
    EXPECT_EQ(r.media_type, "text/html") << path;
  }
  auto script = script_path(ctx.files);
  // An exact hit on a script gets its own media type and, unlike the document, no policy header.
  auto js = serve_page_file(ctx, script);
  EXPECT_EQ(js.media_type, "text/javascript");
  EXPECT_TRUE(js.headers.empty());
}

// The order matters beyond the text itself. The document's header is this string with the script
// hash appended, so script-src has to stay last or the hash would land in another directive.
TEST(SecurityPolicy, SixDirectivesInOrder) {
  EXPECT_EQ(base_security_policy(),
            "default-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: https://asset.localhost; connect-src 'self' https://api.mirovane.com "
            "wss://api.mirovane.com; script-src 'self' 'unsafe-inline' 'unsafe-eval'");
}

TEST(AppContextValues, ShippedIdentityWindowAndUpdater) {
  AppContext ctx = build_context();
  EXPECT_EQ(ctx.version, "0.1.67");
  // The parsed number must agree with the version string above, so a release changes both
  // expectations together.
  EXPECT_EQ(ctx.package_version.patch, 67);
  EXPECT_EQ(ctx.identifier, "com.mirovane.client");
  EXPECT_EQ(ctx.main_window.title, "Mirovane");
  EXPECT_EQ(ctx.main_window.width, 960);
  EXPECT_EQ(ctx.main_window.min_height, 600);
  EXPECT_EQ(ctx.main_window.icon_rgba.size(), 4096u);
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  // The double-brace placeholders are still unexpanded in the context.
  EXPECT_EQ(ctx.updater.endpoints[0], "https://api.mirovane.com/api/updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
  EXPECT_FALSE(ctx.updater.allow_loopback_http);  // only a test build fetches packages over plain http
  EXPECT_EQ(std::string_view(kBundleMarker).size(), 27u);
}

// Each call overrides one value and leaves the others at their defaults, so the throw comes from
// that value: a version with two parts instead of three, an address without "://", and a pattern
// with an unclosed bracket.
TEST(AppContextValues, BrokenValuesAreFatal) {
  EXPECT_THROW(build_context({.version = "0.1"}), std::exception);
  EXPECT_THROW(build_context({.dev_url = "localhost:1420"}), std::exception);
  EXPECT_THROW(build_context({.window_pattern = "ma[in"}), std::exception);
}

struct AclCase {
  std::string_view command, window;
  bool local, allowed;
};
class AccessRules : public testing::TestWithParam<AclCase> {};
TEST_P(AccessRules, AdmitOnlyMainAndTheLocalPage) {
  auto table = shipped_access_table();
  const auto& c = GetParam();
  // The same label fills the first two members of the caller, so a case varies only the command,
  // the label and whether the page is local.
  EXPECT_EQ(table.allows(c.command, {c.window, c.window, c.local}), c.allowed) << c.command;
}
// The "remote" suffix tells apart the two app_version cases from "main", which differ only in the
// local flag.
std::string acl_label(const AclCase& c) {
  return std::string(c.command) + " from " + std::string(c.window) + (c.local ? "" : " remote");
}
INSTANTIATE_TEST_SUITE_P(
    Calls, AccessRules,
    testing::Values(AclCase{"app_version", "main", true, true}, AclCase{"listen_event", "main", true, true},
                    AclCase{"unlisten_event", "main", true, true}, AclCase{"plugin:store|get", "main", true, true},
                    AclCase{"plugin:updater|download_and_install", "main", true, true},
                    AclCase{"plugin:window|close", "main", true, false}, AclCase{"plugin:tray|new", "main", true, false},
                    AclCase{"app_version", "other", true, false}, AclCase{"app_version", "main", false, false}),
    mirovane::test::numbered_by(acl_label));

TEST(AccessRules, ThirtyOneCommandsAndTheRefusalText) {
  auto table = shipped_access_table();
  EXPECT_EQ(table.size(), 31u);
  EXPECT_EQ(table.rules_for("emit_event")->size(), 2u);
  EXPECT_EQ(table.rules_for("listen_event")->size(), 2u);
  EXPECT_EQ(table.rules_for("app_version")->size(), 1u);
  EXPECT_EQ(not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  // The part after "plugin:" need not name a real plugin for the command to count as a shell
  // command.
  EXPECT_TRUE(is_shell_command("plugin:anything|x"));
  EXPECT_TRUE(is_shell_command("listen_event"));
  EXPECT_FALSE(is_shell_command("get_setting"));
}

}  // namespace
}  // namespace mirovane::context
