// The event reader: object and array forms, member classes, repeated and missing members.
#include "bramble/core/event.hpp"
#include "json_node.hpp"

#include <limits>
#include <utility>

namespace bramble::core {
namespace {

using detail::Node;
using detail::NodeMember;

// Builds a DecodeError; tag and member are often left empty here and filled in later by in_member
// or by KindReader's fail and decorate as the error travels outward.
DecodeError error(std::string code, std::string message, std::optional<EventTag> tag = {}, std::string member = {}) {
  return DecodeError{std::move(code), std::move(message), tag, std::move(member)};
}

// Wraps each name in backquotes and joins them with ", ", except that exactly two names are joined
// with " or ": {a, b} gives "`a` or `b`", while three give "`a`, `b`, `c`" with no "or".
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() && names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// The found side of the message comes from detail::describe, so it reports the node's actual kind
// and value as the parser saw it.
DecodeError invalid_type(const Node& found, std::string_view expected) {
  return error("invalid_type", "invalid type: " + detail::describe(found) + ", expected " + std::string(expected));
}

DecodeError invalid_length(std::size_t count, std::string_view expected) {
  return error("invalid_length", "invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

DecodeError too_many_elements(std::size_t count) { return invalid_length(count, "fewer elements in array"); }

DecodeError missing_field(std::string_view name) {
  return error("missing_member", "missing field `" + std::string(name) + "`", {}, std::string(name));
}

DecodeError duplicate_field(std::string_view name) {
  return error("duplicate_member", "duplicate field `" + std::string(name) + "`", {}, std::string(name));
}

// ----- Scalar readers ------------------------------------------------------------------------

std::expected<std::string, DecodeError> as_string(const Node& n) {
  if (!n.is_string()) return std::unexpected(invalid_type(n, "a string"));
  return n.string;
}

// Null becomes an empty optional and a string becomes a value; anything else is refused with a
// message naming both accepted forms.
std::expected<std::optional<std::string>, DecodeError> as_opt_string(const Node& n) {
  if (n.is_null()) return std::optional<std::string>{};
  if (!n.is_string()) return std::unexpected(invalid_type(n, "a string or null"));
  return std::optional<std::string>(n.string);
}

std::expected<bool, DecodeError> as_bool(const Node& n) {
  if (n.type != Node::Type::boolean) return std::unexpected(invalid_type(n, "a boolean"));
  return n.boolean;
}

// Unsigned values above max, and any node of signed integer type, are refused as invalid_value;
// other node types are invalid_type. The expected text names the target, so as_provenance passes
// "u32" and 4294967296 is refused as "expected u32".
std::expected<std::uint64_t, DecodeError> as_u64(const Node& n, std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                                 std::string_view expected = "u64") {
  if (n.type == Node::Type::unsigned_integer) {
    if (n.unsigned_integer > max)
      return std::unexpected(error("invalid_value", "invalid value: " + detail::describe(n) + ", expected " + std::string(expected)));
    return n.unsigned_integer;
  }
  if (n.type == Node::Type::integer)
    return std::unexpected(error("invalid_value", "invalid value: " + detail::describe(n) + ", expected " + std::string(expected)));
  return std::unexpected(invalid_type(n, expected));
}

// Signed integers pass as they are; unsigned ones are narrowed only up to INT64_MAX, so
// 9223372036854775808 is refused as invalid_value.
std::expected<std::int64_t, DecodeError> as_i64(const Node& n) {
  if (n.type == Node::Type::integer) return n.integer;
  if (n.type == Node::Type::unsigned_integer) {
    if (n.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(error("invalid_value", "invalid value: " + detail::describe(n) + ", expected i64"));
    return static_cast<std::int64_t>(n.unsigned_integer);
  }
  return std::unexpected(invalid_type(n, "i64"));
}

std::expected<Uuid, DecodeError> as_uuid(const Node& n) {
  if (!n.is_string()) return std::unexpected(invalid_type(n, "a UUID string"));
  auto id = Uuid::parse(n.string);
  if (!id) return std::unexpected(error("invalid_value", "invalid UUID \"" + n.string + "\""));
  return *id;
}

std::expected<UtcTime, DecodeError> as_time(const Node& n) {
  if (!n.is_string()) return std::unexpected(invalid_type(n, "an RFC 3339 date-time string"));
  auto t = parse_rfc3339(n.string);
  if (!t) return std::unexpected(error("invalid_value", "invalid RFC 3339 date-time \"" + n.string + "\""));
  return *t;
}

// A unit variant written as a bare string, or as a one-member object whose value is null (or,
// where allowed, an empty object).
const std::string* unit_variant_name(const Node& n, bool empty_object_too) {
  if (n.is_string()) return &n.string;
  if (n.is_object() && n.members.size() == 1) {
    const Node& v = n.members[0].value;
    if (v.is_null() || (empty_object_too && v.is_object() && v.members.empty())) return &n.members[0].key;
  }
  return nullptr;
}

// Only the shape can fail here: any accepted name yields some ErrorKind, because unfamiliar names
// map to unknown.
std::expected<ErrorKind, DecodeError> as_error_kind(const Node& n) {
  const std::string* name = unit_variant_name(n, true);
  if (!name) return std::unexpected(invalid_type(n, "enum ErrorKind"));
  return error_kind_from_name(*name);
}

std::expected<TurnEndReason, DecodeError> as_turn_end_reason(const Node& n) {
  // This list only words the error message; acceptance itself is decided by
  // turn_end_reason_from_name, which also has no capitalised account_blocked.
  static constexpr std::string_view kAccepted[] = {
      "Complete", "complete", "AwaitingApproval", "awaiting_approval", "AwaitingUser", "awaiting_user", "Limit",
      "limit",    "Cancelled", "cancelled",       "Error",            "error",         "account_blocked"};
  const std::string* name = unit_variant_name(n, true);
  if (!name) return std::unexpected(invalid_type(n, "enum TurnEndReason"));
  auto reason = turn_end_reason_from_name(*name);
  if (!reason)
    return std::unexpected(error("invalid_value", "unknown variant `" + *name + "`, expected one of " + quoted_list(kAccepted)));
  return *reason;
}

std::expected<HookPoint, DecodeError> as_hook_point(const Node& n) {
  static constexpr std::string_view kAccepted[] = {"session_turn_start", "pre_model_call", "pre_tool_call"};
  // Unlike the other two enum readers, an object form with an empty-object value is not accepted
  // for hook points.
  const std::string* name = unit_variant_name(n, false);
  if (!name) return std::unexpected(invalid_type(n, "enum HookPoint"));
  auto point = hook_point_from_name(*name);
  if (!point)
    return std::unexpected(error("invalid_value", "unknown variant `" + *name + "`, expected one of " + quoted_list(kAccepted)));
  return *point;
}

// ----- Records with their own readers --------------------------------------------------------

// Collects the members of a small record by name (object) or position (array); other members
// are skipped, repeated ones refused.
struct RecordSlots {
  // One slot per expected name, in the order of names; nullptr marks an absent member or an array
  // position past the end.
  std::vector<const Node*> slots;
  bool array = false;
  // Number of array items; stays zero for the object form, where callers ignore it.
  std::size_t count = 0;
};

// Object form: keys not in names are skipped and a name seen twice is a duplicate_field error.
// Array form: items fill slots by position, more items than names is refused, and fewer leave
// trailing slots null for the caller to judge through count. Any other node is invalid_type with
// the given expectation.
std::expected<RecordSlots, DecodeError> record_slots(const Node& n, std::span<const std::string_view> names,
                                                     std::string_view expectation) {
  RecordSlots r;
  r.slots.assign(names.size(), nullptr);
  if (n.is_object()) {
    for (const auto& m : n.members) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != m.key) continue;
        if (r.slots[i]) return std::unexpected(duplicate_field(m.key));
        r.slots[i] = &m.value;
      }
    }
    return r;
  }
  if (n.is_array()) {
    r.array = true;
    r.count = n.items.size();
    if (n.items.size() > names.size()) return std::unexpected(too_many_elements(n.items.size()));
    for (std::size_t i = 0; i < n.items.size(); ++i) r.slots[i] = &n.items[i];
    return r;
  }
  return std::unexpected(invalid_type(n, expectation));
}

// Prefixes the member name to the message but keeps the innermost member name; a bad path inside
// an attachment reads "user_message: field `attachments`: field `path`: ..." with member "path".
DecodeError in_member(DecodeError e, std::string_view member) {
  if (e.member.empty()) e.member = std::string(member);
  e.message = "field `" + std::string(member) + "`: " + e.message;
  return e;
}

// In the object form path is required and sha256 may be absent or null; the array form must have
// exactly two elements.
std::expected<FileRef, DecodeError> as_file_ref(const Node& n) {
  static constexpr std::string_view kNames[] = {"path", "sha256"};
  auto slots = record_slots(n, kNames, "struct FileRef");
  if (!slots) return std::unexpected(slots.error());
  // So ["a.txt"] is refused even though the object {"path": "a.txt"} is accepted.
  if (slots->array && slots->count != 2) return std::unexpected(invalid_length(slots->count, "struct FileRef with 2 elements"));
  FileRef ref;
  if (!slots->slots[0]) return std::unexpected(missing_field("path"));
  auto path = as_string(*slots->slots[0]);
  if (!path) return std::unexpected(in_member(path.error(), "path"));
  ref.path = std::move(*path);
  if (slots->slots[1]) {
    auto sha = as_opt_string(*slots->slots[1]);
    if (!sha) return std::unexpected(in_member(sha.error(), "sha256"));
    ref.sha256 = std::move(*sha);
  }
  return ref;
}

// The array form takes one to three elements: zero is refused here and more than three by
// record_slots. Absent or null pages leave the default value in place.
std::expected<Provenance, DecodeError> as_provenance(const Node& n) {
  static constexpr std::string_view kNames[] = {"path", "sha256", "pages"};
  auto slots = record_slots(n, kNames, "struct Provenance");
  if (!slots) return std::unexpected(slots.error());
  if (slots->array && slots->count == 0) return std::unexpected(invalid_length(0, "struct Provenance"));
  Provenance p;
  if (!slots->slots[0]) return std::unexpected(missing_field("path"));
  auto path = as_string(*slots->slots[0]);
  if (!path) return std::unexpected(in_member(path.error(), "path"));
  p.path = std::move(*path);
  if (slots->slots[1]) {
    auto sha = as_opt_string(*slots->slots[1]);
    if (!sha) return std::unexpected(in_member(sha.error(), "sha256"));
    p.sha256 = std::move(*sha);
  }
  if (const Node* pages = slots->slots[2]; pages && !pages->is_null()) {
    if (!pages->is_array()) return std::unexpected(in_member(invalid_type(*pages, "a sequence of page numbers"), "pages"));
    std::vector<std::uint32_t> numbers;
    for (const Node& page : pages->items) {
      // Each page must fit in 32 bits; a page of 4294967296 is refused with "expected u32".
      auto number = as_u64(page, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!number) return std::unexpected(in_member(number.error(), "pages"));
      numbers.push_back(static_cast<std::uint32_t>(*number));
    }
    p.pages = std::move(numbers);
  }
  return p;
}

// Reads an adjacently tagged decision, either {"type": ..., "value": ...} with other keys ignored,
// or a two-element array [type, value]. allow takes no value or null, deny and require_approval
// need a string, and rewrite takes any JSON value, null included.
std::expected<HookDecision, DecodeError> as_hook_decision(const Node& n) {
  static constexpr std::string_view kTypes[] = {"allow", "deny", "require_approval", "rewrite"};
  const Node* type = nullptr;
  const Node* value = nullptr;
  if (n.is_object()) {
    for (const auto& m : n.members) {
      if (m.key == "type") {
        if (type) return std::unexpected(duplicate_field("type"));
        type = &m.value;
      } else if (m.key == "value") {
        if (value) return std::unexpected(duplicate_field("value"));
        value = &m.value;
      }
    }
    // Only type is checked here, because whether value is needed depends on the variant named by
    // type.
    if (!type) return std::unexpected(missing_field("type"));
  } else if (n.is_array()) {
    if (n.items.size() != 2) return std::unexpected(invalid_length(n.items.size(), "adjacently tagged enum HookDecision with 2 elements"));
    type = &n.items[0];
    value = &n.items[1];
  } else {
    return std::unexpected(invalid_type(n, "adjacently tagged enum HookDecision"));
  }
  if (!type->is_string()) return std::unexpected(in_member(invalid_type(*type, "variant identifier"), "type"));
  HookDecision d;
  const std::string& name = type->string;
  if (name == "allow") {
    // In the array form value always points at the second element, so ["allow", null] passes while
    // ["allow", 1] is refused.
    if (value && !value->is_null()) return std::unexpected(in_member(invalid_type(*value, "unit variant HookDecision::allow"), "value"));
    return HookDecision::allow();
  }
  if (name == "deny" || name == "require_approval") {
    if (!value) return std::unexpected(missing_field("value"));
    auto reason = as_string(*value);
    if (!reason) return std::unexpected(in_member(reason.error(), "value"));
    return name == "deny" ? HookDecision::deny(std::move(*reason)) : HookDecision::require_approval(std::move(*reason));
  }
  if (name == "rewrite") {
    if (!value) return std::unexpected(missing_field("value"));
    // A present null counts as a value here and becomes a JSON null rewrite; only an absent value
    // member is refused.
    return HookDecision::rewrite(detail::to_json(*value));
  }
  return std::unexpected(in_member(error("invalid_value", "unknown variant `" + name + "`, expected one of " + quoted_list(kTypes)), "type"));
}

// ----- Kinds ---------------------------------------------------------------------------------

// How an absent member reads.
enum class Rule : std::uint8_t {
  required,  // absent: missing field (object) or invalid length (array)
  // For example {"type": "assistant_thinking", "redacted": true} leaves text empty, while
  // ["assistant_thinking", true] fails with an invalid length of 1.
  optional,  // class B: absent reads as none in an object; its element is still needed in an array
  omitted,   // class C, defaulting members, and "since": absent reads as none/default in both forms
};

// The members of one event after the tag has been taken out: either the object's remaining members
// in their order, or the array elements after the tag.
struct Source {
  bool array = false;
  // Points at a vector owned by decode_node; it is read only in the KindReader constructor, which
  // runs while that vector is still in scope.
  const std::vector<const NodeMember*>* members = nullptr;
  std::span<const Node> elements;
};

class KindReader {
 public:
  // Binds each name to its node once, up front. Too many array elements or a repeated key is
  // recorded as a failure, after which every member call returns without reading. Keys matching no
  // name are ignored.
  KindReader(EventTag tag, std::span<const std::string_view> names, const Source& source) : tag_(tag), names_(names) {
    slots_.assign(names.size(), nullptr);
    if (source.array) {
      array_ = true;
      count_ = source.elements.size();
      if (count_ > names.size()) {
        fail(too_many_elements(count_), {});
        return;
      }
      for (std::size_t i = 0; i < count_; ++i) slots_[i] = &source.elements[i];
      return;
    }
    for (const NodeMember* m : *source.members) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != m->key) continue;
        if (slots_[i]) {
          fail(duplicate_field(m->key), m->key);
          return;
        }
        slots_[i] = &m->value;
      }
    }
  }

  // Builds the array-form length message, e.g. "struct variant Event::FileRenamed with 2
  // elements"; for ModelRequestPrepared the element count is left out.
  std::string expectation() const {
    std::string text = "struct variant Event::" + std::string(kind_name(tag_));
    if (tag_ == EventTag::model_request_prepared) return text;
    text += " with " + std::to_string(names_.size()) + (names_.size() == 1 ? " element" : " elements");
    return text;
  }

  // Reads member i with `read` when present; otherwise applies `rule`. Returns whether the
  // member was present.
  template <class Read>
  bool member(std::size_t i, Rule rule, Read&& read) {
    if (failed()) return false;
    const Node* n = slots_[i];
    if (!n) {
      // Required members are always needed; optional ones only in the array form, where a later
      // position cannot be reached without this one.
      if (rule == Rule::required || (rule == Rule::optional && array_)) {
        if (!missing_) {
          missing_ = array_ ? invalid_length(count_, expectation()) : missing_field(names_[i]);
          // The member name is set even for the array-form message, which otherwise names only the
          // length.
          missing_->member = std::string(names_[i]);
        }
      }
      return false;
    }
    auto result = read(*n);
    // Read errors are wrapped with this member's name before fail adds the event tag.
    if (!result) fail(in_member(result.error(), names_[i]), names_[i]);
    return true;
  }

  void str(std::size_t i, std::string& out) {
    // A null is refused here, since as_string accepts only strings.
    member(i, Rule::required, [&](const Node& n) { return assign(as_string(n), out); });
  }
  void opt_str(std::size_t i, std::optional<std::string>& out, Rule rule) {
    // An explicit null and, depending on rule, an absent member both leave out as an empty
    // optional.
    member(i, rule, [&](const Node& n) { return assign(as_opt_string(n), out); });
  }
  void flag(std::size_t i, bool& out, Rule rule = Rule::required) {
    member(i, rule, [&](const Node& n) { return assign(as_bool(n), out); });
  }
  void u64(std::size_t i, std::uint64_t& out, Rule rule = Rule::required) {
    member(i, rule, [&](const Node& n) { return assign(as_u64(n), out); });
  }
  void i64(std::size_t i, std::int64_t& out) {
    member(i, Rule::required, [&](const Node& n) { return assign(as_i64(n), out); });
  }
  void opt_i64(std::size_t i, std::optional<std::int64_t>& out) {
    // The rule is fixed at optional, so an absent mtime is fine in an object but not in an array;
    // a null leaves out untouched.
    member(i, Rule::optional, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (n.is_null()) return {};
      auto v = as_i64(n);
      if (!v) return std::unexpected(v.error());
      out = *v;
      return {};
    });
  }
  void uuid(std::size_t i, Uuid& out) {
    member(i, Rule::required, [&](const Node& n) { return assign(as_uuid(n), out); });
  }
  void time(std::size_t i, UtcTime& out) {
    member(i, Rule::required, [&](const Node& n) { return assign(as_time(n), out); });
  }
  void opt_time(std::size_t i, std::optional<UtcTime>& out, Rule rule) {
    member(i, rule, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (n.is_null()) return {};
      auto t = as_time(n);
      if (!t) return std::unexpected(t.error());
      out = *t;
      return {};
    });
  }
  // A free JSON value; null is a value.
  void value(std::size_t i, nlohmann::json& out) {
    member(i, Rule::required, [&](const Node& n) -> std::expected<void, DecodeError> {
      out = detail::to_json(n);
      return {};
    });
  }
  // A class C free JSON value; null reads as none.
  void opt_value(std::size_t i, std::optional<nlohmann::json>& out) {
    member(i, Rule::omitted, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (!n.is_null()) out = detail::to_json(n);
      return {};
    });
  }
  // Items are appended in order; a failing item stops the read, and its error keeps the inner
  // member name, such as path.
  void file_refs(std::size_t i, std::vector<FileRef>& out) {
    member(i, Rule::required, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (!n.is_array()) return std::unexpected(invalid_type(n, "a sequence"));
      for (const Node& item : n.items) {
        auto ref = as_file_ref(item);
        if (!ref) return std::unexpected(ref.error());
        out.push_back(std::move(*ref));
      }
      return {};
    });
  }
  void opt_file_ref(std::size_t i, std::optional<FileRef>& out) {
    // Null and an absent member in the object form both leave out empty; a present value must be a
    // full FileRef.
    member(i, Rule::optional, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (n.is_null()) return {};
      auto ref = as_file_ref(n);
      if (!ref) return std::unexpected(ref.error());
      out = std::move(*ref);
      return {};
    });
  }
  void provenances(std::size_t i, std::vector<Provenance>& out) {
    member(i, Rule::required, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (!n.is_array()) return std::unexpected(invalid_type(n, "a sequence"));
      for (const Node& item : n.items) {
        auto p = as_provenance(item);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
      }
      return {};
    });
  }
  void strings(std::size_t i, std::vector<std::string>& out) {
    // Absent leaves the vector empty, but a present null is refused, because only arrays are
    // accepted.
    member(i, Rule::omitted, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (!n.is_array()) return std::unexpected(invalid_type(n, "a sequence"));
      for (const Node& item : n.items) {
        auto s = as_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
      }
      return {};
    });
  }
  // Runs a free-standing node reader, such as as_hook_point, on a required member and moves its
  // result into out.
  template <class T, class Read>
  void with(std::size_t i, T& out, Read&& read) {
    member(i, Rule::required, [&](const Node& n) { return assign(read(n), out); });
  }
  template <class Payload>
  void payload(std::size_t i, std::optional<Payload>& out) {
    // An absent or null payload stays empty; anything other than an object is refused, and the
    // ordered conversion may also fail, with its error passed through unchanged.
    member(i, Rule::omitted, [&](const Node& n) -> std::expected<void, DecodeError> {
      if (n.is_null()) return {};
      if (!n.is_object()) return std::unexpected(invalid_type(n, "a map"));
      auto value = detail::to_ordered_json(n);
      if (!value) return std::unexpected(value.error());
      out = Payload{std::move(*value)};
      return {};
    });
  }

  // A hard error always beats a missing member. error_ is decorated when it is stored, and
  // missing_ is decorated here, so the tag prefix is added exactly once.
  std::optional<DecodeError> finish() {
    if (error_) return error_;
    if (missing_) return decorate(std::move(*missing_));
    return std::nullopt;
  }

 private:
  template <class T, class U>
  static std::expected<void, DecodeError> assign(std::expected<T, DecodeError> result, U& out) {
    if (!result) return std::unexpected(result.error());
    out = std::move(*result);
    return {};
  }

  bool failed() const { return error_.has_value(); }
  // Keeps only the first failure; the member name is filled in only when the error does not
  // already carry an inner one.
  void fail(DecodeError e, std::string_view member) {
    if (error_) return;
    if (e.member.empty()) e.member = std::string(member);
    error_ = decorate(std::move(e));
  }
  // Stamps the event tag and prefixes its snake_case name, e.g. "file_written: field `bytes`:
  // invalid value: ..., expected u64".
  DecodeError decorate(DecodeError e) const {
    e.tag = tag_;
    e.message = std::string(tag_name(tag_)) + ": " + e.message;
    return e;
  }

  EventTag tag_;
  std::span<const std::string_view> names_;
  std::vector<const Node*> slots_;
  bool array_ = false;
  std::size_t count_ = 0;
  // First hard failure, already decorated; once set, member stops reading.
  std::optional<DecodeError> error_;
  // First absent member whose rule demands it; stored without the tag prefix until finish.
  std::optional<DecodeError> missing_;
};

