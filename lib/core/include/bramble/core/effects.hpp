#pragma once
// The project-effect events a successful tool call leaves in the log, derived from the JSON
// content of its result by the tool's name. The agent loop appends them, in order, right after
// the call's tool_result; a result that is not ok gives none.
#include "bramble/core/event.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace bramble::core {

// task_list: task_list_updated from "tasks"; rename_file: file_renamed from "from"/"to";
// delete_file: file_trashed from "path"/"trash_path"; remember: memory_updated from
// "path"/"diff" ("approved" when a bool); create_pdf, create_docx, create_html,
// create_dashboard, update_dashboard_data: one file_written ("replaced" from a text
// "previous_version"); run_python, email_save_attachments: one file_written per complete
// element of "files". A member missing or of another type gives no event.
std::vector<Event> effect_events(std::string_view tool_name, const nlohmann::json& content);

}  // namespace bramble::core
