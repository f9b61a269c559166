/*
 * Reads a project's settings from disk and checks that they belong to the project id the caller
 * named. project_config resolves the root to its canonical path, parses the expected id with
 * read_uuid, then loads project.json from the root's settings folder and builds a ProjectConfig
 * from its id and linked folders. Any malformed or missing content gives one shared unreadable
 * message, and a mismatch is reported only once the file has parsed fully.
 */
#include "bramble/turn/project.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace bramble::turn {

// Returns the parsed id, or a sentence that quotes the rejected text back so the caller can show
// it.
std::expected<core::Uuid, std::string> read_uuid(std::string_view text) {
  if (auto id = core::Uuid::parse(text)) return *id;
  return std::unexpected("invalid UUID: \"" + std::string(text) + "\" is not a UUID");
}

std::expected<ProjectConfig, std::string> project_config(std::string_view root, std::string_view project_id) {
  std::error_code error;
  // canonical fails when the root does not exist or cannot be resolved, so a missing folder is
  // reported with the system's own message before the id is checked.
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(std::string(root)), error);
  if (error) return std::unexpected(error.message());
  auto id = read_uuid(project_id);
  if (!id) return std::unexpected(id.error());

  std::ifstream file(canonical / ".tidemark" / "project.json", std::ios::binary);
  if (!file) return std::unexpected(std::string("this folder is not a Tidemark project"));
  std::stringstream text;
  text << file.rdbuf();
  constexpr std::string_view unreadable = "the project's settings can't be read";
  // With exceptions off, malformed JSON parses to a discarded value that is not an object, so it
  // falls into the same unreadable message as a missing or non-string id.
  nlohmann::json settings = nlohmann::json::parse(text.str(), nullptr, false);
  if (!settings.is_object() || !settings.contains("id") || !settings["id"].is_string()) {
    return std::unexpected(std::string(unreadable));
  }
  auto stored = core::Uuid::parse(settings["id"].get<std::string>());
  if (!stored) return std::unexpected(std::string(unreadable));
  ProjectConfig config{canonical, *stored, {}};
  // A missing or null folders entry means no linked folders; any other non-array value, or any
  // single entry linked_folder_from_json rejects, makes the whole settings unreadable rather than
  // skipping that entry.
  if (auto folders = settings.find("folders"); folders != settings.end() && !folders->is_null()) {
    if (!folders->is_array()) return std::unexpected(std::string(unreadable));
    for (const auto& entry : *folders) {
      auto folder = core::linked_folder_from_json(entry);
      if (!folder) return std::unexpected(std::string(unreadable));
      config.folders.push_back(std::move(*folder));
    }
  }
  // The stored id is compared last, so a damaged file gets the unreadable message and only valid
  // settings of another project get kOtherProject.
  if (config.id != *id) return std::unexpected(std::string(kOtherProject));
  return config;
}

}  // namespace bramble::turn
