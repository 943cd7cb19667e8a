// For platform code only (network layers): the runtime's Asio context.
#pragma once

#include <boost/asio/io_context.hpp>

#include "platform/runtime.hpp"

namespace mirovane::platform {

boost::asio::io_context& io_context_of(Runtime& runtime);

}  // namespace mirovane::platform
