// The other program of test::StalledSave: opens the store of FILE, makes the changes its
// arguments name and saves, stopping itself (SIGSTOP) once the save holds the lock of the
// store's directory and has read the file, before it writes.
//   stalled_save FILE owner-only|shared [set KEY JSON | remove KEY]...
// Exits 0 after a save that succeeded, 1 after one that failed, 2 when it could not start.
#include <signal.h>

#include <string_view>

#include "platform/kv_store.hpp"

using namespace mirovane;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::set_save_stall_for_tests([] { ::raise(SIGSTOP); });
  auto store = platform::Store::open(argv[1], {.owner_only = std::string_view(argv[2]) == "owner-only"});
  if (!store) return 2;
  for (int i = 3; i < argc;) {
    const std::string_view op = argv[i];
    if (op == "set" && i + 2 < argc) {
      auto value = json::parse(argv[i + 2]);
      if (!value) return 2;
      store->set(argv[i + 1], std::move(*value));
      i += 3;
    } else if (op == "remove" && i + 1 < argc) {
      store->remove(argv[i + 1]);
      i += 2;
    } else {
      return 2;
    }
  }
  return store->save() ? 0 : 1;
}