// Each specialization lists its member names in wire order, which is also the array-form position,
// and reads them in that order into the kind.
template <class K>
struct Spec;

#define BRAMBLE_NAMES(...) static constexpr std::string_view names[] = {__VA_ARGS__}

template <>
struct Spec<Event::SessionStarted> {
  BRAMBLE_NAMES("project", "user", "app_version", "model", "region");
  static void read(KindReader& r, Event::SessionStarted& k) {
    r.uuid(0, k.project);
    r.str(1, k.user);
    r.str(2, k.app_version);
    r.str(3, k.model);
    // region is optional rather than omitted, so the array form still needs all five elements.
    r.opt_str(4, k.region, Rule::optional);
  }
};
template <>
struct Spec<Event::UserMessage> {
  BRAMBLE_NAMES("text", "attachments");
  static void read(KindReader& r, Event::UserMessage& k) {
    r.str(0, k.text);
    r.file_refs(1, k.attachments);
  }
};
template <>
struct Spec<Event::SessionRenamed> {
  BRAMBLE_NAMES("title");
  static void read(KindReader& r, Event::SessionRenamed& k) { r.str(0, k.title); }
};
template <>
struct Spec<Event::ScheduledRunStarted> {
  BRAMBLE_NAMES("task_id", "run_id", "task_name", "scheduled_for", "since");
  static void read(KindReader& r, Event::ScheduledRunStarted& k) {
    r.str(0, k.task_id);
    r.str(1, k.run_id);
    r.str(2, k.task_name);
    r.time(3, k.scheduled_for);
    // "since" may also be left off the end of the array form.
    r.opt_time(4, k.since, Rule::omitted);
  }
};
template <>
struct Spec<Event::TaskRunStarted> {
  BRAMBLE_NAMES("task_id", "run_id", "task_name");
  static void read(KindReader& r, Event::TaskRunStarted& k) {
    r.str(0, k.task_id);
    r.str(1, k.run_id);
    r.str(2, k.task_name);
  }
};
template <>
struct Spec<Event::SkillInvoked> {
  BRAMBLE_NAMES("name", "args", "body", "trusted", "found");
  static void read(KindReader& r, Event::SkillInvoked& k) {
    r.str(0, k.name);
    r.str(1, k.args);
    r.str(2, k.body);
    r.flag(3, k.trusted);
    r.flag(4, k.found);
  }
};
template <>
struct Spec<Event::AssistantText> {
  BRAMBLE_NAMES("text");
  static void read(KindReader& r, Event::AssistantText& k) { r.str(0, k.text); }
};
template <>
struct Spec<Event::AssistantThinking> {
  BRAMBLE_NAMES("redacted", "text");
  static void read(KindReader& r, Event::AssistantThinking& k) {
    r.flag(0, k.redacted);
    r.opt_str(1, k.text, Rule::optional);
  }
};
template <>
struct Spec<Event::AssistantReasoning> {
  BRAMBLE_NAMES("payload");
  static void read(KindReader& r, Event::AssistantReasoning& k) { r.value(0, k.payload); }
};
template <>
struct Spec<Event::ModelRequestPrepared> {
  BRAMBLE_NAMES("system_sha256", "tools_sha256");
  static void read(KindReader& r, Event::ModelRequestPrepared& k) {
    // Both members are omitted, so a bare ["model_request_prepared"] decodes, but a present null
    // is refused by as_string.
    r.member(0, Rule::omitted, [&](const Node& n) { return take(as_string(n), k.system_sha256); });
    r.member(1, Rule::omitted, [&](const Node& n) { return take(as_string(n), k.tools_sha256); });
  }
  // KindReader::assign is private, so this helper repeats the same unwrapping for the custom
  // member calls above.
  static std::expected<void, DecodeError> take(std::expected<std::string, DecodeError> s, std::string& out) {
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  }
};
template <>
struct Spec<Event::ToolCall> {
  BRAMBLE_NAMES("id", "name", "args");
  static void read(KindReader& r, Event::ToolCall& k) {
    r.str(0, k.id);
    r.str(1, k.name);
    r.value(2, k.args);
  }
};
template <>
struct Spec<Event::ToolResult> {
  BRAMBLE_NAMES("id", "ok", "content", "provenance");
  static void read(KindReader& r, Event::ToolResult& k) {
    r.str(0, k.id);
    r.flag(1, k.ok);
    r.value(2, k.content);
    // provenance is required; an absent member or a null is refused, and an empty array gives an
    // empty list.
    r.provenances(3, k.provenance);
  }
};
template <>
struct Spec<Event::HookDecision> {
  BRAMBLE_NAMES("point", "tool_id", "decision", "reason");
  static void read(KindReader& r, Event::HookDecision& k) {
    r.with(0, k.point, as_hook_point);
    r.opt_str(1, k.tool_id, Rule::optional);
    r.with(2, k.decision, as_hook_decision);
    r.opt_str(3, k.reason, Rule::optional);
  }
};
template <>
struct Spec<Event::ApprovalRequested> {
  BRAMBLE_NAMES("id", "kind", "summary", "preview", "justification", "reasons", "resolved", "args", "tainted");
  // Positions 0 to 4 must all be present in the array form, since preview is optional and
  // justification required, so five elements are the minimum; the last four may be left off.
  static void read(KindReader& r, Event::ApprovalRequested& k) {
    r.str(0, k.id);
    r.str(1, k.kind);
    r.str(2, k.summary);
    r.opt_file_ref(3, k.preview);
    r.str(4, k.justification);
    r.strings(5, k.reasons);
    r.opt_value(6, k.resolved);
    r.opt_value(7, k.args);
    r.flag(8, k.tainted, Rule::omitted);
  }
};
template <>
struct Spec<Event::ApprovalResolved> {
  BRAMBLE_NAMES("id", "approved", "by", "note", "choice");
  static void read(KindReader& r, Event::ApprovalResolved& k) {
    r.str(0, k.id);
    r.flag(1, k.approved);
    r.str(2, k.by);
    r.opt_str(3, k.note, Rule::optional);
    r.opt_value(4, k.choice);
  }
};
template <>
struct Spec<Event::ExecutionStarted> {
  BRAMBLE_NAMES("id");
  static void read(KindReader& r, Event::ExecutionStarted& k) { r.str(0, k.id); }
};
template <>
struct Spec<Event::QuestionAsked> {
  BRAMBLE_NAMES("id", "card", "tainted");
  static void read(KindReader& r, Event::QuestionAsked& k) {
    r.str(0, k.id);
    r.payload(1, k.card);
    // An absent tainted leaves the default-constructed value from decode_kind.
    r.flag(2, k.tainted, Rule::omitted);
  }
};
template <>
struct Spec<Event::QuestionAnswered> {
  BRAMBLE_NAMES("id", "reply");
  static void read(KindReader& r, Event::QuestionAnswered& k) {
    r.str(0, k.id);
    r.payload(1, k.reply);
  }
};
template <>
struct Spec<Event::TaskListUpdated> {
  BRAMBLE_NAMES("tasks");
  static void read(KindReader& r, Event::TaskListUpdated& k) { r.value(0, k.tasks); }
};
template <>
struct Spec<Event::FileStaged> {
  BRAMBLE_NAMES("path", "mtime", "sha256");
  static void read(KindReader& r, Event::FileStaged& k) {
    r.str(0, k.path);
    // A null mtime leaves the field empty.
    r.opt_i64(1, k.mtime);
    r.str(2, k.sha256);
  }
};
template <>
struct Spec<Event::FileWritten> {
  BRAMBLE_NAMES("path", "sha256", "bytes", "replaced");
  static void read(KindReader& r, Event::FileWritten& k) {
    r.str(0, k.path);
    r.str(1, k.sha256);
    r.u64(2, k.bytes);
    r.opt_file_ref(3, k.replaced);
  }
};
template <>
struct Spec<Event::FileRenamed> {
  BRAMBLE_NAMES("from", "to");
  static void read(KindReader& r, Event::FileRenamed& k) {
    r.str(0, k.from);
    r.str(1, k.to);
  }
};
template <>
struct Spec<Event::FileTrashed> {
  BRAMBLE_NAMES("path", "trash_path");
  static void read(KindReader& r, Event::FileTrashed& k) {
    r.str(0, k.path);
    r.str(1, k.trash_path);
  }
};
template <>
struct Spec<Event::MemoryUpdated> {
  BRAMBLE_NAMES("path", "diff", "approved");
  static void read(KindReader& r, Event::MemoryUpdated& k) {
    r.str(0, k.path);
    r.str(1, k.diff);
    r.flag(2, k.approved, Rule::omitted);
  }
};
template <>
struct Spec<Event::OutsideContentLoaded> {
  BRAMBLE_NAMES("source");
  static void read(KindReader& r, Event::OutsideContentLoaded& k) { r.str(0, k.source); }
};
template <>
struct Spec<Event::Usage> {
  BRAMBLE_NAMES("input", "output", "cache_read", "cache_write", "latency_ms", "total_ms");
  // total_ms alone is omitted, so an array of five counters decodes.
  static void read(KindReader& r, Event::Usage& k) {
    r.u64(0, k.input);
    r.u64(1, k.output);
    r.u64(2, k.cache_read);
    r.u64(3, k.cache_write);
    r.u64(4, k.latency_ms);
    r.u64(5, k.total_ms, Rule::omitted);
  }
};
template <>
struct Spec<Event::Compaction> {
  BRAMBLE_NAMES("from", "to", "summary");
  static void read(KindReader& r, Event::Compaction& k) {
    r.i64(0, k.from);
    r.i64(1, k.to);
    r.str(2, k.summary);
  }
};
template <>
struct Spec<Event::Error> {
  BRAMBLE_NAMES("kind", "message", "recoverable", "request_id");
  static void read(KindReader& r, Event::Error& k) {
    // Any kind name is accepted; an unfamiliar one becomes ErrorKind::unknown rather than an
    // error.
    r.with(0, k.kind, as_error_kind);
    r.str(1, k.message);
    r.flag(2, k.recoverable);
    r.opt_str(3, k.request_id, Rule::omitted);
  }
};
template <>
struct Spec<Event::TurnEnded> {
  BRAMBLE_NAMES("reason");
  static void read(KindReader& r, Event::TurnEnded& k) { r.with(0, k.reason, as_turn_end_reason); }
};
template <>
struct Spec<Event::SessionEnded> {
  // With no names, any element after the tag in the array form is too many, while extra object
  // members are ignored.
  static constexpr std::span<const std::string_view> names{};
  static void read(KindReader&, Event::SessionEnded&) {}
};

