/*
 * Parses JSON text into an nlohmann value through the library's SAX interface, refusing duplicate
 * members within one object and nesting deeper than a given limit. StrictBuilder keeps a stack of
 * open containers: each scalar or finished container is put into the top frame, or becomes the
 * root when none is open. Each refusal stores an Error with the path of the offending place before
 * returning false to end the parse.
 */
#include "bramble/ui_components/strict_json.hpp"

#include "text.hpp"
#include <vector>

namespace bramble::ui_components {
namespace {

using Json = nlohmann::json;

// Builds the value while tracking where it is, so that a refusal can name the place.
class StrictBuilder {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  // The number's source text is dropped; only the parsed double is kept.
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The path is built before top.key changes: {"a":{"b":1,"b":2}} gives "a.b is given twice".
  bool key(Json::string_t& name) {
    Frame& top = stack_.back();
    if (top.value.contains(name)) {
      error_ = Error{"duplicate_member", "", child_path(name)};
      error_.message = text::format("{} is given twice; give each field once", error_.path);
      return false;
    }
    top.key = std::move(name);
    return true;
  }

  // Invalid JSON gets the byte position only and an empty path.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_ = Error{"invalid_json", text::format("the text is not valid JSON (at byte {})", position),
                   {}};
    return false;
  }

  Json take() { return std::move(root_); }
  const Error& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::string key;  // the member being read, in an object
  };

  // The path of the place being filled now, with `name` as the member of the innermost object.
  std::string child_path(std::string_view name) const {
    std::string path;
    // An array frame contributes its current size, the index the next element will take: at the
    // second x in [1,2,{"x":1,"x":2}] the path is [2].x.
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const Frame& frame = stack_[i];
      bool innermost = i + 1 == stack_.size();
      if (frame.value.is_array()) {
        path += text::format("[{}]", frame.value.size());
      } else {
        std::string_view member = innermost ? name : std::string_view(frame.key);
        if (!path.empty()) path += '.';
        path += member;
      }
    }
    return path;
  }

  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else {
      // The member name comes from the key() call made just before this value.
      top.value.emplace(top.key, std::move(value));
    }
    return true;
  }

  bool open(Json container) {
    // With max_depth 2, [[1]] is accepted and [[[1]]] is refused at path [0][0].
    if (stack_.size() >= max_depth_) {
      std::string where = stack_.empty() || stack_.back().value.is_array()
                              ? child_path("")
                              : child_path(stack_.back().key);
      error_ = Error{"too_deep", text::format("the JSON nests deeper than {} levels", max_depth_),
                     where};
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Json value = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(value));
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  Json root_;
  Error error_;
};

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(max_depth);
  // The final true makes the parse require that the whole input is consumed.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  if (!ok) return std::unexpected(builder.error());
  return builder.take();
}

}  // namespace bramble::ui_components
