#include "platform/locked.hpp"

#include "platform/log.hpp"

namespace mirovane {
namespace {
const log::Logger lg{"mirovane_client_lib"};
}

void warn_poisoned_lock() { lg.warn("Recovering from poisoned Mutex: {}", kPoisonedLock); }

}  // namespace mirovane
