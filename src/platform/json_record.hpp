// Strict JSON records. A record type lists its fields once:
//
//   struct ErrorMessage {
//     std::string type, code, message;
//     static constexpr std::string_view record_name = "ErrorMessage";
//     static constexpr auto fields = std::make_tuple(
//         json::required("type", &ErrorMessage::type), json::required("code", &ErrorMessage::code),
//         json::required("message", &ErrorMessage::message));
//   };
//   Result<ErrorMessage> m = json::read_record<ErrorMessage>(text);
//
// Reading rules: the text is exactly one JSON value; an object's keys are matched exactly,
// keys the record does not name are skipped, a named key given twice or a missing required
// key makes the value invalid, and so does a key given twice anywhere inside a json::Json
// field; an array holding exactly one value per field, in field order, reads as the same
// record (a record may allow a shorter array, see array_min). Integer fields take only
// integers written without fraction or exponent. Writing gives an object with the keys in field order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace mirovane::json {

using Json = nlohmann::json;                // objects keep keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// Both parsers refuse a text whose arrays and objects nest deeper than this. Nothing the
// program reads or writes comes near it, and the library copies, compares and prints a
// value by recursion, so a value a million levels deep would overflow the stack of the
// thread that next touched it. The parsers themselves never recurse.
inline constexpr std::size_t kMaxDepth = 64;

// Parses exactly one value. A key repeated inside an object is kept once, with a
// discarded value, so record readers can refuse it while other readers pass over it.
Result<Json> parse_strict(std::string_view text);
// Plain parse of one value (last duplicate wins).
Result<Json> parse(std::string_view text);

// Compact JSON text; never throws (invalid UTF-8 is replaced with U+FFFD).
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
std::string dump_pretty(const Json& value);

enum class Presence { Required, Optional, Defaulted };

// The default of a defaulted field that is an empty value (an empty list, text...).
struct EmptyDefault {};
inline constexpr EmptyDefault empty{};

template <class R, class T, class D = std::nullptr_t>
struct FieldDef {
  std::string_view key;
  T R::*member;
  Presence presence;
  D fallback{};  // Defaulted: the value when the key is absent
};

template <class R, class T>
constexpr FieldDef<R, T> required(std::string_view key, T R::*m) {
  return {key, m, Presence::Required};
}
// For std::optional<T> members: absent or null reads as none.
template <class R, class T>
constexpr FieldDef<R, T> optional(std::string_view key, T R::*m) {
  return {key, m, Presence::Optional};
}
// Absent reads as `fallback` (a literal, or json::empty); a present value must have the
// field's type.
template <class R, class T, class D>
constexpr FieldDef<R, T, D> defaulted(std::string_view key, T R::*m, D fallback) {
  return {key, m, Presence::Defaulted, fallback};
}

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T, class = void> struct is_record : std::false_type {};
template <class T> struct is_record<T, std::void_t<decltype(T::fields)>> : std::true_type {};

inline Error type_error(std::string_view expected) { return Error{"invalid type, expected " + std::string(expected)}; }

// The key of the first object member anywhere inside `value` that parse_strict marked as
// repeated; found without recursion.
std::optional<std::string> repeated_key(const Json& value);

template <class T> Result<T> read_value(const Json& j);
template <class R> Result<R> read_record_value(const Json& j);

template <class T, class D>
void set_default(T& target, const D& fallback) {
  if constexpr (std::is_same_v<D, EmptyDefault>) target = T{};
  else if constexpr (!std::is_same_v<D, std::nullptr_t>) target = T(fallback);
}

// How short the array form of a record may be: `static constexpr std::size_t array_min`
// when the record declares one (its trailing fields must then have defaults), else every
// field is needed.
template <class R>
constexpr std::size_t array_min() {
  if constexpr (requires { R::array_min; }) return R::array_min;
  else return std::tuple_size_v<std::decay_t<decltype(R::fields)>>;
}

