#include "platform/http.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/handle.hpp"
#include "platform/header_check.hpp"
#include "platform/log.hpp"

namespace mirovane::platform::http {
namespace {
const log::Logger http_log{"mirovane_client_lib::http"};

using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlList = Owned<curl_slist, curl_slist_free_all>;
using CurlUrl = Owned<CURLU, curl_url_cleanup>;
using CurlChars = Owned<char, curl_free>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handles kept between requests. Reading the system's certificate authorities into
// OpenSSL costs more than everything else a request does (about 0.24 G instructions for
// the 144 of Debian's bundle, several times what the program's own start-up code takes),
// and libcurl keeps the store it built in the handle for the next transfer, so a handle
// is taken from here, reset, and given back. Each request still opens and closes its own
// connection; only the store is shared. One handle per request running at once.
class HandlePool {
 public:
  CurlEasy take() {
    {
      std::scoped_lock lock(mutex_);
      if (!idle_.empty()) {
        CurlEasy handle = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(handle.get());  // nothing of the request before is left set
        return handle;
      }
    }
    return CurlEasy(curl_easy_init());
  }
  void give_back(CurlEasy handle) {
    if (!handle) return;
    std::scoped_lock lock(mutex_);
    idle_.push_back(std::move(handle));
  }

 private:
  std::mutex mutex_;
  std::vector<CurlEasy> idle_;
};

HandlePool& handles() {
  static auto* pool = new HandlePool;  // never destroyed: requests may run until exit
  return *pool;
}

// Returns its handle to the pool however the request ends.
struct PooledHandle {
  CurlEasy handle = handles().take();
  ~PooledHandle() { handles().give_back(std::move(handle)); }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool valid_url(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u) return false;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
  CurlChars scheme(raw);
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  CurlChars host(raw);
  std::string_view s = scheme ? scheme.get() : "";
  return host && *host && (s == "http" || s == "https");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks collect. A status line starts a new header block (an interim 1xx
// answer or a redirect is replaced by the next one); the blank line after a final status
// marks the head as complete, after which a failure only means the body is unreadable.
struct Exchange {
  Response response;
  bool head_complete = false;
  unsigned block_status = 0;
  const ChunkSink* sink = nullptr;  // streaming: the body goes here instead
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->response.headers.clear();
    ex->head_complete = false;
    ex->block_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      ex->block_status = code;
    }
    return size * count;
  }
  auto content = trim(line);
  if (content.empty()) {
    if (ex->block_status >= 200) {
      ex->head_complete = true;
      ex->response.status = ex->block_status;
    }
    return size * count;
  }
  auto colon = content.find(':');
  if (colon != std::string_view::npos)
    ex->response.headers.push_back(
        Header{std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->sink) {
    // The head ends before the first body byte, so the sink sees the final status.
    ex->response.status = ex->block_status;
    if (!(*ex->sink)(ex->response, std::string_view(data, size * count))) return 0;  // stops the transfer
    return size * count;
  }
  ex->response.body.append(data, size * count);
  return size * count;
}

}  // namespace

std::string send_error(std::string_view url) { return fmt::format("error sending request for url ({})", url); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

namespace {
Request json_request_with(std::string method, std::string url, std::string body) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}
}  // namespace

Request json_request(std::string method, std::string url, const json::Json& body) {
  return json_request_with(std::move(method), std::move(url), json::dump(body));
}

Request json_request(std::string method, std::string url, const json::OrderedJson& body) {
  return json_request_with(std::move(method), std::move(url), json::dump(body));
}

namespace {
Result<Response> perform(const Request& request, const ChunkSink* sink);
}  // namespace

Result<Response> send(const Request& request) { return perform(request, nullptr); }

Result<Response> send_streaming(const Request& request, const ChunkSink& on_chunk) {
  return perform(request, &on_chunk);
}

namespace {
Result<Response> perform(const Request& request, const ChunkSink* sink) {
  global_init();
  // Everything that could change what goes on the wire is checked before any byte is
  // sent: a CR or LF in a value would otherwise let a caller's data add headers.
  if (!valid_url(request.url)) return fail(std::string(kBuilderError));
  for (const auto& h : request.headers)
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) return fail(std::string(kBuilderError));
  if (request.method.empty() || !valid_header_name(request.method)) return fail(std::string(kBuilderError));

  PooledHandle curl;
  if (!curl.handle) return fail(std::string(kBuilderError));
  CURL* c = curl.handle.get();
  Exchange ex;
  ex.sink = sink;

  CurlList headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& h : request.headers)
    ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  ok = ok && append("Expect:");  // no 100-continue round trip
  if (!ok) return fail(std::string(kBuilderError));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The authorities from the system's bundle file alone (the hashed directory beside it
  // holds the same certificates): libcurl keeps a store for the next request only when
  // it comes from a file, never when a directory is searched too.
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A connection, a TLS session and a name lookup of their own for every request, as with
  // a new handle.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout->count())));
  if (request.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connect_timeout->count())));
  if (request.stall_timeout) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, request.stall_timeout->count())));
  }

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET" && request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST") {
      // libcurl reads the body during the transfer: point it at the request's own text.
      static const std::string no_body;
      const std::string& body = request.body ? *request.body : no_body;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      if (request.method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    ex.response.status = static_cast<unsigned>(code);
    return std::move(ex.response);
  }
  if (ex.head_complete) {
    http_log.debug("Reading the body from {} failed: {}", request.url, curl_easy_strerror(rc));
    ex.response.body_complete = false;
    return std::move(ex.response);
  }
  http_log.debug("Request to {} failed: {}", request.url, curl_easy_strerror(rc));
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return fail(std::string(kBuilderError));
  return fail(send_error(request.url));
}
}  // namespace

namespace {

// Appends the UTF-8 text of `in`, each malformed sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view in) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = b & (0xff >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3f);
      // Overlong forms, surrogates and values past U+10FFFF are malformed too.
      static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      out += replacement;
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
}

std::optional<std::string> charset_of(const Response& r) {
  auto type = r.header("Content-Type");
  if (!type) return std::nullopt;
  std::string lower;
  for (char c : *type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string value = type->substr(at + 8);
  value = value.substr(0, value.find(';'));
  std::string_view v = trim(value);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

using Iconv = Owned<std::remove_pointer_t<iconv_t>, iconv_close>;

// Converts with iconv, one U+FFFD for each byte it cannot read; none when the character
// set is unknown here.
std::optional<std::string> convert_to_utf8(std::string_view in, const std::string& charset) {
  iconv_t raw = iconv_open("UTF-8", charset.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  Iconv cd(raw);
  std::string out;
  std::string src(in);
  char* inp = src.data();
  std::size_t inleft = src.size();
  char buf[4096];
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    std::size_t rc = iconv(cd.get(), &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ, or EINVAL for a sequence cut off at the end
      ++inp;
      --inleft;
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  std::string valid;
  append_valid_utf8(valid, out);
  return valid;
}

}  // namespace

std::string body_text(const Response& response) {
  std::string raw = response.text();
  auto charset = charset_of(response);
  if (charset) {
    std::string lower;
    for (char c : *charset) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "utf-8" && lower != "utf8")
      if (auto converted = convert_to_utf8(raw, *charset)) return *converted;
  }
  std::string out;
  append_valid_utf8(out, raw);
  return out;
}

std::string status_text(unsigned status) {
  static constexpr std::pair<unsigned, std::string_view> phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : phrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace mirovane::platform::http
