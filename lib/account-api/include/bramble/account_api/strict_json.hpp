#pragma once
// A JSON reader that keeps every member of an object in order, duplicates included, so that
// record readers can refuse a listed key given twice while skipping repeated unlisted ones (a
// DOM parse keeps only one of two duplicates). Numbers keep the form they were written in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::account_api::strict {

struct Value {
  enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;            // Kind::integer: a whole number that fits int64 and is negative
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer: a whole number >= 0 that fits uint64
  double floating = 0;                 // Kind::floating: written with a fraction or an exponent
  std::string string;
  std::vector<Value> items;                           // Kind::array
  std::vector<std::pair<std::string, Value>> members;  // Kind::object, in text order

  bool is_null() const { return kind == Kind::null; }
  // A whole number written without fraction or exponent that fits a signed 64-bit integer.
  std::optional<std::int64_t> as_int64() const;
  // The same for an unsigned 64-bit integer.
  std::optional<std::uint64_t> as_uint64() const;
};

// Nesting deeper than this refuses the text (so a hostile reply cannot exhaust the stack).
inline constexpr std::size_t kMaxDepth = 256;

// Exactly one JSON value, then nothing but white space; none when the text is anything else.
std::optional<Value> parse(std::string_view text);

// Walks an object's members for a record reader: each listed key may appear once.
class ObjectReader {
 public:
  // False when `value` is not an object.
  explicit ObjectReader(const Value& value) : value_(value) {}
  bool is_object() const { return value_.kind == Value::Kind::object; }
  // The member named `key`: none when absent; sets `duplicate` when it appears more than once.
  const Value* find(std::string_view key);
  bool duplicate() const { return duplicate_; }

 private:
  const Value& value_;
  bool duplicate_ = false;
};

}  // namespace bramble::account_api::strict
