#include "platform/kv_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/log.hpp"
#include "support/case_names.hpp"
#include "support/environment.hpp"
#include "support/held_file.hpp"
#include "support/stalled_save.hpp"

namespace mirovane::platform {
namespace {
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Store, OpensOfOneFileShareOneStoreAndSavePrettyJson) {
  test::PrivateHome home;
  auto a = open_app_store("com.mirovane.client", "settings.json");
  auto b = open_app_store("com.mirovane.client", "settings.json");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(fs::exists(home.app_data() / "settings.json"));  // nothing until the first save
  a->set("ui_language", "de");
  EXPECT_EQ(b->get("ui_language"), json::Json("de"));
  ASSERT_TRUE(b->save());
  EXPECT_EQ(read_all(home.app_data() / "settings.json"), "{\n  \"ui_language\": \"de\"\n}");
  EXPECT_EQ(mode_of(home.app_data() / "settings.json"), 0644u);
}

TEST(Store, OwnerOnlyFileIsPrivateEvenWhenItExistedWithWiderMode) {
  test::PrivateHome home;
  fs::create_directories(home.app_data());
  // Narrowed as it opens, whatever it holds, not at the next save.
  auto unparsable = home.app_data() / "auth-unparsable.json";
  std::ofstream(unparsable) << "{not json";
  fs::permissions(unparsable, fs::perms(0644));
  ASSERT_TRUE(Store::open(unparsable, {.owner_only = true}));
  EXPECT_EQ(mode_of(unparsable), 0600u);
  auto file = home.app_data() / "auth-mode.json";
  std::ofstream(file) << R"({"email":"a@b.c"})";
  fs::permissions(file, fs::perms(0644));
  auto s = Store::open(file, {.owner_only = true});
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(s->get("email"), json::Json("a@b.c"));  // read unchanged
  s->set("access_token", "t");
  ASSERT_TRUE(s->save());
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(Store, UnparsableFileReadsEmptyAndSaveLeavesNoTemporaryFiles) {
  test::PrivateHome home;
  fs::create_directories(home.app_data());
  auto file = home.app_data() / "broken.json";
  std::ofstream(file) << "{not json";
  auto s = Store::open(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 0u);
  s->set("k", 1);
  ASSERT_TRUE(s->save());
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(home.app_data())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(read_all(file), "{\n  \"k\": 1\n}");
}

// `{"key":` and `levels` arrays one inside the other: the object makes one level more.
std::string nested(std::string_view key, std::size_t levels) {
  return "{\"" + std::string(key) + "\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Runs `body` on a thread with the 8 MiB stack threads get by default, as the runtime's
// workers and blocking pool have.
void on_default_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

TEST(Store, FilesNestedAMillionLevelsReadAsUnreadable) {
  test::PrivateHome home;
  fs::create_directories(home.app_data());
  const auto settings = nested("server_url", 1'000'000);
  const auto auth = nested("access_token", 1'000'000);
  std::ofstream(home.app_data() / "settings.json") << settings;
  std::ofstream(home.app_data() / "auth.json") << auth;
  log::set_filter("warn");
  log::Capture logs;
  on_default_stack([&] {
    auto s = open_app_store("com.mirovane.client", "settings.json");
    auto a = open_app_store("com.mirovane.client", "auth.json", {.owner_only = true});
    ASSERT_TRUE(s && a);
    EXPECT_EQ(s->get("server_url"), std::nullopt);
    EXPECT_EQ(a->get("access_token"), std::nullopt);
    EXPECT_EQ(s->snapshot(), json::Json::object());
    EXPECT_EQ(a->size(), 0u);
  });
  log::set_filter("error");
  EXPECT_EQ(logs.count("Ignoring unreadable store file " + (home.app_data() / "settings.json").string()), 1u);
  EXPECT_EQ(logs.count("Ignoring unreadable store file " + (home.app_data() / "auth.json").string()), 1u);
  // The files stay as they were until a save replaces them.
  EXPECT_TRUE(read_all(home.app_data() / "settings.json") == settings);  // not printed: 2 MB each
  EXPECT_TRUE(read_all(home.app_data() / "auth.json") == auth);
  auto s = open_app_store("com.mirovane.client", "settings.json");
  s->set("k", 1);
  ASSERT_TRUE(s->save());
  EXPECT_EQ(read_all(home.app_data() / "settings.json"), "{\n  \"k\": 1\n}");
}

TEST(Store, AFileNestedAsDeepAsTheCapLoadsAndSavesBack) {
  test::PrivateHome home;
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "at-cap.json") << nested("k", json::kMaxDepth - 1);
  std::ofstream(home.app_data() / "past-cap.json") << nested("k", json::kMaxDepth);
  auto at = Store::open(home.app_data() / "at-cap.json");
  auto past = Store::open(home.app_data() / "past-cap.json");
  ASSERT_TRUE(at && past);
  EXPECT_EQ(past->size(), 0u);
  auto value = at->get("k");
  ASSERT_TRUE(value);
  EXPECT_EQ(json::dump(*value), std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']'));
  // What the store writes back reads again as the same store.
  ASSERT_TRUE(at->save());
  auto again = json::parse(read_all(home.app_data() / "at-cap.json"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, at->snapshot());
}

TEST(Store, SaveFailureIsAnErrorValue) {
  test::PrivateHome home;
  std::ofstream(home.root() / "not-a-directory") << "x";
  auto s = Store::open(home.root() / "not-a-directory" / "x.json");
  ASSERT_TRUE(s);
  s->set("k", 1);
  EXPECT_FALSE(s->save());
  // Once the cause is gone the change is saved, so no later save (the quit's, of every
  // store) makes this test's folder again after it is removed.
  fs::remove(home.root() / "not-a-directory");
  EXPECT_TRUE(s->save());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What saves killed half-way leave beside a store: a copy of it, secrets and all. Gone at
// the process's first open of the store and at each save, but for a save in progress in
// another running program (which holds its file) and for files that only look alike.
struct LeftoverMoment {
  std::string name;
  bool opened_before;  // the store is open before the leftovers appear, and saved after
};
class StoreLeftovers : public testing::TestWithParam<LeftoverMoment> {};

TEST_P(StoreLeftovers, GoUnlessAnotherProgramHoldsThem) {
  test::PrivateHome home;
  fs::create_directories(home.app_data());
  const auto dir = home.app_data();
  std::ofstream(dir / "auth.json") << R"({"refresh_token":"r0"})";
  std::optional<Store> store;
  if (GetParam().opened_before) store = Store::open(dir / "auth.json", {.owner_only = true}).value();
  for (auto name : {".auth.json.Ab3xZ9", ".auth.json.000000", ".auth.json.InUse1", ".auth.json.keep",
                    ".auth.json.new-Ab3xZ9", ".settings.json.Ab3xZ9"})
    std::ofstream(dir / name) << R"({"refresh_token":"r1"})";
  test::HeldFile in_progress(dir / ".auth.json.InUse1");
  if (GetParam().opened_before) {
    ASSERT_TRUE(store->save());
  } else {
    store = Store::open(dir / "auth.json", {.owner_only = true}).value();
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".auth.json.InUse1", ".auth.json.keep", ".auth.json.new-Ab3xZ9",
                                                     ".settings.json.Ab3xZ9", "auth.json"}));
  EXPECT_EQ(store->get("refresh_token"), json::Json("r0"));
}

INSTANTIATE_TEST_SUITE_P(All, StoreLeftovers,
                         testing::Values(LeftoverMoment{"AtTheFirstOpen", false}, LeftoverMoment{"AtASave", true}),
                         test::named_by(&LeftoverMoment::name));

// Two running programs saving one store: neither takes the other's save in progress for
// a leftover, so every save of both lands.
TEST(Store, SavesOfTwoProgramsAtOnceAllLand) {
  test::PrivateHome home;
  const auto file = home.app_data() / "auth.json";
  constexpr int kSaves = 300;
  auto save_many = [&](const char* who) {
    auto s = Store::open(file, {.owner_only = true});
    int failed = 0;
    for (int i = 0; i < kSaves; ++i) {
      s->set(who, i);
      // On a busy machine the other program may hold the lock past the patience of a
      // save: that one is Deferred, kept and written later, not lost.
      if (auto saved = s->save(); !saved && !saved.error().is(ErrorKind::Deferred)) ++failed;
    }
    // What a Deferred save kept is written before this program ends.
    if (!test::wait_until([&] { return json::parse(read_all(file)).value_or(json::Json::object()).value(who, -1) == kSaves - 1; }))
      ++failed;
    return failed;
  };
  ASSERT_TRUE(Store::open(file, {.owner_only = true})->save());
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) std::_Exit(save_many("other") == 0 ? 0 : 1);
  EXPECT_EQ(save_many("self"), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program's saves failed";
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"auth.json"});
  // Each save wrote its own key over the other's last one.
  auto last = json::parse(read_all(file));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (json::Json{{"other", kSaves - 1}, {"self", kSaves - 1}}));
}

