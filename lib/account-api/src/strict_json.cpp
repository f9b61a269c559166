/*
 * Turns JSON text into a Value tree through nlohmann's SAX interface, with the local Builder
 * receiving each event. Builder keeps a stack of open containers and, beside it, the key each one
 * will be stored under. Every finished scalar or closed container goes through put, which attaches
 * it to the innermost open container or makes it the root. parse succeeds only when the parser
 * reports success and a root was completed. Duplicate object keys are all kept in order;
 * ObjectReader::find reports them.
 */
#include "bramble/account_api/strict_json.hpp"

#include <nlohmann/json.hpp>

namespace bramble::account_api::strict {
namespace {

// Builds the value with an explicit stack of open containers.
class Builder {
 public:
  using json = nlohmann::json;

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::integer;
    v.integer = n;
    return put(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::unsigned_integer;
    v.unsigned_integer = n;
    return put(std::move(v));
  }
  bool number_float(json::number_float_t d, const std::string&) {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = d;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::string;
    v.string = std::move(s);
    return put(std::move(v));
  }
  // Returning false from any handler makes sax_parse stop and return false, so parse yields none.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // The key waits here until its value arrives, and put clears it after each attach.
  bool key(std::string& name) {
    pending_key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // done_ is set only when a top-level value completes, so a failed or partial parse gives none.
  std::optional<Value> take() {
    if (!done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  // The check runs before the push, so exactly kMaxDepth nested containers parse: with
  // kMaxDepth=3, "[[[]]]" opens at sizes 0, 1 and 2, while a fourth "[" fails.
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) return false;
    Value v;
    v.kind = kind;
    // Saves the key this container will be stored under, because members inside it reuse
    // pending_key_.
    keys_.push_back(std::move(pending_key_));
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // Restores the saved key so put stores the finished container under its own name in the
    // parent.
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::array) {
      parent.items.push_back(std::move(v));
    } else {
      // members is a list of pairs, so {"a":1,"a":2} keeps both entries in order.
      parent.members.emplace_back(std::move(pending_key_), std::move(v));
    }
    pending_key_.clear();
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
  Value root_;
  bool done_ = false;
};

}  // namespace

std::optional<std::int64_t> Value::as_int64() const {
  if (kind == Kind::integer) return integer;
  // 9223372036854775808 arrives as unsigned and is refused; -9223372036854775808 arrives as
  // integer and passes.
  if (kind == Kind::unsigned_integer && unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(unsigned_integer);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_uint64() const {
  if (kind == Kind::unsigned_integer) return unsigned_integer;
  // Negative integers give none, never a wrapped value.
  if (kind == Kind::integer && integer >= 0) return static_cast<std::uint64_t>(integer);
  return std::nullopt;
}

std::optional<Value> parse(std::string_view text) {
  Builder builder;
  // strict = true: only white space may follow the value.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
  return builder.take();
}

// Scans every member and returns the last match; duplicate_ is set once a second match is seen and
// is never reset here.
const Value* ObjectReader::find(std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [name, value] : value_.members) {
    if (name != key) continue;
    if (found) duplicate_ = true;
    found = &value;
  }
  return found;
}

}  // namespace bramble::account_api::strict
