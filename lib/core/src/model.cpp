/*
 * Converts the model request types to and from nlohmann::json. The from_json decoders accept each
 * struct either as an object keyed by field name or as a positional array, and report the first
 * problem as a DecodeError with a code, a message and the offending member. Fields resolves a
 * struct's fields from either shape, and TRY_ASSIGN threads errors out of the decoders. A
 * MessagePart is chosen by its tag, taken from "type" in an object or the first array element,
 * through kPartTags and part_fields. The writers emit ToolSpecs, SessionMeta and SandboxCaps as
 * compact JSON text with a fixed key order.
 */
#include "bramble/core/model.hpp"

#include <array>
#include <limits>

namespace bramble::core {
namespace {

using json = nlohmann::json;

DecodeError err(std::string code, std::string message, std::string member = {}) {
  return DecodeError{std::move(code), std::move(message), std::nullopt, std::move(member)};
}

// Describes a value for error messages. Scalars are quoted through dump, so 5 gives "integer `5`",
// while arrays and objects give only their kind.
std::string type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Example: member "ok" holding "yes" gives "field `ok`: invalid type: string \"yes\", expected a
// boolean".
DecodeError invalid_type(const json& v, std::string_view expected, std::string member = {}) {
  std::string prefix = member.empty() ? "" : "field `" + member + "`: ";
  return err("invalid_type", prefix + "invalid type: " + type_of(v) + ", expected " + std::string(expected), std::move(member));
}

// The fields of one struct, found by key in an object or by position in an array.
class Fields {
 public:
  // `required` tells, per field, whether an object must hold it.
  static std::expected<Fields, DecodeError> of(const json& v, std::span<const std::string_view> names,
                                               std::span<const bool> required, std::string_view expectation,
                                               std::string_view skip_key = {}, std::size_t array_offset = 0) {
    Fields f;
    f.values_.assign(names.size(), nullptr);
    // In an object, keys are looked up by name and extra keys are ignored. An absent optional
    // field stays null, and the first missing required field, in the order of names, is reported.
    if (v.is_object()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == skip_key) continue;
        if (auto it = v.find(std::string(names[i])); it != v.end()) f.values_[i] = &*it;
      }
      for (std::size_t i = 0; i < names.size(); ++i)
        if (!f.values_[i] && required[i])
          return std::unexpected(err("missing_member", "missing field `" + std::string(names[i]) + "`", std::string(names[i])));
      return f;
    }
    if (v.is_array()) {
      // In an array, elements before array_offset belong to the caller, such as a part's tag, and
      // the rest must match the names one to one. Example: ["tool_call","a","f"] has 2 elements
      // after the tag, fewer than 3, and fails with "invalid length 2, expected struct variant
      // MessagePart::ToolCall with 3 elements".
      std::size_t count = v.size() - std::min(v.size(), array_offset);
      std::string plural = names.size() == 1 ? " element" : " elements";
      if (count < names.size())
        return std::unexpected(err("invalid_length", "invalid length " + std::to_string(count) + ", expected " +
                                                         std::string(expectation) + " with " + std::to_string(names.size()) + plural));
      if (count > names.size())
        return std::unexpected(err("invalid_length", "invalid length " + std::to_string(count) + ", expected fewer elements in array"));
      for (std::size_t i = 0; i < names.size(); ++i) f.values_[i] = &v[array_offset + i];
      return f;
    }
    // Any other JSON type fails here, without a member name.
    return std::unexpected(invalid_type(v, expectation));
  }

  // Returns null only for an absent optional field of an object; the array path fills every slot.
  const json* at(std::size_t i) const { return values_[i]; }

 private:
  std::vector<const json*> values_;
};

// The pointer must not be null: callers pass required fields or check for null first.
std::expected<std::string, DecodeError> text(const json* v, std::string_view name) {
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", std::string(name)));
  return v->get<std::string>();
}

// Read is applied to each element, and the first failure is returned unchanged, with no element
// index added.
template <class T, class Read>
std::expected<std::vector<T>, DecodeError> list(const json* v, std::string_view name, Read read) {
  if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence", std::string(name)));
  std::vector<T> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    auto element = read(item);
    if (!element) return std::unexpected(element.error());
    out.push_back(std::move(*element));
  }
  return out;
}

