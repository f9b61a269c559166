/*
 * Builds the ConverseStream request body in one pass over the messages. blocks_of turns each
 * message part into a (role, block) pair. group merges neighbouring pairs of the same role into
 * turns. shape strips trailing reasoning from assistant turns and regroups. It then gives each
 * assistant turn a following user turn, in which answer puts one tool result per tool use first,
 * and adds note texts so that any non-empty list starts and ends with a user turn. messages
 * renders the turns with wire and adds cache points, and converse_body adds the system text, the
 * tool specs and the model-specific fields.
 */
#include "bramble/bedrock/converse_body.hpp"

#include "bramble/core/json_text.hpp"

#include <optional>

namespace bramble::bedrock {
namespace {

using nlohmann::json;

// Appended after a turn's last block, the system text or the tool list when the model takes cache
// points.
json cache_point() { return {{"cachePoint", {{"type", "default"}}}}; }

// Only these four media types map to a format; any other, including an empty one, gives nothing.
std::optional<std::string_view> image_format(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/jpeg") return "jpeg";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

// An image without data, or with an unmapped media type, becomes a text placeholder naming its
// path, such as "[Image a.bmp could not be shown.]".
json image_block(const core::MessagePart::Image& image) {
  if (image.data) {
    if (auto format = image_format(image.data->media_type)) {
      return {{"image", {{"format", *format}, {"source", {{"bytes", image.data->base64}}}}}};
    }
  }
  return {{"text", "[Image " + image.path + " could not be shown.]"}};
}

// The text form of a tool result that cannot be a toolResult block. For example, ok false and
// content {"x":1} give "[Tool error: " followed by the content as compact JSON and "]".
std::string tool_text(bool ok, const json& content) {
  return std::string("[Tool ") + (ok ? "result" : "error") + ": " + core::compact_json(content) + "]";
}

// Points into value, so the pointer is valid only while value is unchanged. Gives nullptr when
// value is not an object, or the key is absent or not a string.
const std::string* text_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Only payloads typed "bedrock_reasoning" are used. A non-empty redacted string wins and is sent
// as redactedContent. Otherwise a non-empty signature is required, and a missing text becomes "".
std::optional<json> reasoning_block(const json& payload) {
  const auto* type = text_member(payload, "type");
  if (!type || *type != "bedrock_reasoning") return std::nullopt;
  if (const auto* redacted = text_member(payload, "redacted"); redacted && !redacted->empty()) {
    return json{{"reasoningContent", {{"redactedContent", *redacted}}}};
  }
  const auto* signature = text_member(payload, "signature");
  if (!signature || signature->empty()) return std::nullopt;  // reasoning without a signature is never sent
  const auto* text = text_member(payload, "text");
  return json{{"reasoningContent", {{"reasoningText", {{"signature", *signature}, {"text", text ? *text : ""}}}}}};
}

// Parts to (role, block) pairs; text and images that follow a tool result inside a tool message
// join that result's content.
std::vector<std::pair<Role, Block>> blocks_of(std::span<const core::Message> messages, bool tools) {
  std::vector<std::pair<Role, Block>> pairs;
  for (const auto& message : messages) {
    // Text parts take the assistant role only in assistant messages. Tool results and images are
    // always user blocks, and tool calls are always assistant blocks, whatever the message's role.
    const bool assistant = message.role == "assistant";
    const bool tool_message = message.role == "tool";
    // Reset for each message, so parts never join a result from an earlier message. It is set only
    // when tools are on and the role is "tool".
    std::optional<std::size_t> context;  // index of the tool result that gathers what follows
    for (const auto& part : message.parts) {
      if (const auto* text = part.get_if<core::MessagePart::Text>()) {
        if (text->text.empty()) continue;
        if (context) {
          // context only ever indexes a ToolResult pair, so std::get finds that alternative.
          std::get<block::ToolResult>(pairs[*context].second).content.push_back(json{{"text", text->text}});
        } else {
          pairs.emplace_back(assistant ? Role::Assistant : Role::User, block::Text{text->text});
        }
      } else if (const auto* reasoning = part.get_if<core::MessagePart::Reasoning>()) {
        // Reasoning outside assistant messages is dropped.
        if (!assistant) continue;
        if (auto value = reasoning_block(reasoning->payload)) {
          pairs.emplace_back(Role::Assistant, block::Reasoning{std::move(*value)});
        }
      } else if (const auto* call = part.get_if<core::MessagePart::ToolCall>()) {
        if (tools) {
          // Non-object args are wrapped so the input is always an object: args of 5 become
          // {"input": 5}.
          json input = call->args.is_object() ? call->args : json{{"input", call->args}};
          pairs.emplace_back(Role::Assistant, block::ToolUse{call->id, call->name, std::move(input)});
        } else {
          // When the request has no tools, calls and results are rendered as plain text instead of
          // tool blocks.
          pairs.emplace_back(Role::Assistant, block::Text{"[Called the " + call->name + " tool with " +
                                                          core::compact_json(call->args) + "]"});
        }
      } else if (const auto* result = part.get_if<core::MessagePart::ToolResult>()) {
        if (tools) {
          pairs.emplace_back(Role::User, block::ToolResult{result->id, result->content, result->ok, {}});
          if (tool_message) context = pairs.size() - 1;
        } else {
          pairs.emplace_back(Role::User, block::Text{tool_text(result->ok, result->content)});
        }
      } else if (const auto* image = part.get_if<core::MessagePart::Image>()) {
        // An image outside a gathering tool result becomes a user Wire block, even inside an
        // assistant message.
        json value = image_block(*image);
        if (context) {
          std::get<block::ToolResult>(pairs[*context].second).content.push_back(std::move(value));
        } else {
          pairs.emplace_back(Role::User, block::Wire{std::move(value)});
        }
      }
    }
  }
  return pairs;
}

// Removing trailing reasoning can empty an assistant turn. Regrouping the flat list drops such a
// turn and merges the user turns on either side of it.
std::vector<Turn> shape(std::vector<Turn> turns) {
  // An assistant turn never ends with reasoning.
  std::vector<std::pair<Role, Block>> flat;
  for (auto& turn : turns) {
    if (turn.role == Role::Assistant) {
      while (!turn.blocks.empty() && std::holds_alternative<block::Reasoning>(turn.blocks.back())) {
        turn.blocks.pop_back();
      }
    }
    for (auto& b : turn.blocks) flat.emplace_back(turn.role, std::move(b));
  }
  turns = group(std::move(flat));

  // Every assistant turn is followed by the user turn that answers its tool uses.
  std::vector<Turn> answered;
  for (std::size_t i = 0; i < turns.size();) {
    // A user turn reached here follows no assistant turn. answer with no ids turns any tool
    // results in it into text.
    if (turns[i].role == Role::User) {
      answered.push_back(Turn{Role::User, answer({}, std::move(turns[i].blocks))});
      ++i;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& b : turns[i].blocks) {
      if (const auto* use = std::get_if<block::ToolUse>(&b)) ids.push_back(use->id);
    }
    answered.push_back(std::move(turns[i]));
    std::vector<Block> taken;
    // Only the immediately following user turn is taken as the answer. For example, tool uses t1
    // and t2 answered by a turn holding t2's result and a text become [t1 never ran, t2's result,
    // the text].
    if (i + 1 < turns.size() && turns[i + 1].role == Role::User) {
      taken = std::move(turns[i + 1].blocks);
      i += 2;
    } else {
      i += 1;
    }
    // An assistant turn with no tool uses and no following user turn gets no answer turn, which
    // leaves it last.
    if (!ids.empty() || !taken.empty()) answered.push_back(Turn{Role::User, answer(ids, std::move(taken))});
  }

  // When there are any turns, these notes make the list start and end with a user turn.
  if (!answered.empty() && answered.front().role == Role::Assistant) {
    answered.insert(answered.begin(), Turn{Role::User, {block::Text{std::string(kEarlierNotShown)}}});
  }
  if (!answered.empty() && answered.back().role == Role::Assistant) {
    answered.push_back(Turn{Role::User, {block::Text{std::string(kStoppedBeforeFinished)}}});
  }
  return answered;
}

}  // namespace

// Consecutive pairs of the same role share a turn; an empty input gives no turns.
std::vector<Turn> group(std::vector<std::pair<Role, Block>> pairs) {
  std::vector<Turn> turns;
  for (auto& [role, b] : pairs) {
    if (turns.empty() || turns.back().role != role) turns.push_back(Turn{role, {}});
    turns.back().blocks.push_back(std::move(b));
  }
  return turns;
}

// Results come out in ids order, one per id, followed by every other block in input order.
std::vector<Block> answer(const std::vector<std::string>& ids, std::vector<Block> blocks) {
  std::vector<std::optional<block::ToolResult>> slots(ids.size());
  std::vector<Block> rest;
  for (auto& b : blocks) {
    auto* result = std::get_if<block::ToolResult>(&b);
    if (!result) {
      rest.push_back(std::move(b));
      continue;
    }
    bool placed = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Only the first equal id is tried, so when ids are duplicated the later slot gets the
      // never-ran error. A result whose slot is already filled, or whose id is unknown, falls
      // through to text.
      if (ids[i] == result->tool_use_id) {
        if (!slots[i]) {
          slots[i] = std::move(*result);
          placed = true;
        }
        break;  // the first equal id is the one
      }
    }
    if (placed) continue;
    // An unplaced result becomes text, and its gathered content follows as separate blocks.
    rest.push_back(block::Text{tool_text(result->ok, result->result)});
    for (auto& extra : result->content) rest.push_back(block::Wire{std::move(extra)});
  }
  std::vector<Block> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else {
      // A tool use with no result is answered with an error result carrying kNeverRan.
      out.push_back(block::ToolResult{ids[i], json{{"error", kNeverRan}}, false, {}});
    }
  }
  for (auto& b : rest) out.push_back(std::move(b));
  return out;
}

