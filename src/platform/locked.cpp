/*
 * Logs the one shared warning for poisoned locks through a file-local logger.
 */
#include "platform/locked.hpp"

#include "platform/log.hpp"

namespace mirovane {
namespace {
const log::Logger locked_log{"mirovane_client_lib"};
}

void warn_poisoned_lock() { locked_log.warn("Recovering from poisoned Mutex: {}", kPoisonedLock); }

}  // namespace mirovane
