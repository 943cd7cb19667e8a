// The sign-in tokens, each a type of its own. Neither has a formatter or a stream output,
// so a log line that names one does not compile: log its size() instead. The text leaves
// only through reveal(), for the request header or body that carries it and for
// "auth.json".
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace mirovane::auth {

template <class Tag>
class Token {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}

  const std::string& reveal() const { return text_; }
  std::size_t size() const { return text_.size(); }

  friend bool operator==(const Token&, const Token&) = default;

 private:
  std::string text_;
};

using AccessToken = Token<struct AccessTokenTag>;
using RefreshToken = Token<struct RefreshTokenTag>;

}  // namespace mirovane::auth