// The two arrays are parallel: a tag's index picks the kind name used in messages and the case in
// part_fields, so all three must keep the same order.
constexpr std::array<std::string_view, 5> kPartTags = {"text", "reasoning", "tool_call", "tool_result", "image"};
constexpr std::array<std::string_view, 5> kPartKinds = {"Text", "Reasoning", "ToolCall", "ToolResult", "Image"};

// Returns from the enclosing function on error, so it only fits functions whose result is an
// expected with DecodeError.
#define TRY_ASSIGN(target, expr)                        \
  do {                                                  \
    auto _value = (expr);                               \
    if (!_value) return std::unexpected(_value.error()); \
    target = std::move(*_value);                        \
  } while (0)

std::expected<MessagePart, DecodeError> part_fields(std::size_t index, const json& v, std::size_t offset) {
  std::string expectation = "struct variant MessagePart::" + std::string(kPartKinds[index]);
  switch (index) {
    case 0: {
      static constexpr std::string_view names[] = {"text"};
      static constexpr bool req[] = {true};
      auto f = Fields::of(v, names, req, expectation, "type", offset);
      if (!f) return std::unexpected(f.error());
      MessagePart::Text t;
      TRY_ASSIGN(t.text, text(f->at(0), "text"));
      return MessagePart(std::move(t));
    }
    case 1: {
      static constexpr std::string_view names[] = {"payload"};
      static constexpr bool req[] = {true};
      auto f = Fields::of(v, names, req, expectation, "type", offset);
      if (!f) return std::unexpected(f.error());
      // The reasoning payload is kept as raw JSON of any type, as are the tool call args and the
      // tool result content below.
      return MessagePart(MessagePart::Reasoning{*f->at(0)});
    }
    case 2: {
      static constexpr std::string_view names[] = {"id", "name", "args"};
      static constexpr bool req[] = {true, true, true};
      auto f = Fields::of(v, names, req, expectation, "type", offset);
      if (!f) return std::unexpected(f.error());
      MessagePart::ToolCall c;
      TRY_ASSIGN(c.id, text(f->at(0), "id"));
      TRY_ASSIGN(c.name, text(f->at(1), "name"));
      c.args = *f->at(2);
      return MessagePart(std::move(c));
    }
    case 3: {
      static constexpr std::string_view names[] = {"id", "ok", "content"};
      static constexpr bool req[] = {true, true, true};
      auto f = Fields::of(v, names, req, expectation, "type", offset);
      if (!f) return std::unexpected(f.error());
      MessagePart::ToolResult r;
      TRY_ASSIGN(r.id, text(f->at(0), "id"));
      if (!f->at(1)->is_boolean()) return std::unexpected(invalid_type(*f->at(1), "a boolean", "ok"));
      r.ok = f->at(1)->get<bool>();
      r.content = *f->at(2);
      return MessagePart(std::move(r));
    }
    // Index 4, the image, is the only other value the tag lookup passes in.
    default: {
      static constexpr std::string_view names[] = {"path", "sha256", "data"};
      static constexpr bool req[] = {true, false, false};
      auto f = Fields::of(v, names, req, expectation, "type", offset);
      if (!f) return std::unexpected(f.error());
      MessagePart::Image img;
      TRY_ASSIGN(img.path, text(f->at(0), "path"));
      // sha256 and data are optional, and an explicit null is treated the same as an absent field.
      if (const json* sha = f->at(1); sha && !sha->is_null()) TRY_ASSIGN(img.sha256, text(sha, "sha256"));
      if (const json* data = f->at(2); data && !data->is_null()) TRY_ASSIGN(img.data, image_data_from_json(*data));
      return MessagePart(std::move(img));
    }
  }
}

}  // namespace

json to_json(const ImageData& image) { return json{{"media_type", image.media_type}, {"base64", image.base64}}; }

json to_json(const ToolSpec& spec) {
  return json{{"name", spec.name}, {"description", spec.description}, {"input_schema", spec.input_schema}};
}