json wire(const Block& b) {
  if (const auto* text = std::get_if<block::Text>(&b)) return {{"text", text->text}};
  if (const auto* use = std::get_if<block::ToolUse>(&b)) {
    return {{"toolUse", {{"input", use->input}, {"name", use->name}, {"toolUseId", use->id}}}};
  }
  if (const auto* result = std::get_if<block::ToolResult>(&b)) {
    json first;
    // A string becomes text, with "(empty)" for an empty one, and an object becomes json. Arrays,
    // numbers, booleans and null become compact JSON text.
    if (result->result.is_string()) {
      const auto& text = result->result.get_ref<const std::string&>();
      first = {{"text", text.empty() ? std::string("(empty)") : text}};
    } else if (result->result.is_object()) {
      first = {{"json", result->result}};
    } else {
      first = {{"text", core::compact_json(result->result)}};
    }
    json content = json::array({std::move(first)});
    for (const auto& extra : result->content) content.push_back(extra);
    json inner = {{"content", std::move(content)}, {"toolUseId", result->tool_use_id}};
    // Only failed results carry a status; a successful one has none.
    if (!result->ok) inner["status"] = "error";
    return {{"toolResult", std::move(inner)}};
  }
  if (const auto* reasoning = std::get_if<block::Reasoning>(&b)) return reasoning->value;
  return std::get<block::Wire>(b).value;
}

