#pragma once
// Reading JSON written by the model or the front end one field at a time. Every refusal is one
// sentence for the model that names the field by its JSON path and says how to put it right.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/ui_components/error.hpp"

namespace bramble::ui_components::fields {

using Json = nlohmann::json;

// A character limit that never refuses.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The word of a value's kind used in "must be ..., not ..." sentences.
std::string type_name(const Json& value);

// The first `n` characters of `text`, followed by "…" when more characters follow.
std::string clip(std::string_view text, std::size_t n);

// Refuses blank, over-long, direction-changing, invisible and control-character text.
Result<void> check_text(std::string_view text, std::string_view path, std::size_t max_chars,
                        bool multiline);

// Accepts 1 to 40 ASCII letters, digits, "_" or "-".
Result<void> check_id(std::string_view id, std::string_view path);

// A borrowed view of one JSON object and the path at which it was found. A member holding null
// reads exactly like an absent one.
class Object {
 public:
  Object(const Json::object_t& map, std::string base) : map_(&map), base_(std::move(base)) {}

  const Json::object_t& map() const { return *map_; }
  const std::string& base() const { return base_; }

  // The member's path: the bare name under the base "arguments", else "{base}.{name}".
  std::string path(std::string_view name) const;
  // The member's value, or nullptr when it is absent or null.
  const Json* get(std::string_view name) const;

  Result<std::optional<bool>> flag(std::string_view name) const;
  Result<std::optional<std::string>> text(std::string_view name, std::size_t max_chars,
                                          bool multiline) const;
  Result<std::string> required_text(std::string_view name, std::size_t max_chars,
                                    bool multiline) const;
  Result<std::vector<std::string>> texts(std::string_view name, std::size_t max_items,
                                         std::size_t max_chars, bool multiline) const;
  // The list value itself (items unchecked), or nullptr when absent or null.
  Result<const Json*> present_list(std::string_view name) const;
  // Refuses the first member, in ascending byte order, that is not in `allowed`.
  Result<void> only(std::initializer_list<std::string_view> allowed, std::string_view what) const;
  Result<void> only(const std::vector<std::string_view>& allowed, std::string_view what) const;

 private:
  const Json::object_t* map_;
  std::string base_;
};

}  // namespace bramble::ui_components::fields
