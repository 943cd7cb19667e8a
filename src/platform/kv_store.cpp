#include "platform/kv_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/user_dirs.hpp"

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {
const log::Logger store_log{"mirovane_client_lib"};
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

// Closed on exec, as every file of ours: no program started meanwhile inherits the store.
std::optional<std::string> read_store_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

json::Json load(const fs::path& path) {
  auto text = read_store_file(path);
  if (!text) return json::Json::object();
  auto parsed = json::parse(*text);  // refuses a file nested deeper than json::kMaxDepth
  if (!parsed || !parsed->is_object()) {
    store_log.warn("Ignoring unreadable store file {}", path.string());
    return json::Json::object();
  }
  return std::move(*parsed);
}

}  // namespace

Result<Store> Store::open(const fs::path& file, StoreOptions options) {
  std::scoped_lock lock(registry_mutex);
  auto& reg = registry();
  auto it = reg.find(file);
  if (it != reg.end()) return Store(it->second);
  auto shared = std::make_shared<Shared>();
  shared->path = file;
  shared->options = options;
  // The process's first look at the file: what a save killed in an earlier run left
  // beside it (a copy of the store, with whatever secret it held) goes.
  remove_abandoned_writes(file);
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
  auto base = user_dir(UserDir::Data);
  if (!base) return fail("the user's data directory cannot be resolved");
  return *base / std::string(identifier);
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
    if (auto r = Store(s).save(); !r) store_log.warn("Saving {} failed: {}", s->path.string(), r.error().message);
  }
}

}  // namespace mirovane::platform
