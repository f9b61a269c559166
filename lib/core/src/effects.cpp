/*
 * Turns a tool's JSON result into session events that record its side effects: a new task list, a
 * rename, a trashed file, a memory change, or written files. The tool name picks which members are
 * read; a member that is missing or of the wrong type drops that event instead of failing, and an
 * unrecognized tool or non-object content yields no events.
 */
#include "bramble/core/effects.hpp"

#include <array>
#include <span>
#include <optional>

namespace bramble::core {
namespace {

using json = nlohmann::json;

// Returns a pointer into object, valid while object lives, or null when the member is absent or
// not a string.
const std::string* text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Needs a string path, a string sha256 and a non-negative integer bytes; previous_version is read
// only when with_previous is set and becomes the replaced file.
std::optional<Event::FileWritten> file_written(const json& object, bool with_previous) {
  if (!object.is_object()) return std::nullopt;
  const std::string* path = text_member(object, "path");
  const std::string* sha = text_member(object, "sha256");
  auto bytes = object.find("bytes");
  // An integer of 0 or more (nlohmann holds non-negative integers read from text as unsigned).
  if (!path || !sha || bytes == object.end() || !bytes->is_number_integer()) return std::nullopt;
  if (!bytes->is_number_unsigned() && bytes->get<std::int64_t>() < 0) return std::nullopt;
  Event::FileWritten written{*path, *sha, bytes->get<std::uint64_t>(), std::nullopt};
  if (with_previous)
    if (const std::string* previous = text_member(object, "previous_version")) written.replaced = FileRef{*previous, std::nullopt};
  return written;
}

constexpr std::array<std::string_view, 5> kSingleFileTools = {"create_pdf", "create_docx", "create_html",
                                                              "create_dashboard", "update_dashboard_data"};
constexpr std::array<std::string_view, 2> kFileListTools = {"run_python", "email_save_attachments"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

std::vector<Event> effect_events(std::string_view tool, const json& content) {
  std::vector<Event> events;
  if (!content.is_object()) return events;
  if (tool == "task_list") {
    // The tasks member is copied as is, whatever its type.
    if (auto it = content.find("tasks"); it != content.end()) events.push_back(Event::TaskListUpdated{*it});
  } else if (tool == "rename_file") {
    const std::string* from = text_member(content, "from");
    const std::string* to = text_member(content, "to");
    if (from && to) events.push_back(Event::FileRenamed{*from, *to});
  } else if (tool == "delete_file") {
    const std::string* path = text_member(content, "path");
    const std::string* trash = text_member(content, "trash_path");
    if (path && trash) events.push_back(Event::FileTrashed{*path, *trash});
  } else if (tool == "remember") {
    const std::string* path = text_member(content, "path");
    const std::string* diff = text_member(content, "diff");
    if (path && diff) {
      auto approved = content.find("approved");
      // Counts as approved only when approved is the boolean true.
      bool yes = approved != content.end() && approved->is_boolean() && approved->get<bool>();
      events.push_back(Event::MemoryUpdated{*path, *diff, yes});
    }
  } else if (one_of(tool, kSingleFileTools)) {
    if (auto written = file_written(content, true)) events.push_back(std::move(*written));
  } else if (one_of(tool, kFileListTools)) {
    auto files = content.find("files");
    // Each list element stands alone: one that does not fit is skipped and the rest still yield
    // events.
    if (files != content.end() && files->is_array())
      for (const json& element : *files)
        if (auto written = file_written(element, false)) events.push_back(std::move(*written));
  }
  return events;
}

}  // namespace bramble::core
