// Names for the cases of parameterised tests, so a run lists each case by what it holds
// instead of its place in the table or a dump of its bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mirovane::test {

// `text` as a test name: letters and digits kept, each run of other ASCII one underscore,
// a character beyond ASCII by its code point ("U20AC"), "Empty" for nothing, cut short
// past 64 characters.
std::string name_from(std::string_view text);

// Generators for INSTANTIATE_TEST_SUITE_P. `label` is a member pointer or a function of
// the parameter. `named_by` is for labels the table keeps unique (a case's own name);
// `numbered_by` puts the case's place in front, for labels that may repeat once made
// into a name ("Ctrl+A" and "Ctrl + a").
template <class Label>
auto named_by(Label label) {
  return [label](const auto& info) { return name_from(std::invoke(label, info.param)); };
}
template <class Label>
auto numbered_by(Label label) {
  return [label](const auto& info) {
    return std::to_string(info.index) + "_" + name_from(std::invoke(label, info.param));
  };
}

}  // namespace mirovane::test
