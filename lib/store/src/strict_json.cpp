/*
 * Parses JSON with nlohmann and, through a parse callback, keeps a stack of key sets, one per open
 * object. A key repeated within one object is caught, while the same key in different objects is
 * allowed. Only the first repeat is reported, once parsing ends, and parser exceptions become
 * their message text.
 */
#include "strict_json.hpp"

#include <set>
#include <vector>

namespace bramble::store {

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string repeated;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty()) {
      auto key = parsed.get<std::string>();
      if (!keys.back().insert(key).second && repeated.empty()) repeated = key;
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, true);
    if (!repeated.empty()) return std::unexpected("duplicate field `" + repeated + "`");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace bramble::store
