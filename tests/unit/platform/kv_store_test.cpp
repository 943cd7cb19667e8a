#include "platform/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/environment.hpp"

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
  auto file = home.app_data() / "auth-mode.json";
  std::ofstream(file) << R"({"email":"a@b.c"})";
  fs::permissions(file, fs::perms(0644));
  auto s = Store::open(file, {.owner_only = true});
  ASSERT_TRUE(s);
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

TEST(Store, SaveFailureIsAnErrorValue) {
  test::PrivateHome home;
  std::ofstream(home.root() / "not-a-directory") << "x";
  auto s = Store::open(home.root() / "not-a-directory" / "x.json");
  ASSERT_TRUE(s);
  s->set("k", 1);
  EXPECT_FALSE(s->save());
}

TEST(Store, NoDataDirectoryWithoutHomeOrXdg) {
  test::ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  EXPECT_FALSE(app_data_dir("com.mirovane.client"));
}

}  // namespace
}  // namespace mirovane::platform