#undef BRAMBLE_NAMES

// The kind is value-initialized first, so members skipped by their rule or read as null keep those
// defaults; every member is read before finish decides the outcome.
template <class K>
std::expected<Event, DecodeError> decode_kind(EventTag tag, const Source& source) {
  KindReader reader(tag, Spec<K>::names, source);
  K kind{};
  Spec<K>::read(reader, kind);
  if (auto e = reader.finish()) return std::unexpected(std::move(*e));
  return Event(std::move(kind));
}

using Decoder = std::expected<Event, DecodeError> (*)(EventTag, const Source&);

// Builds one decoder per variant alternative, so kDecoders[i] decodes the Event::Kind alternative
// at index i; this relies on that order matching EventTag values.
template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_kind<std::variant_alternative_t<I, Event::Kind>>...};
}
constexpr auto kDecoders = make_decoders(std::make_index_sequence<kEventKindCount>{});

// Errors here always carry member "type"; an unknown tag lists every valid tag name.
std::expected<EventTag, DecodeError> read_tag(const Node& n) {
  if (!n.is_string())
    return std::unexpected(error("invalid_type", "invalid type: " + detail::describe(n) + ", expected the event's tag (a string)", {}, "type"));
  auto tag = tag_from_name(n.string);
  if (!tag)
    return std::unexpected(error("unknown_tag", "unknown variant `" + n.string + "`, expected one of " + quoted_list(all_tag_names()), {}, "type"));
  return *tag;
}

