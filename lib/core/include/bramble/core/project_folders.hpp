#pragma once
// Project folders: the project root plus linked folders, and the resolution of project paths
// for reading and writing. Everything that leaves the project ("path escapes project") or
// reaches the internal folder `.tidemark` of the root ("Tidemark internal files are not
// reachable") is refused, also through symbolic links.
#include "bramble/core/event.hpp"
#include "bramble/core/failure.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bramble::core {

// One linked folder as the project settings keep it. JSON: {"name","path","writable"}.
struct LinkedFolder {
  std::string name;
  std::filesystem::path path;
  bool writable = false;
  bool operator==(const LinkedFolder&) const = default;
};

// Why a path was refused. `code` is one of "escapes_project", "internal", "read_only",
// "name_a_file", "folder_missing", "missing_file_name", "no_parent", "unsafe_relative_path",
// "missing_argument", "invalid_path", "io" (a file-system error returned unchanged: `message` is its text).
// `fs` holds the file-system error of "io" and the cause of "folder_missing".
struct PathError {
  std::string code;
  std::string message;
  std::error_code fs;
  Failure to_failure() const;
};

// Fails ("invalid_path") when the folder's path is not valid UTF-8.
std::expected<std::string, PathError> write_linked_folder(const LinkedFolder& folder);
// An object with all three members (others ignored) or the array [name, path, writable].
std::expected<LinkedFolder, DecodeError> linked_folder_from_json(const nlohmann::json& value);

// One place where project files live: the canonical path, and the linked folder's name
// (none for the project root).
struct Root {
  std::filesystem::path path;
  std::optional<std::string> name;
  // The project path of a canonical real path under this root ("Docs/a.txt" for a linked
  // folder Docs, "" for the project root itself); none when it lies elsewhere.
  std::optional<std::string> project_path(const std::filesystem::path& real) const;
  bool operator==(const Root&) const = default;
};

// The canonical internal folder of a project root, when it exists.
struct InternalGuard {
  std::optional<std::filesystem::path> internal;
  // Refuses `path` when it lies outside `base` or in the internal folder.
  std::expected<void, PathError> check(const std::filesystem::path& base,
                                       const std::filesystem::path& path) const;
  // Whether `path` may be listed or shown.
  bool shows(const std::filesystem::path& base, const std::filesystem::path& path) const;
};

class ProjectFolders {
 public:
  ProjectFolders(std::filesystem::path root, std::vector<LinkedFolder> folders);

  const std::filesystem::path& root() const { return root_; }
  const std::vector<LinkedFolder>& folders() const { return folders_; }

  // The canonical path of an existing file or folder inside the project.
  std::expected<std::filesystem::path, PathError> read_path(const std::filesystem::path& project_path) const;
  // Where a file may be written: the canonical parent (created with missing ancestors) joined
  // with the file name. Land the file there with write_file_atomically (atomic_file.hpp),
  // never by opening it with O_CREAT.
  std::expected<std::filesystem::path, PathError> write_path(const std::filesystem::path& project_path) const;

  struct Located {
    const LinkedFolder* folder = nullptr;  // none when the first segment names no linked folder
    std::filesystem::path rest;
  };
  Located locate(const std::filesystem::path& project_path) const;

  struct Split {
    std::filesystem::path base;  // canonical folder
    std::filesystem::path rest;
  };
  std::expected<Split, PathError> split(const std::filesystem::path& project_path) const;
  std::expected<Root, PathError> root_of(const std::filesystem::path& project_path) const;
  // Every root that resolves: the project root first, then the linked folders in order.
  std::vector<Root> roots() const;
  // The project path of a real path; linked folders are asked first, the root last.
  std::optional<std::string> project_path(const std::filesystem::path& real) const;
  InternalGuard internal_guard() const;

 private:
  std::expected<std::filesystem::path, PathError> base_of(const LinkedFolder* folder) const;

  std::filesystem::path root_;
  std::vector<LinkedFolder> folders_;
};

namespace project_files {

inline constexpr std::string_view kInternalName = ".tidemark";

// One segment of a path as project paths split: "/" separates, empty segments are ignored,
// "." is kept only as the first segment, ".." is the parent, a leading "/" is the root.
struct Segment {
  enum class Type : std::uint8_t { root, current, parent, normal };
  Type type = Type::normal;
  std::string text;
  bool operator==(const Segment&) const = default;
};
std::vector<Segment> segments(std::string_view path);

bool is_internal_name(std::string_view segment);  // ".tidemark", ASCII case ignored
bool is_internal(const std::filesystem::path& path);
std::expected<void, PathError> reject_internal(const std::filesystem::path& path);
// The path as text for people and the model: invalid UTF-8 replaced by U+FFFD, "\" as "/".
std::string display_path(const std::filesystem::path& path);
// The argument `name` of a tool call's arguments as a safe relative path ("" names the root).
std::expected<std::filesystem::path, PathError> rel(const nlohmann::json& args, std::string_view name);
// False only for ".DS_Store" (exact letter case) as the last segment.
bool is_user_visible_project_file(const std::filesystem::path& path);

}  // namespace project_files

}  // namespace bramble::core
