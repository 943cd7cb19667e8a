// Errors are values: every fallible call answers Result<T>, and only the command
// boundary turns an Error into the text the page sees.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace mirovane {

struct Error {
  std::string message;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

template <class... A>
tl::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
  return tl::unexpected<Error>(Error{fmt::format(f, std::forward<A>(args)...)});
}

}  // namespace mirovane
