#pragma once
// The gate every command that names a project by folder and id passes: the folder's canonical
// path and the linked folders of its settings, when the settings there carry that id.
#include <bramble/core/project_folders.hpp>
#include <bramble/core/uuid.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::turn {

inline constexpr std::string_view kOtherProject = "Project identity does not match the selected folder";

struct ProjectConfig {
  std::filesystem::path root;  // canonical
  core::Uuid id;
  std::vector<core::LinkedFolder> folders;
};

// "invalid UUID: …" for text that is not a UUID.
std::expected<core::Uuid, std::string> read_uuid(std::string_view text);

// Reads ".tidemark/project.json" of the folder: "this folder is not a Tidemark project" when it
// can't be opened, "the project's settings can't be read" when it doesn't decode, kOtherProject
// when its id is another.
std::expected<ProjectConfig, std::string> project_config(std::string_view root, std::string_view project_id);

}  // namespace bramble::turn