json to_json(const MessagePart& part) {
  return std::visit(
      [](const auto& k) -> json {
        using K = std::decay_t<decltype(k)>;
        // Each kind writes its tag under "type" plus its own fields, using the names part_fields
        // reads back.
        if constexpr (std::is_same_v<K, MessagePart::Text>) return json{{"type", "text"}, {"text", k.text}};
        else if constexpr (std::is_same_v<K, MessagePart::Reasoning>) return json{{"type", "reasoning"}, {"payload", k.payload}};
        else if constexpr (std::is_same_v<K, MessagePart::ToolCall>)
          return json{{"type", "tool_call"}, {"id", k.id}, {"name", k.name}, {"args", k.args}};
        else if constexpr (std::is_same_v<K, MessagePart::ToolResult>)
          return json{{"type", "tool_result"}, {"id", k.id}, {"ok", k.ok}, {"content", k.content}};
        else {
          // Empty optional image fields are left out rather than written as null; the decoder
          // accepts either form.
          json o{{"type", "image"}, {"path", k.path}};
          if (k.sha256) o["sha256"] = *k.sha256;
          if (k.data) o["data"] = to_json(*k.data);
          return o;
        }
      },
      part.kind);
}

json to_json(const Message& message) {
  json parts = json::array();
  for (const auto& p : message.parts) parts.push_back(to_json(p));
  return json{{"role", message.role}, {"parts", std::move(parts)}};
}

json to_json(const ModelRequest& request) {
  json messages = json::array();
  for (const auto& m : request.messages) messages.push_back(to_json(m));
  json tools = json::array();
  for (const auto& t : request.tools) tools.push_back(to_json(t));
  return json{{"system", request.system},
              {"messages", std::move(messages)},
              {"tools", std::move(tools)},
              {"max_output_tokens", request.max_output_tokens}};
}

std::expected<ImageData, DecodeError> image_data_from_json(const json& v) {
  static constexpr std::string_view names[] = {"media_type", "base64"};
  static constexpr bool req[] = {true, true};
  auto f = Fields::of(v, names, req, "struct ImageData");
  if (!f) return std::unexpected(f.error());
  ImageData d;
  TRY_ASSIGN(d.media_type, text(f->at(0), "media_type"));
  TRY_ASSIGN(d.base64, text(f->at(1), "base64"));
  return d;
}

std::expected<ToolSpec, DecodeError> tool_spec_from_json(const json& v) {
  static constexpr std::string_view names[] = {"name", "description", "input_schema"};
  static constexpr bool req[] = {true, true, true};
  auto f = Fields::of(v, names, req, "struct ToolSpec");
  if (!f) return std::unexpected(f.error());
  ToolSpec s;
  TRY_ASSIGN(s.name, text(f->at(0), "name"));
  TRY_ASSIGN(s.description, text(f->at(1), "description"));
  s.input_schema = *f->at(2);
  return s;
}

// The tag comes from "type" in an object or from the first element of an array. In the array case,
// offset 1 makes Fields read from the second element on, so ["text","hi"] decodes to a Text part
// holding "hi".
std::expected<MessagePart, DecodeError> message_part_from_json(const json& v) {
  const json* tag = nullptr;
  std::size_t offset = 0;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return std::unexpected(err("missing_member", "missing field `type`", "type"));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(err("invalid_length", "invalid length 0, expected the part's tag", "type"));
    tag = &v[0];
    offset = 1;
  } else {
    return std::unexpected(invalid_type(v, "enum MessagePart"));
  }
  // A non-string tag fails before any name comparison.
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier", "type"));
  const std::string& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kPartTags.size(); ++i)
    if (kPartTags[i] == name) return part_fields(i, v, offset);
  return std::unexpected(err("invalid_value",
                             "unknown variant `" + name + "`, expected one of `text`, `reasoning`, `tool_call`, `tool_result`, `image`",
                             "type"));
}

std::expected<Message, DecodeError> message_from_json(const json& v) {
  static constexpr std::string_view names[] = {"role", "parts"};
  static constexpr bool req[] = {true, true};
  auto f = Fields::of(v, names, req, "struct Message");
  if (!f) return std::unexpected(f.error());
  Message m;
  TRY_ASSIGN(m.role, text(f->at(0), "role"));
  TRY_ASSIGN(m.parts, list<MessagePart>(f->at(1), "parts", message_part_from_json));
  return m;
}