std::vector<json> messages(std::span<const core::Message> input, bool tools, bool caching) {
  auto turns = shape(group(blocks_of(input, tools)));
  std::vector<std::size_t> marked;
  if (caching) {
    // Scans from the last turn and marks at most the two latest user turns: for U A U A U the
    // marks are turns 4 and 2.
    for (std::size_t i = turns.size(); i-- > 0 && marked.size() < 2;) {
      if (turns[i].role == Role::User) marked.push_back(i);
    }
  }
  std::vector<json> out;
  out.reserve(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    json content = json::array();
    for (const auto& b : turns[i].blocks) content.push_back(wire(b));
    // The cache point follows the turn's blocks.
    if (std::find(marked.begin(), marked.end(), i) != marked.end()) content.push_back(cache_point());
    out.push_back({{"content", std::move(content)}, {"role", turns[i].role == Role::Assistant ? "assistant" : "user"}});
  }
  return out;
}

json converse_body(const core::ModelRequest& request, const Model& model) {
  // A request with no tools also renders past tool calls and results as text.
  const bool tools = !request.tools.empty();
  json body = json::object();
  // These values are fixed for adaptive-thinking models; other models get no
  // additionalModelRequestFields.
  if (model.adaptive_thinking) {
    body["additionalModelRequestFields"] = {
        {"anthropic_beta", json::array({"thinking-binding-controls-2026-08-01"})},
        {"output_config", {{"effort", "medium"}}},
        {"thinking", {{"block_binding", {{"prefix_mismatch_behavior", "drop_block"}}}, {"type", "adaptive"}}},
    };
  }
  // Keys are set in this order, but nlohmann::json objects sort their keys, so the written order
  // is alphabetical.
  body["inferenceConfig"] = {{"maxTokens", request.max_output_tokens}};
  json list = json::array();
  for (auto& m : messages(request.messages, tools, model.caching)) list.push_back(std::move(m));
  body["messages"] = std::move(list);
  // An empty system text leaves out the system field, and its cache point with it.
  if (!request.system.empty()) {
    json system = json::array({json{{"text", request.system}}});
    if (model.caching) system.push_back(cache_point());
    body["system"] = std::move(system);
  }
  if (tools) {
    json specs = json::array();
    for (const auto& spec : request.tools) {
      specs.push_back({{"toolSpec",
                        {{"description", spec.description},
                         {"inputSchema", {{"json", spec.input_schema}}},
                         {"name", spec.name}}}});
    }
    // The cache point goes after the last tool spec.
    if (model.caching) specs.push_back(cache_point());
    body["toolConfig"] = {{"tools", std::move(specs)}};
  }
  return body;
}

std::string converse_body_bytes(const core::ModelRequest& request, const Model& model) {
  return core::compact_json(converse_body(request, model));
}

}  // namespace bramble::bedrock