// Object form: type may appear at any position; a second type fails as duplicate_tag carrying the
// first tag, and a bad tag value fails at once. All other members go to the decoder in order.
// Array form: the first element is the tag and the rest are positional.
std::expected<Event, DecodeError> decode_node(const Node& root) {
  if (root.is_object()) {
    std::optional<EventTag> tag;
    bool seen = false;
    std::vector<const NodeMember*> rest;
    rest.reserve(root.members.size());
    for (const auto& m : root.members) {
      if (m.key == "type") {
        if (seen) return std::unexpected(error("duplicate_tag", "duplicate field `type`", tag, "type"));
        seen = true;
        auto t = read_tag(m.value);
        if (!t) return std::unexpected(t.error());
        tag = *t;
      } else {
        rest.push_back(&m);
      }
    }
    if (!tag) return std::unexpected(error("missing_tag", "missing field `type`", {}, "type"));
    Source source;
    source.members = &rest;
    // rest lives in this scope and the decoder runs before it ends, so source.members stays valid
    // during the call.
    return kDecoders[static_cast<std::size_t>(*tag)](*tag, source);
  }
  if (root.is_array()) {
    if (root.items.empty())
      return std::unexpected(error("missing_tag", "invalid length 0, expected the event's tag as the first element", {}, "type"));
    auto tag = read_tag(root.items[0]);
    if (!tag) return std::unexpected(tag.error());
    Source source;
    source.array = true;
    source.elements = std::span<const Node>(root.items).subspan(1);
    return kDecoders[static_cast<std::size_t>(*tag)](*tag, source);
  }
  // Scalars and null at the root end here without a tag, which read_event relies on.
  return std::unexpected(invalid_type(root, "an event object or array") );
}