// Another program's save stalled while it holds the directory's lock: a save here never
// writes beside it. It answers Deferred after a moment, keeps its change (reads show it),
// and writes it once that save is done, over what that save left, so neither undoes the
// other. A change whose guard the file no longer meets by then is dropped.
struct HeldUpCase {
  const char* name;
  SaveGuard guard;
  json::Json finally;  // the file once both saves are done
};

class SaveHeldUp : public testing::TestWithParam<HeldUpCase> {};

TEST_P(SaveHeldUp, ByAnotherProgramsStalledSave) {
  test::PrivateHome home;
  const auto file = home.app_data() / "settings.json";
  {
    auto first = Store::open(file);
    first->set("theme", "dark");
    ASSERT_TRUE(first->save());
  }
  test::StalledSave other(file, {}, {{"tray_visible", false}, {"theme", {}}});
  auto store = Store::open(file);
  store->set("ui_language", "de");
  auto saved = GetParam().guard ? store->save(GetParam().guard) : store->save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(ErrorKind::Deferred)) << saved.error().message;
  EXPECT_NE(saved.error().message.find(file.parent_path().string()), std::string::npos) << saved.error().message;
  EXPECT_EQ(json::parse(read_all(file)).value(), (json::Json{{"theme", "dark"}})) << "written without the lock";
  EXPECT_EQ(store->get("ui_language"), json::Json("de"));

  ASSERT_TRUE(other.resume());
  const auto& finally = GetParam().finally;
  // The file as both saves leave it, and the store showing no change left to write.
  EXPECT_TRUE(test::wait_until(
      [&] { return json::parse(read_all(file)).value_or(json::Json()) == finally && store->snapshot() == finally; },
      test::kPatience))
      << read_all(file);
  // Nothing left for the quit's save to write.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(json::parse(read_all(file)).value(), finally);
}

