// Magic links, the percent-encoding of their redirect, and which addresses open_url hands
// to the desktop (a fake launcher on a private PATH records what it was given).
#include "account/magic_link.hpp"

#include <sys/stat.h>

#include <fstream>

#include "account_harness.hpp"
#include "support/case_names.hpp"
#include "support/environment.hpp"

namespace mirovane::account {
namespace {
using test::Reply;

struct EncodeCase {
  std::string text, encoded;
};
class PercentEncoding : public testing::TestWithParam<EncodeCase> {};
// Works on bytes, not characters: ü is two bytes in UTF-8 and gives %C3%BC, the euro sign is three
// and gives %E2%82%AC.
TEST_P(PercentEncoding, KeepsOnlyUnreservedBytes) { EXPECT_EQ(percent_encode(GetParam().text), GetParam().encoded); }
// Slash, question mark and equals sign are encoded too, since the result is used as one query
// value. Text that is already encoded gets no special treatment: the percent sign of %2F becomes
// %25, giving %252F. The last case passes its length explicitly, because a plain literal would end
// at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, PercentEncoding,
    testing::Values(EncodeCase{"/en/dashboard/subscription?checkout=auto", "%2Fen%2Fdashboard%2Fsubscription%3Fcheckout%3Dauto"},
                    EncodeCase{"", ""}, EncodeCase{"AZaz09-._~", "AZaz09-._~"}, EncodeCase{"a b+c&d", "a%20b%2Bc%26d"},
                    EncodeCase{"\u00fc\u20ac", "%C3%BC%E2%82%AC"}, EncodeCase{"%2F", "%252F"},
                    EncodeCase{std::string("\0\x7f", 2), "%00%7F"}),
    mirovane::test::numbered_by(&EncodeCase::text));

class MagicLink : public testing_support::SignedIn {
 protected:
  // Returns the link or the error text, so both outcomes compare as strings.
  std::string link(std::string_view redirect) {
    auto r = generate_magic_link(ctx(), redirect);
    return r ? *r : r.error().message;
  }
};

TEST_F(MagicLink, BuildsTheLinkFromTheToken) {
  // The second key is there to show that unknown fields in the answer are ignored.
  backend().on("POST", "/auth/magic-token", Reply::json(200, {{"token", "a b/c"}, {"other", 1}}));
  EXPECT_EQ(link("/en/dashboard/subscription?checkout=auto"),
            "http://" + backend().address() +
                "/auth/magic-link?token=a b/c&redirect=%2Fen%2Fdashboard%2Fsubscription%3Fcheckout%3Dauto");
  // An empty redirect still leaves the parameter in the link, with nothing after the equals sign.
  EXPECT_EQ(link(""), "http://" + backend().address() + "/auth/magic-link?token=a b/c&redirect=");
  auto sent = backend().requests_to("/auth/magic-token");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ(sent[0].body, "");
}

// Unlike get_me, a 401 here is passed on as a failure with its body: no refresh request is made
// and the stored token stays as it was.
TEST_F(MagicLink, FailuresAndNoRenewal) {
  struct Case {
    Reply reply;
    std::string expected;
  };
  // The status is judged first, then whether the body is JSON, then the token. A number as token
  // and an array instead of an object both count as a missing token, while text that is not JSON
  // has its own message.
  for (const auto& c : {Case{Reply::text(401, "expired"), "Failed to generate magic token (401 Unauthorized): expired"},
                        Case{Reply::json(200, {{"token", 42}}), "Missing token in response"},
                        Case{Reply::text(200, R"(["token"])"), "Missing token in response"},
                        Case{Reply::text(200, "not json"), "Invalid response: error decoding response body"}}) {
    backend().on("POST", "/auth/magic-token", c.reply);
    EXPECT_EQ(link("/x"), c.expected);
  }
  EXPECT_EQ(backend().count("/auth/refresh"), 0u);
  EXPECT_EQ(memory_access(), "old-access");
}

TEST_F(MagicLink, NoAnswerCannotConnect) {
  std::string address;
  {
    // Lives only long enough to yield an address; once the block ends nothing answers there, so
    // the connection attempt fails.
    test::FakeBackend gone;
    address = gone.address();
  }
  *h_.server_.lock() = address;
  auto r = generate_magic_link(ctx(), "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Could not connect to server: error sending request for url (http://" + address + "/auth/magic-token)");
  // Callers can tell this failure by its kind without comparing the text.
  EXPECT_EQ(r.error().kind, ErrorKind::Unreachable);

  // A token that cannot be a header value is never sent either.
  *h_.server_.lock() = backend().address();
  // Carriage return and line feed cannot stand in a header value, so the request fails while it is
  // being built. The server address was set back to the live back end just above, so the empty
  // request list shows that nothing went out.
  auth::write_slot(h_.state().access_token, auth::AccessToken("bad\r\nX-Injected: 1"));
  EXPECT_EQ(link("/x"), "Could not connect to server: builder error");
  EXPECT_TRUE(backend().requests().empty());
}

struct UrlCase {
  std::string url;
  bool allowed;
};
class AllowList : public testing::TestWithParam<UrlCase> {};
// may_open only judges the text, so the table needs no launcher; the address is streamed to
// identify a failing row.
TEST_P(AllowList, PerTable) { EXPECT_EQ(may_open(GetParam().url), GetParam().allowed) << GetParam().url; }
INSTANTIATE_TEST_SUITE_P(
    Table, AllowList,
    testing::Values(UrlCase{"https://mirovane.example/en/signup", true}, UrlCase{"mailto:help@mirovane.example", true},
                    UrlCase{"http://localhost", true}, UrlCase{"http://localhost/", true},
                    UrlCase{"http://localhost:5173/path?q=1", true}, UrlCase{"http://localhost:", true},
                    UrlCase{"http://localhost.evil.example/", false}, UrlCase{"http://localhost@evil.example/", false},
                    UrlCase{"http://localhost:@evil.example/", false}, UrlCase{"http://localhost:80@evil.example/", false},
                    UrlCase{"http://localhostevil.example/", false}, UrlCase{"http://127.0.0.1:8000/", false},
                    UrlCase{"http://example.org/", false}, UrlCase{"HTTPS://example.org/", false},
                    UrlCase{"file:///etc/passwd", false}, UrlCase{"javascript:alert(1)", false}, UrlCase{"", false},
                    UrlCase{" https://example.org/", false}),
    mirovane::test::numbered_by(&UrlCase::url));

// A launcher on a private PATH that records its arguments, one per line, and exits with
// the given status.
class OpenUrl : public testing::Test {
 protected:
  void SetUp() override {
    // No desktop handlers either: GIO finds nothing to fall back to.
    env_.set("XDG_DATA_DIRS", (dir_.path() / "share").string());
    // Replaces the whole search path, so an xdg-open installed on the machine cannot be found and
    // no browser opens during the tests.
    env_.set("PATH", (dir_.path() / "bin").string());
    std::filesystem::create_directories(dir_.path() / "bin");
  }
  void install_launcher(int status) {
    // The name matters: open_url looks for xdg-open on PATH.
    auto path = dir_.path() / "bin" / "xdg-open";
    // The shell is named by absolute path because PATH no longer leads to it. Arguments are
    // appended one per line, so calls add up and an address split in two would show as an extra
    // line.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record().string()
                        << "'; done\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::filesystem::path record() const { return dir_.path() / "argv"; }
  // If the launcher never ran there is no file, the stream fails to open and the result is empty.
  std::vector<std::string> recorded() const {
    std::ifstream in(record());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string open(std::string_view url) {
    auto r = open_url(url);
    return r ? "ok" : r.error().message;
  }
  test::TempDir dir_;
  // Declared after dir_, so it is destroyed before the directory its paths point into.
  test::ScopedEnv env_;
};

TEST_F(OpenUrl, HandsTheAddressToTheLauncherAsOneArgument) {
  install_launcher(0);
  // Holds a space, a semicolon, a command substitution, an ampersand and quotes. Passed through a
  // shell it would be split up and would create a file named pwned.
  std::string tricky = "https://example.org/a b;$(touch pwned)&x='y'";
  EXPECT_EQ(open(tricky), "ok");
  EXPECT_EQ(open("mailto:help@mirovane.example"), "ok");
  // Two calls, two lines: each address arrived whole and unchanged.
  EXPECT_EQ(recorded(), (std::vector<std::string>{tricky, "mailto:help@mirovane.example"}));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenUrl, RefusedAddressesStartNothing) {
  // A working launcher is in place, so an empty record means the addresses were refused before
  // anything was started.
  install_launcher(0);
  for (auto url : {"http://localhost.evil.example/", "http://localhost@evil.example/", "HTTPS://example.org/"})
    EXPECT_EQ(open(url), "Only https://, localhost, and mailto: URLs are allowed") << url;
  EXPECT_TRUE(recorded().empty());
}

TEST_F(OpenUrl, ALauncherFailureOrNoLauncherIsReported) {
  install_launcher(4);
  EXPECT_EQ(open("https://example.org/"), "Failed to open URL: xdg-open exited with status 4");
  // With the launcher gone and no desktop handlers to fall back on, opening has to fail. The check
  // below covers only the start of the message, not the reason that follows.
  std::filesystem::remove(dir_.path() / "bin" / "xdg-open");
  auto r = open("https://example.org/");
  EXPECT_EQ(r.rfind("Failed to open URL: ", 0), 0u) << r;
}

}  // namespace
}  // namespace mirovane::account