// Parse errors are returned unchanged, before the record reader is called.
template <class T>
std::expected<T, DecodeError> from_text(std::string_view text, std::expected<T, DecodeError> (*read)(const Node&)) {
  auto node = detail::parse_node(text);
  if (!node) return std::unexpected(node.error());
  return read(*node);
}

}  // namespace

std::expected<Event, DecodeError> read_event(std::string_view text) {
  auto node = detail::parse_node(text);
  if (!node) return std::unexpected(node.error());
  auto event = decode_node(*node);
  // Only a scalar or null root is relabelled, so the text true gives wrong_type, while an object
  // root with a bad tag keeps invalid_type.
  if (!event && event.error().code == "invalid_type" && !event.error().tag && !node->is_object() && !node->is_array())
    event.error().code = "wrong_type";
  return event;
}

std::expected<FileRef, DecodeError> read_file_ref(std::string_view text) { return from_text<FileRef>(text, as_file_ref); }
std::expected<FileRef, DecodeError> file_ref_from_json(const nlohmann::json& value) {
  return as_file_ref(detail::from_json(value));
}
// A JSON null reads as an empty list, not an error; any other non-array is refused.
std::expected<std::vector<FileRef>, DecodeError> file_refs_from_json(const nlohmann::json& value) {
  std::vector<FileRef> refs;
  if (value.is_null()) return refs;
  Node n = detail::from_json(value);
  if (!n.is_array()) return std::unexpected(invalid_type(n, "a sequence of FileRef"));
  for (const Node& item : n.items) {
    auto ref = as_file_ref(item);
    if (!ref) return std::unexpected(ref.error());
    refs.push_back(std::move(*ref));
  }
  return refs;
}
std::expected<Provenance, DecodeError> read_provenance(std::string_view text) {
  return from_text<Provenance>(text, as_provenance);
}
std::expected<HookDecision, DecodeError> read_hook_decision(std::string_view text) {
  return from_text<HookDecision>(text, as_hook_decision);
}
std::expected<HookDecision, DecodeError> hook_decision_from_json(const nlohmann::json& value) {
  return as_hook_decision(detail::from_json(value));
}
// Parses and converts back through the node form, so values are checked by the same parser as
// events.
std::expected<nlohmann::json, DecodeError> read_json_value(std::string_view text) {
  auto node = detail::parse_node(text);
  if (!node) return std::unexpected(node.error());
  return detail::to_json(*node);
}

}  // namespace bramble::core