INSTANTIATE_TEST_SUITE_P(
    All, SaveHeldUp,
    testing::Values(HeldUpCase{"Unguarded", nullptr, json::Json{{"tray_visible", false}, {"ui_language", "de"}}},
                    HeldUpCase{"GuardStillMet", [](const json::Json& f) { return f.contains("tray_visible"); },
                               json::Json{{"tray_visible", false}, {"ui_language", "de"}}},
                    HeldUpCase{"GuardNoLongerMet", [](const json::Json& f) { return f.contains("theme"); },
                               json::Json{{"tray_visible", false}}}),
    test::named_by(&HeldUpCase::name));

// A lock that cannot be had at all (no directory to lock) is an error, not a write
// without it.
TEST(Store, ASaveWithoutAnyLockIsRefused) {
  test::PrivateHome home;
  auto blocker = home.root() / "not-a-dir";
  std::ofstream(blocker) << "x";
  auto store = Store::open(blocker / "settings.json");
  ASSERT_TRUE(store);
  store->set("k", 1);
  auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().is(ErrorKind::Deferred));
  fs::remove(blocker);
  EXPECT_TRUE(store->save());
}

// What another running program's save does to the file: a whole new file renamed over it.
void save_as_another_program(const fs::path& file, const json::Json& content) {
  auto temp = file.parent_path() / ".other-program";
  std::ofstream(temp) << json::dump(content);
  fs::rename(temp, file);
}

