/*
 * Turns JSON text into a value by two routes and writes values back as text. The strict route
 * builds the value from parser events: a stack holds the open containers, and each event stores
 * into the one on top. A repeated key is left there as a discarded mark, which the search for
 * repeated keys looks for later. The plain route lets the library build the value and only watches
 * the depth.
 */
#include "platform/json_record.hpp"

#include <set>

namespace mirovane::json {
namespace {

std::string too_deep() { return fmt::format("nested deeper than {} levels", kMaxDepth); }

// Builds the document like the library's own parser, but remembers keys that occur
// twice in one object by giving them a discarded value.
class StrictBuilder {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    auto& f = stack_.back();
    f.key = std::move(k);
    // Worked out anew for each key: in {"a":1,"a":2,"b":3} only the second "a" sets it, so "b" is
    // stored as usual.
    f.duplicate = !f.seen.insert(f.key).second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    // Points into the parent's storage. It stays valid because the parent gets no new element
    // until this frame is popped.
    Json* node;
    std::string key;
    bool duplicate = false;
    std::set<std::string> seen;
  };

  Json* slot(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    auto& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(value));
      return &f.node->back();
    }
    auto& target = (*f.node)[f.key];
    // The mark replaces the value stored under the first occurrence, and a third occurrence marks
    // it again.
    target = f.duplicate ? Json(Json::value_t::discarded) : std::move(value);
    return &target;
  }
  bool put(Json v) {
    slot(std::move(v));
    return true;
  }
  bool open(Json container) {
    // Checked before the push, so 64 open containers are accepted and the 65th is refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = too_deep();
      return false;  // ends the parse here
    }
    bool dup = !stack_.empty() && stack_.back().node->is_object() && stack_.back().duplicate;
    Json* node = slot(std::move(container));
    // A repeated key's container is still parsed (it must be well-formed) but kept aside.
    if (dup) {
      // The slot now holds the mark, so children need another parent. An array gets an object here
      // too: its elements overwrite one another under one key, and nothing reads them. Each is
      // allocated singly so that growth of the vector leaves the frames' pointers valid.
      scratch_.push_back(std::make_unique<Json>(Json::object()));
      node = scratch_.back().get();
    }
    stack_.push_back(Frame{node, {}, false, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::vector<std::unique_ptr<Json>> scratch_;
  std::string error_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  // Stopping for depth never reaches parse_error; open() has set the text itself.
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

Result<Json> parse(std::string_view text) {
  bool deep = false;
  // `depth` counts the containers open around the one starting. Declining it keeps the
  // library from building it; the rest of the text is still read, without recursion.
  auto within_depth = [&deep](int depth, Json::parse_event_t event, Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
    // The outermost container starts at depth 0, so depth 63 is the 64th level and the last
    // allowed, as in parse_strict.
    if (static_cast<std::size_t>(depth) < kMaxDepth) return true;
    deep = true;
    return false;
  };
  try {
    auto value = Json::parse(text.begin(), text.end(), within_depth);
    // The library succeeds even with a container declined, so without this check a value lacking
    // it would be returned.
    if (deep) return fail(too_deep());
    return value;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

namespace detail {

std::optional<std::string> repeated_key(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    // Refers to the value itself, not to the vector's slot, so it outlives the pop.
    const Json& node = *pending.back();
    pending.pop_back();
    if (!node.is_structured()) continue;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (node.is_object() && it->is_discarded()) return it.key();  // parse_strict marks members only
      if (it->is_structured()) pending.push_back(&*it);
    }
  }
  return std::nullopt;
}

}  // namespace detail

// A discarded mark still in the value would be printed as text that is not JSON.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace mirovane::json
