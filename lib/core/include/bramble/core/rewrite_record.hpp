#pragma once
// Rewrite records: what a policy hook's rewrite changed, as JSON Pointer paths, without the
// new values. {"changed":[paths],"changed_count":n}; paths are listed while their quoted sizes
// plus one stay within 2048 bytes, and all are counted.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::core {

struct Changes {
  std::vector<std::string> paths;
  std::uint64_t count = 0;
  std::uint64_t listed_bytes = 0;
  void note(const std::string& path);
};

// Appends "/" and `segment` with "~" as "~0" and "/" as "~1".
void push_segment(std::string& path, std::string_view segment);
// Compares before with after below `path` (extended and restored in place).
void diff(const nlohmann::json& before, const nlohmann::json& after, std::string& path, Changes& changes);

nlohmann::json rewrite_summary(const nlohmann::json& before, const nlohmann::json& after);
// {"changed":null,"changed_count":null}: the value before the rewrite is no longer known.
nlohmann::json unknown_rewrite_summary();

}  // namespace bramble::core
