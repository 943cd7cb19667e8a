#include "platform/kv_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/log.hpp"

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {
const log::Logger lg{"mirovane_client_lib"};

std::string errno_text() { return std::strerror(errno); }

}  // namespace

struct Store::Shared {
  fs::path path;
  StoreOptions options;
  mutable std::mutex mutex;
  json::Json data = json::Json::object();
};

namespace {

std::mutex registry_mutex;
std::map<fs::path, std::shared_ptr<Store::Shared>>& registry() {
  // Never destroyed: stores are still saved while the process exits.
  static auto* r = new std::map<fs::path, std::shared_ptr<Store::Shared>>;
  return *r;
}

json::Json load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json::parse(ss.str());
  if (!parsed || !parsed->is_object()) {
    lg.warn("Ignoring unreadable store file {}", path.string());
    return json::Json::object();
  }
  return std::move(*parsed);
}

}  // namespace

Result<void> write_file_atomically(const fs::path& file, std::string_view bytes, unsigned mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create {}: {}", file.parent_path().string(), ec.message());
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());  // created 0600, so a secret is never readable by others
  if (fd < 0) return fail("cannot create a file in {}: {}", file.parent_path().string(), errno_text());
  auto cleanup = [&](std::string why) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(why));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("cannot write " + file.string() + ": " + errno_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return cleanup("cannot set the mode of " + file.string() + ": " + errno_text());
  if (::fsync(fd) != 0) return cleanup("cannot flush " + file.string() + ": " + errno_text());
  ::close(fd);
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    auto why = errno_text();
    ::unlink(tmpl.c_str());
    return fail("cannot replace {}: {}", file.string(), why);
  }
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<Store> Store::open(const fs::path& file, StoreOptions options) {
  std::scoped_lock lock(registry_mutex);
  auto& reg = registry();
  auto it = reg.find(file);
  if (it != reg.end()) return Store(it->second);
  auto shared = std::make_shared<Shared>();
  shared->path = file;
  shared->options = options;
  shared->data = load(file);
  reg.emplace(file, shared);
  return Store(shared);
}

std::optional<json::Json> Store::get(std::string_view key) const {
  std::scoped_lock l(shared_->mutex);
  auto it = shared_->data.find(std::string(key));
  if (it == shared_->data.end()) return std::nullopt;
  return *it;
}

bool Store::has(std::string_view key) const {
  std::scoped_lock l(shared_->mutex);
  return shared_->data.contains(std::string(key));
}

void Store::set(std::string_view key, json::Json value) {
  std::scoped_lock l(shared_->mutex);
  shared_->data[std::string(key)] = std::move(value);
}

bool Store::remove(std::string_view key) {
  std::scoped_lock l(shared_->mutex);
  return shared_->data.erase(std::string(key)) > 0;
}

void Store::clear() {
  std::scoped_lock l(shared_->mutex);
  shared_->data = json::Json::object();
}

std::vector<std::string> Store::keys() const {
  std::scoped_lock l(shared_->mutex);
  std::vector<std::string> out;
  for (auto it = shared_->data.begin(); it != shared_->data.end(); ++it) out.push_back(it.key());
  return out;
}

std::size_t Store::size() const {
  std::scoped_lock l(shared_->mutex);
  return shared_->data.size();
}

json::Json Store::snapshot() const {
  std::scoped_lock l(shared_->mutex);
  return shared_->data;
}

Result<void> Store::save() const {
  std::scoped_lock l(shared_->mutex);
  auto text = json::dump_pretty(shared_->data);
  return write_file_atomically(shared_->path, text, shared_->options.owner_only ? 0600 : 0644);
}

const fs::path& Store::path() const { return shared_->path; }

Result<fs::path> app_data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share" / std::string(identifier);
  return fail("the user's data directory cannot be resolved");
}

Result<Store> open_app_store(std::string_view identifier, std::string_view name, StoreOptions options) {
  auto dir = app_data_dir(identifier);
  if (!dir) return tl::unexpected(dir.error());
  return Store::open(*dir / std::string(name), options);
}

void save_all_stores() {
  std::vector<std::shared_ptr<Store::Shared>> all;
  {
    std::scoped_lock lock(registry_mutex);
    for (auto& [_, s] : registry()) all.push_back(s);
  }
  for (auto& s : all) {
    if (auto r = Store(s).save(); !r) lg.warn("Saving {} failed: {}", s->path.string(), r.error().message);
  }
}

}  // namespace mirovane::platform