// The store opened over {"a": 1, "b": 2}; another program then writes `theirs`, this one
// makes its change, and saves.
struct MergeCase {
  std::string name;
  json::Json theirs;
  std::function<void(Store&)> ours;
  json::Json saved;
};
// "settings.json" holding {"a": 1, "b": 2}, and its store.
class OverTwoKeys {
 protected:
  OverTwoKeys() {
    fs::create_directories(home_.app_data());
    std::ofstream(file_) << R"({"a": 1, "b": 2})";
    store_.emplace(Store::open(file_).value());
  }
  test::PrivateHome home_;
  const fs::path file_ = home_.app_data() / "settings.json";
  std::optional<Store> store_;
};

class StoreBesideAnotherProgram : public OverTwoKeys, public testing::TestWithParam<MergeCase> {};

TEST_P(StoreBesideAnotherProgram, SavesOnlyItsOwnChangesOverTheFile) {
  ASSERT_EQ(store_->size(), 2u);
  save_as_another_program(file_, GetParam().theirs);
  GetParam().ours(*store_);
  ASSERT_TRUE(store_->save());
  EXPECT_EQ(json::parse(read_all(file_)).value(), GetParam().saved);
  EXPECT_EQ(store_->snapshot(), GetParam().saved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreBesideAnotherProgram,
    testing::Values(
        MergeCase{"TheirNewKeyStays", {{"a", 1}, {"b", 2}, {"ui_language", "de"}},
                  [](Store& s) { s.set("a", 10); }, {{"a", 10}, {"b", 2}, {"ui_language", "de"}}},
        MergeCase{"TheirRemovalStays", {{"a", 1}}, [](Store& s) { s.set("a", 10); }, {{"a", 10}}},
        MergeCase{"TheirChangeOfAKeyWeLeftStays", {{"a", 1}, {"b", 3}}, [](Store& s) { s.set("a", 10); },
                  {{"a", 10}, {"b", 3}}},
        MergeCase{"OurRemovalOfAKeyTheyChangedWins", {{"a", 5}, {"b", 2}}, [](Store& s) { s.remove("a"); },
                  {{"b", 2}}},
        MergeCase{"OurChangeOfAKeyTheyChangedWins", {{"a", 5}, {"b", 2}}, [](Store& s) { s.set("a", 10); },
                  {{"a", 10}, {"b", 2}}},
        MergeCase{"ClearRemovesEverythingShown", {{"a", 1}, {"c", 3}}, [](Store& s) { s.clear(); },
                  json::Json::object()}),
    test::named_by(&MergeCase::name));

class StoreOverTwoKeys : public OverTwoKeys, public testing::Test {};

TEST_F(StoreOverTwoKeys, ReadsShowAnotherProgramsSaveWithUnsavedChangesOverIt) {
  store_->set("a", 10);
  save_as_another_program(file_, {{"a", 5}, {"b", 3}, {"c", 4}});
  EXPECT_EQ(store_->snapshot(), (json::Json{{"a", 10}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(store_->get("b"), json::Json(3));
  // Gone from the file, gone from the store.
  save_as_another_program(file_, {{"a", 5}});
  EXPECT_FALSE(store_->has("b"));
  EXPECT_EQ(store_->keys(), std::vector<std::string>{"a"});
  store_->revert("a");
  EXPECT_EQ(store_->get("a"), json::Json(5));
}

// A file found unreadable at a save loses nothing the store had read of it.
TEST_F(StoreOverTwoKeys, AFileUnreadableAtTheSaveKeepsWhatWasReadOfIt) {
  std::ofstream(file_, std::ios::trunc) << "{\"a\": 1, \"b\"";
  store_->set("c", 3);
  ASSERT_TRUE(store_->save());
  EXPECT_EQ(json::parse(read_all(file_)).value(), (json::Json{{"a", 1}, {"b", 2}, {"c", 3}}));
}

// Saving with nothing changed, and quitting after everything was saved, write nothing:
// not even what this store last read back over another program's save.
TEST(Store, NothingSavedTwice) {
  test::PrivateHome home;
  const auto file = home.app_data() / "auth.json";
  auto store = Store::open(file, {.owner_only = true});
  ASSERT_TRUE(store);
  store->set("refresh_token", "r1");
  ASSERT_TRUE(store->save());
  save_as_another_program(file, json::Json::object());
  ASSERT_TRUE(store->save());
  save_all_stores();
  EXPECT_EQ(read_all(file), "{}");
}

// A failed save keeps its changes: the store still shows them, and the next save (or the
// quit's) writes them, over what the file holds then.
TEST(Store, AFailedSaveKeepsItsChangesForTheNextOne) {
  test::PrivateHome home;
  fs::create_directories(home.app_data());
  const auto file = home.app_data() / "auth.json";
  std::ofstream(file) << R"({"refresh_token": "r1", "email": "e@x"})";
  auto store = Store::open(file, {.owner_only = true});
  ASSERT_TRUE(store);
  store->set("refresh_token", "r2");
  fs::remove(file);
  fs::create_directories(file / "blocker");  // a directory that cannot be replaced
  log::set_filter("error");
  {
    log::Capture logs;
    auto failed = store->save();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find(file.string()), std::string::npos) << failed.error().message;
    save_all_stores();
    EXPECT_EQ(logs.count("Saving " + file.string() + " failed: cannot replace " + file.string()), 1u)
        << testing::PrintToString(logs.lines());
  }
  EXPECT_EQ(store->get("refresh_token"), json::Json("r2"));
  fs::remove_all(file);
  save_as_another_program(file, {{"email", "e@x"}, {"theirs", true}});
  save_all_stores();
  EXPECT_EQ(json::parse(read_all(file)).value(), (json::Json{{"email", "e@x"}, {"refresh_token", "r2"}, {"theirs", true}}));
  EXPECT_EQ(mode_of(file), 0600u);
}

// The descriptors a program started by any means (a library's own) finds open, as `ls`
// lists them: none may be a file of a store, even while a save is under way.
TEST(Store, AProgramStartedDuringSavesInheritsNoStoreFile) {
  test::PrivateHome home;
  test::TempDir reports;
  auto store = Store::open(home.app_data() / "auth.json", {.owner_only = true});
  ASSERT_TRUE(store);
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; !done; ++i) {
      store->set("refresh_token", i);
      (void)store->save();
    }
  });
  std::vector<std::string> seen;
  for (int i = 0; i < 60; ++i) {
    const auto report = reports.path() / std::to_string(i);
    auto child = test::ChildProcess::spawn({"ls", "-l", "/proc/self/fd/"}, {}, report.string());
    ASSERT_EQ(child.wait_for(test::kPatience), 0);
    std::istringstream lines(read_all(report));
    for (std::string line; std::getline(lines, line);)
      if (line.find(home.app_data().string()) != std::string::npos) seen.push_back(line);
  }
  done = true;
  saver.join();
  EXPECT_EQ(seen, std::vector<std::string>{});
}

TEST(Store, NoDataDirectoryWithoutHomeOrXdg) {
  test::ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  EXPECT_FALSE(app_data_dir("com.mirovane.client"));
}

}  // namespace
}  // namespace mirovane::platform