std::expected<ModelRequest, DecodeError> model_request_from_json(const json& v) {
  static constexpr std::string_view names[] = {"system", "messages", "tools", "max_output_tokens"};
  static constexpr bool req[] = {true, true, true, true};
  auto f = Fields::of(v, names, req, "struct ModelRequest");
  if (!f) return std::unexpected(f.error());
  ModelRequest r;
  TRY_ASSIGN(r.system, text(f->at(0), "system"));
  TRY_ASSIGN(r.messages, list<Message>(f->at(1), "messages", message_from_json));
  TRY_ASSIGN(r.tools, list<ToolSpec>(f->at(2), "tools", tool_spec_from_json));
  const json* limit = f->at(3);
  // nlohmann stores parsed non-negative integers as unsigned and negative ones as signed, so only
  // an unsigned value up to 4294967295 is accepted.
  if (limit->is_number_unsigned() && limit->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    r.max_output_tokens = static_cast<std::uint32_t>(limit->get<std::uint64_t>());
  } else if (limit->is_number_integer() && !limit->is_number_float()) {
    return std::unexpected(err("invalid_value", "field `max_output_tokens`: invalid value: " + type_of(*limit) + ", expected u32",
                               "max_output_tokens"));
  } else {
    return std::unexpected(invalid_type(*limit, "u32", "max_output_tokens"));
  }
  return r;
}

#undef TRY_ASSIGN

// The fixed part is built as one string and written in a single call. The schema then streams
// through write_json_value, and the closing brace follows. Keys always appear as name,
// description, input_schema.
void write_tool_spec(ByteSink& sink, const ToolSpec& spec) {
  std::string head = "{\"name\":";
  append_json_string(head, spec.name);
  head += ",\"description\":";
  append_json_string(head, spec.description);
  head += ",\"input_schema\":";
  sink.write(head);
  write_json_value(sink, spec.input_schema);
  sink.write("}");
}

void write_tool_specs(ByteSink& sink, std::span<const ToolSpec> specs) {
  sink.write("[");
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i) sink.write(",");
    write_tool_spec(sink, specs[i]);
  }
  sink.write("]");
}

// Uses the same sink path as write_tool_spec, so the string form and the streamed form come out
// identical.
std::string tool_spec_json(const ToolSpec& spec) {
  std::string out;
  StringSink sink(out);
  write_tool_spec(sink, spec);
  return out;
}

std::string tool_specs_json(std::span<const ToolSpec> specs) {
  std::string out;
  StringSink sink(out);
  write_tool_specs(sink, specs);
  return out;
}

// Each conversion hands the value itself to Failure::of, together with a code and its text;
// provider_failure looks these values up with find.
Failure ModelFailure::to_failure() const { return Failure::of("model_failure", detail, *this); }
Failure AccountBlocked::to_failure() const { return Failure::of("account_blocked", message, *this); }
Failure ContextOverflow::to_failure() const { return Failure::of("context_overflow", detail, *this); }

// Keys are written in a fixed order. Ids go through to_string, and last_seq is written as a bare
// number.
void append_session_meta(std::string& out, const SessionMeta& meta) {
  out += "{\"id\":";
  append_json_string(out, meta.id.to_string());
  out += ",\"project_id\":";
  append_json_string(out, meta.project_id.to_string());
  out += ",\"title\":";
  append_json_string(out, meta.title);
  out += ",\"started_at\":";
  append_json_string(out, meta.started_at);
  out += ",\"last_seq\":";
  out += std::to_string(meta.last_seq);
  out += ",\"last_active\":";
  append_json_string(out, meta.last_active);
  out.push_back('}');
}

std::string write_session_meta(const SessionMeta& meta) {
  std::string out;
  append_session_meta(out, meta);
  return out;
}

std::string write_session_metas(std::span<const SessionMeta> metas) {
  std::string out = "[";
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (i) out.push_back(',');
    append_session_meta(out, metas[i]);
  }
  out.push_back(']');
  return out;
}

// Each capability becomes a JSON boolean literal, and detail is escaped as a string.
std::string write_sandbox_caps(const SandboxCaps& caps) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"filesystem_read\":";
  out += flag(caps.filesystem_read);
  out += ",\"filesystem_write\":";
  out += flag(caps.filesystem_write);
  out += ",\"network_allowlist\":";
  out += flag(caps.network_allowlist);
  out += ",\"subprocess_isolation\":";
  out += flag(caps.subprocess_isolation);
  out += ",\"detail\":";
  append_json_string(out, caps.detail);
  out.push_back('}');
  return out;
}

}  // namespace bramble::core