template <class T>
Result<T> read_value(const Json& j) {
  if (j.is_discarded()) return tl::unexpected(Error{"duplicate field"});
  if constexpr (std::is_same_v<T, Json>) {
    // Refused here, at any depth: a mark left in the value is not JSON, and writing the
    // record back would fail on it.
    if (auto key = repeated_key(j)) return tl::unexpected(Error{fmt::format("duplicate field `{}`", *key)});
    return j;
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(j);
    if (!inner) return tl::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return tl::unexpected(type_error("a string"));
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return tl::unexpected(type_error("a boolean"));
    return j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (j.is_number_unsigned()) {
      if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return tl::unexpected(type_error("i64"));
      return static_cast<std::int64_t>(j.get<std::uint64_t>());
    }
    if (!j.is_number_integer()) return tl::unexpected(type_error("i64"));
    return j.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return tl::unexpected(type_error("f64"));
    return j.get<double>();
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return tl::unexpected(type_error("a sequence"));
    T out;
    out.reserve(j.size());
    for (const auto& e : j) {
      auto v = read_value<typename T::value_type>(e);
      if (!v) return tl::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } else {
    static_assert(is_record<T>::value, "no JSON reader for this type");
    return read_record_value<T>(j);
  }
}

template <class R>
Result<R> read_record_value(const Json& j) {
  constexpr auto count = std::tuple_size_v<std::decay_t<decltype(R::fields)>>;
  R out{};
  std::optional<Error> err;
  if (j.is_array()) {
    constexpr std::size_t least = array_min<R>();
    if (j.size() < least || j.size() > count)
      return tl::unexpected(Error{fmt::format("invalid length {}, expected struct {} with {} elements", j.size(),
                                              R::record_name, count)});
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
      ([&] {
        if (err) return;
        using T = std::decay_t<decltype(out.*(f.member))>;
        if (i >= j.size()) {
          // A short array leaves its trailing fields as an absent key would.
          if (f.presence == Presence::Defaulted) set_default(out.*(f.member), f.fallback);
          return;
        }
        auto v = read_value<T>(j[i++]);
        if (!v) err = v.error();
        else out.*(f.member) = std::move(*v);
      }(), ...);
    }, R::fields);
  } else if (j.is_object()) {
    std::apply([&](const auto&... f) {
      ([&] {
        if (err) return;
        using T = std::decay_t<decltype(out.*(f.member))>;
        auto it = j.find(std::string(f.key));
        if (it == j.end()) {
          if (f.presence == Presence::Required && !is_optional<T>::value)
            err = Error{fmt::format("missing field `{}`", f.key)};
          else if (f.presence == Presence::Defaulted)
            set_default(out.*(f.member), f.fallback);
          return;
        }
        if (it->is_discarded()) {
          err = Error{fmt::format("duplicate field `{}`", f.key)};
          return;
        }
        auto v = read_value<T>(*it);
        if (!v) err = Error{fmt::format("{} at `{}`", v.error().message, f.key)};
        else out.*(f.member) = std::move(*v);
      }(), ...);
    }, R::fields);
  } else {
    return tl::unexpected(Error{fmt::format("invalid type, expected struct {}", R::record_name)});
  }
  if (err) return tl::unexpected(*err);
  return out;
}

template <class T>
OrderedJson write_value(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return OrderedJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else if constexpr (is_optional<T>::value) {
    if (!v) return nullptr;
    return write_value(*v);
  } else if constexpr (is_vector<T>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(write_value(e));
    return a;
  } else if constexpr (is_record<T>::value) {
    OrderedJson o = OrderedJson::object();
    std::apply([&](const auto&... f) { ((o[std::string(f.key)] = write_value(v.*(f.member))), ...); }, T::fields);
    return o;
  } else if constexpr (std::is_same_v<T, double>) {
    return OrderedJson(v);  // written as a float even when integral
  } else {
    return OrderedJson(v);
  }
}

}  // namespace detail

// Reads a record (or any supported value type) from the whole text of one JSON value.
template <class R>
Result<R> read_record(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return tl::unexpected(j.error());
  return detail::read_value<R>(*j);
}

// Reads from an already parsed value (one parsed with parse_strict keeps duplicate marks).
template <class R>
Result<R> read_parsed(const Json& value) {
  return detail::read_value<R>(value);
}

// The record as an object with its keys in field order.
template <class R>
OrderedJson to_json(const R& record) {
  return detail::write_value(record);
}

template <class R>
std::string write_record(const R& record) {
  return dump(to_json(record));
}

}  // namespace mirovane::json
