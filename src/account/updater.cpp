/*
 * Looks for a newer release and replaces the running AppImage with it. find_update asks the
 * configured endpoints in turn and read_manifest compares versions and picks the package for this
 * platform; check_update only reports the result, while install_update goes on to
 * download_and_install. There each chunk is written to a replacement file and fed to the signature
 * verifier in the same pass, and the replacement is committed only once the signature has been
 * accepted.
 */
#include "account/updater.hpp"

#include <charconv>
#include <tuple>

#include "auth/server_address.hpp"
#include "platform/file_replace.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"

namespace mirovane::account {
namespace http = platform::http;
namespace {
const log::Logger updater_log{"mirovane_client_lib::updater"};

constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#elif defined(__arm__)
constexpr std::string_view kArch = "armv7";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A semantic version (semver.org, section 11 for the order).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::string build;

  // Writes the parsed form, so a leading "v" is gone: "v1.2.0-rc.1+5" comes back as
  // "1.2.0-rc.1+5".
  std::string text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
  }
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses empty text, leading zeros ("01", though "0" is fine) and values beyond 64 bits, which
// from_chars reports as an error.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives at least one part, and keeps empty ones: "1..2" becomes "1", "" and "2", so callers can
// refuse them. The parts point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  Version v;
  // The build part is cut off first because it may itself contain "-": in "1.0.0+a-b" the dash
  // must not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos)
        return std::nullopt;
      // Besides being the rule for versions, this lets newer compare numeric identifiers by their
      // length.
      if (numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Whether `a` is newer than `b`.
bool newer(const Version& a, const Version& b) {
  // The build part takes no part in the order, so two versions that differ only there are not
  // newer than each other.
  if (std::tie(a.major, a.minor, a.patch) != std::tie(b.major, b.minor, b.patch))
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
  // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1. Two plain releases
  // with equal numbers give false.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() && !b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    bool xn = numeric(x), yn = numeric(y);
    // Without leading zeros the longer number is the larger one, so "10" beats "9" although it
    // sorts before it as text. No conversion is needed, so long identifiers cannot overflow.
    if (xn && yn) return x.size() != y.size() ? x.size() > y.size() : x > y;
    if (xn != yn) return !xn;  // an alphanumeric identifier ranks above a numeric one
    return x > y;
  }
  // With all shared identifiers equal, the longer list wins: rc.1 is newer than rc.
  return a.pre.size() > b.pre.size();
}

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// filled again and cannot keep the loop running.
std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

std::optional<std::string> text_member(const json::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty optional means the manifest is valid but offers nothing newer; an error means it could
// not be used.
Result<std::optional<Update>> read_manifest(const UpdaterSettings& s, const json::Json& m) {
  if (!m.is_object()) return fail("the update manifest is not a JSON object");
  auto version_text = text_member(m, "version");
  if (!version_text) version_text = text_member(m, "name");
  if (!version_text) return fail("the update manifest has no `version`");
  auto version = parse_version(*version_text);
  if (!version) return fail("the update manifest's version `{}` is no semantic version", *version_text);
  auto current = parse_version(s.current_version);
  if (!current) return fail("the running version `{}` is no semantic version", s.current_version);
  // An equal or older version stops here, so an offer never leads to a downgrade, and such a
  // manifest may lack an address or signature without being an error.
  if (!newer(*version, *current)) return std::optional<Update>{};

  Update u;
  u.version = version->text();
  u.notes = text_member(m, "notes");
  const json::Json* source = &m;
  // With a "platforms" object the address and signature come from its entry, tried as
  // "linux-x86_64-appimage" and then "linux-x86_64" on such a machine. Without one they are read
  // from the top level of the manifest.
  if (auto platforms = m.find("platforms"); platforms != m.end() && platforms->is_object()) {
    std::string plain = fmt::format("{}-{}", kTarget, kArch);
    std::string with_kind = fmt::format("{}-{}", plain, s.bundle_kind);
    auto entry = platforms->find(with_kind);
    if (entry == platforms->end()) entry = platforms->find(plain);
    if (entry == platforms->end() || !entry->is_object())
      return fail("the platform `{}` was not found in the update manifest's `platforms`", with_kind);
    // Points into the caller's manifest, which outlives this function; nothing is copied.
    source = &*entry;
  }
  auto url = text_member(*source, "url");
  if (!url) return fail("the `url` field was not set on the updater response");
  auto signature = text_member(*source, "signature");
  if (!signature) return fail("the `signature` field was not set on the updater response");
  u.url = *url;
  u.signature = *signature;
  return std::optional<Update>(std::move(u));
}

// Packages come only over https; plain http only to this machine, and only when allowed.
bool download_allowed(const UpdaterSettings& s, std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view plain = "http://";
  if (!s.allow_loopback_http || !url.starts_with(plain)) return false;
  auto rest = url.substr(plain.size());
  // The host, with any port, ends at the first "/", "?" or "#", so a local name later in the
  // address cannot pass for the host.
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  return host.find('@') == std::string_view::npos && auth::is_local_address(host);
}

// A missing or malformed length counts as unknown, not as a failure; the download then relies on
// its own running count.
std::optional<std::uint64_t> content_length(const http::Response& head) {
  auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

std::string debug_total(const std::optional<std::uint64_t>& total) {
  return total ? fmt::format("Some({})", *total) : std::string("None");
}

// Downloads, verifies and installs; the texts go after "Update install failed: ".
Result<void> download_and_install(const UpdaterSettings& s, const Update& u, platform::EventBus& events) {
  // Settings, key, signature and address are all checked before the replacement file is made and
  // before any request goes out, so a bad setup costs no download.
  if (s.bundle_kind != "appimage")
    return fail("installing updates is not supported for the package kind `{}`", s.bundle_kind);
  if (!s.appimage) return fail("the running program is not an AppImage (APPIMAGE is not set)");
  if (s.pubkey.empty()) return fail("no update signing key is configured");
  auto key = platform::minisign::parse_public_key(s.pubkey);
  if (!key) return fail("the update signing key is invalid: {}", key.error().message);
  auto signature = platform::minisign::parse_signature(u.signature);
  if (!signature) return fail("{}", signature.error().message);
  auto verifier = platform::minisign::Verifier::start(*key, *signature);
  if (!verifier) return fail("{}", verifier.error().message);
  if (!download_allowed(s, u.url)) return fail("the package address must use https");
  auto replacement = platform::FileReplacement::beside(*s.appimage);
  if (!replacement) return fail("{}", replacement.error().message);

  http::Request request;
  request.url = u.url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  // There is no limit on the whole transfer, unlike in find_update: a slow package may take long
  // as long as data keeps coming.
  request.connect_timeout = std::chrono::seconds(30);
  request.stall_timeout = std::chrono::seconds(60);
  std::uint64_t downloaded = 0;
  std::optional<Error> stopped;
  auto answer = http::send_streaming(request, [&](const http::Response& head, std::string_view chunk) {
    // The body of a refused download must not end up in the replacement file; the status is
    // reported after the transfer.
    if (!head.success()) return false;
    auto total = content_length(head);
    // The announced length stops an oversized package at its first chunk, and the running sum
    // covers a length that is missing or too low. A package of exactly max_package_bytes is still
    // accepted.
    if ((total && *total > s.max_package_bytes) || downloaded + chunk.size() > s.max_package_bytes) {
      stopped = Error{fmt::format("the package is larger than {} bytes", s.max_package_bytes)};
      return false;
    }
    if (auto w = replacement->write(chunk); !w) {
      stopped = w.error();
      return false;
    }
    // The verifier must get the same bytes in the same order as the file, so this stays next to
    // the write.
    verifier->update(chunk);
    downloaded += chunk.size();
    updater_log.debug("Download progress: {} bytes (total: {})", chunk.size(), debug_total(total));
    events.emit("update-progress", json::to_json(UpdateProgress{downloaded, total}));
    return true;
  });
  if (!answer) return fail("{}", answer.error().message);
  if (!answer->success()) return fail("the download was refused: {}", http::status_text(answer->status));
  // Comes before the test for a complete body, so that a size or write failure is reported by its
  // own text and not as a cut-off download.
  if (stopped) return tl::unexpected(*stopped);
  if (!answer->body_complete) return fail("the download was cut off");
  if (auto total = content_length(*answer); total && *total != downloaded)
    return fail("the download was cut off");
  updater_log.info("Update download finished");
  // The signature covers the whole package, so it can be judged only after the last chunk. On
  // failure the function returns before commit.
  if (auto ok = verifier->finish(); !ok) return ok;
  return replacement->commit();
}

}  // namespace

// Only the last three characters count, in capitals: a marker ending in "APP" gives "appimage",
// the one kind download_and_install accepts.
std::string bundle_kind_of(std::string_view marker) {
  if (marker.size() < 3) return "unknown";
  auto code = marker.substr(marker.size() - 3);
  if (code == "DEB") return "deb";
  if (code == "RPM") return "rpm";
  if (code == "APP") return "appimage";
  if (code == "MSI") return "msi";
  if (code == "NSS") return "nsis";
  return "unknown";
}

// An endpoint that is unreachable, answers with a failing status or sends unreadable JSON passes
// the turn to the next. A 204 or the first readable JSON settles the matter, even when
// read_manifest then refuses its content.
Result<std::optional<Update>> find_update(const UpdaterSettings& s) {
  if (s.endpoints.empty()) return fail("no update endpoint is configured");
  std::optional<Error> last;
  for (const auto& endpoint : s.endpoints) {
    std::string url = fill(fill(fill(fill(endpoint, "{{target}}", kTarget), "{{arch}}", kArch), "{{current_version}}",
                                s.current_version),
                           "{{bundle_type}}", s.bundle_kind);
    http::Request request;
    request.url = url;
    request.headers.push_back({"Accept", "application/json"});
    request.timeout = std::chrono::seconds(30);
    auto answer = http::send(request);
    if (!answer) {
      last = Error{fmt::format("the update endpoint could not be reached: {}", answer.error().message)};
      continue;
    }
    if (answer->status == 204) return std::optional<Update>{};
    if (!answer->success()) {
      last = Error{fmt::format("the update endpoint answered {}", http::status_text(answer->status))};
      continue;
    }
    auto manifest = answer->body_complete ? json::parse(answer->body) : Result<json::Json>(fail(""));
    if (!manifest) {
      last = Error{fmt::format("the update manifest could not be read: {}", http::kDecodeError)};
      continue;
    }
    return read_manifest(s, *manifest);
  }
  // Always set here: the list is not empty, and each round that does not return stores its error
  // first.
  return tl::unexpected(*last);
}

// A failed check is only logged and gives the same default result as no update, so callers cannot
// tell the two apart.
UpdateCheckResult check_update(const UpdaterSettings& s) {
  auto found = find_update(s);
  if (!found) {
    updater_log.info("Update check skipped: {}", found.error().message);
    return {};
  }
  // Two layers: the outer Result says whether the check worked, the inner optional whether there
  // is an update.
  if (!*found) {
    updater_log.info("No update available");
    return {};
  }
  updater_log.info("Update available: {}", (*found)->version);
  return UpdateCheckResult{true, (*found)->version, (*found)->notes};
}

// Asks the endpoints again instead of taking an earlier check's result, so the version installed
// may be newer than the one last shown. The event goes out only after the commit succeeded.
Result<std::string> install_update(const UpdaterSettings& s, platform::EventBus& events) {
  auto found = find_update(s);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return fail("No update available");
  const Update& u = **found;
  updater_log.info("Downloading update {}...", u.version);
  if (auto done = download_and_install(s, u, events); !done) return fail("Update install failed: {}", done.error().message);
  updater_log.info("Update {} installed successfully", u.version);
  events.emit("update-installed", json::Json(nullptr));
  return fmt::format("Update {} installed", u.version);
}

}  // namespace mirovane::account
