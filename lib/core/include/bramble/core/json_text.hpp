#pragma once
// The one JSON string writer, and the compact writer of free JSON values built on it. Every
// hand-written JSON writer of the program escapes strings through append_json_string, so that
// stored and exchanged texts agree byte for byte.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace bramble::core {

// Appends `text` as a JSON string literal (with its quotes) to `out`, escaped minimally: the
// quote and the backslash take a backslash; \b \t \n \f \r are used for those control
// characters and \u00xx (lower-case hex) for the other ones below U+0020; everything else,
// slash and non-ASCII included, is written as its own bytes.
void append_json_string(std::string& out, std::string_view text);

// The same, returned as a new string.
std::string json_string(std::string_view text);

// Where a JSON writer puts its bytes: memory, a digest or a counter. Writing never fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// A sink that appends to a string it refers to.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// Writes a free JSON value compactly: no whitespace, strings escaped as append_json_string
// does, object members in the value's own order (ascending byte order of key for
// nlohmann::json, insertion order for ordered_json), integers in plain decimal, other numbers
// in the shortest form that reads back to the same double (with ".0" when it would otherwise
// read as an integer), and non-finite numbers as null. It never fails, also not for text that
// is not valid UTF-8 (its bytes are written as they are).
void write_json_value(ByteSink& sink, const nlohmann::json& value);
void write_json_value(ByteSink& sink, const nlohmann::ordered_json& value);
void append_json_value(std::string& out, const nlohmann::json& value);
void append_json_value(std::string& out, const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace bramble::core
