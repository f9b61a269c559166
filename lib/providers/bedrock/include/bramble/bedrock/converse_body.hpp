#pragma once
// Turns one model request into the JSON body of a Bedrock ConverseStream call: parts become
// content blocks, blocks merge into alternating turns, every tool use of an assistant turn is
// answered in the next user turn, and fixed texts stand in for what Bedrock cannot take. A pure
// function of the request and two flags of the model; it cannot fail.
#include "bramble/bedrock/model.hpp"
#include "bramble/core/model.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bramble::bedrock {

enum class Role { User, Assistant };

namespace block {
struct Text {
  std::string text;
};
struct Reasoning {
  nlohmann::json value;  // {"reasoningContent": {...}}
};
struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;  // an object
};
struct ToolResult {
  std::string tool_use_id;
  nlohmann::json result;
  bool ok = false;
  std::vector<nlohmann::json> content;  // further blocks that followed it in its tool message
};
struct Wire {
  nlohmann::json value;  // written unchanged
};
}  // namespace block

using Block = std::variant<block::Text, block::Reasoning, block::ToolUse, block::ToolResult, block::Wire>;

struct Turn {
  Role role = Role::User;
  std::vector<Block> blocks;
};

inline constexpr std::string_view kNeverRan =
    "This tool call never ran: the turn was interrupted before it executed. Call the tool again if it is still "
    "needed.";
inline constexpr std::string_view kEarlierNotShown = "[Conversation note: earlier messages are not shown.]";
inline constexpr std::string_view kStoppedBeforeFinished =
    "[Conversation note: the assistant's reply above stopped before it finished. Continue from where it breaks "
    "off.]";

// The whole body.
nlohmann::json converse_body(const core::ModelRequest& request, const Model& model);
// The body as the compact bytes that are posted.
std::string converse_body_bytes(const core::ModelRequest& request, const Model& model);

// The Converse "messages" array.
std::vector<nlohmann::json> messages(std::span<const core::Message> messages, bool tools, bool caching);

std::vector<Turn> group(std::vector<std::pair<Role, Block>> pairs);
// The blocks of the user turn that answers an assistant turn's tool uses `ids`.
std::vector<Block> answer(const std::vector<std::string>& ids, std::vector<Block> blocks);
nlohmann::json wire(const Block& block);

}  // namespace bramble::bedrock
