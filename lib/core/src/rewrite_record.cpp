/*
 * Compares two JSON values and reports where they differ, as JSON Pointer paths, for a summary of
 * what a rewrite changed. diff walks both trees together. It extends one shared path string with
 * escaped segments and trims it back after each child. Changes counts every difference but lists
 * paths only within a byte budget. rewrite_summary runs the walk from an empty path, and
 * unknown_rewrite_summary returns the same shape with nulls.
 */
#include "bramble/core/rewrite_record.hpp"

#include "bramble/core/json_text.hpp"

namespace bramble::core {

namespace {
// The budget is measured in JSON-quoted path length plus one byte per listed path.
constexpr std::uint64_t kListedBudget = 2048;
}

// count rises on every call, but a path is listed only while the running total stays within 2048.
// Once a long path fails to fit, a shorter later one can still be listed.
void Changes::note(const std::string& path) {
  ++count;
  std::uint64_t size = json_string(path).size();
  if (listed_bytes + size + 1 <= kListedBudget) {
    listed_bytes += size + 1;
    paths.push_back(path);
  }
}

void push_segment(std::string& path, std::string_view segment) {
  // Each '~' is escaped to "~0" and each '/' to "~1", so key "a/b~" becomes "/a~1b~0".
  path.push_back('/');
  for (char c : segment) {
    if (c == '~') path += "~0";
    else if (c == '/') path += "~1";
    else path.push_back(c);
  }
}

void diff(const nlohmann::json& before, const nlohmann::json& after, std::string& path, Changes& changes) {
  const std::size_t mark = path.size();
  if (before.is_object() && after.is_object()) {
    for (auto it = before.begin(); it != before.end(); ++it) {
      push_segment(path, it.key());
      if (auto found = after.find(it.key()); found != after.end()) diff(it.value(), *found, path, changes);
      else changes.note(path);
      path.resize(mark);
    }
    for (auto it = after.begin(); it != after.end(); ++it) {
      if (before.contains(it.key())) continue;
      push_segment(path, it.key());
      changes.note(path);
      path.resize(mark);
    }
    return;
  }
  // Arrays of different lengths fall through to the comparison below, so they count as one change
  // at the array's own path rather than one change per element.
  if (before.is_array() && after.is_array() && before.size() == after.size()) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      push_segment(path, std::to_string(i));
      diff(before[i], after[i], path, changes);
      path.resize(mark);
    }
    return;
  }
  // A type mismatch or differing scalars notes the current path. At the root that path is the
  // empty string.
  if (before != after) changes.note(path);
}

nlohmann::json rewrite_summary(const nlohmann::json& before, const nlohmann::json& after) {
  Changes changes;
  std::string path;
  diff(before, after, path, changes);
  return nlohmann::json{{"changed", changes.paths}, {"changed_count", changes.count}};
}

nlohmann::json unknown_rewrite_summary() { return nlohmann::json{{"changed", nullptr}, {"changed_count", nullptr}}; }

}  // namespace bramble::core
