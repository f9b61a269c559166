/*
 * Converts JSON values and raw strings into compact JSON text, either appended to a caller's
 * string or streamed into a ByteSink. The template write_value walks a nlohmann::json or
 * ordered_json tree recursively and writes into an output adapter through buffer() and
 * maybe_flush(). Buffered collects text and hands it to the sink once at least 4096 bytes are
 * waiting and again on destruction. Direct appends straight into a string and never flushes.
 * Strings go through append_json_string, doubles through append_double, integers through to_chars,
 * and binary or discarded values become null.
 */
#include "bramble/core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace bramble::core {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The reservation covers the unescaped text plus its two quotes; escapes only make the result
  // longer.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

namespace {

// Writes through a small buffer so that counting and digest sinks see few calls.
class Buffered {
 public:
  explicit Buffered(ByteSink& sink) : sink_(sink) {}
  // Flushing here is what delivers the last partial chunk, so write_json_value's output is
  // complete only once its Buffered goes out of scope.
  ~Buffered() { flush(); }
  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= 4096) flush();
  }
  void flush() {
    if (!buffer_.empty()) sink_.write(buffer_);
    buffer_.clear();
  }

 private:
  ByteSink& sink_;
  std::string buffer_;
};

// Without a format argument, to_chars gives the shortest text that reads back to the same double.
// NaN and infinities have no JSON form and are written as null.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  // The shortest form: an exponent without "+" and without leading zeros ("1e21", "1e-7").
  if (auto e = text.find('e'); e != std::string_view::npos) {
    out += text.substr(0, e + 1);
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') out.push_back('-');
      exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
    out += exponent;
    return;
  }
  // Fixed notation lands here: 3.0 prints as "3" and gains ".0" on the next line, while 0.25
  // already has its point and is left alone.
  out += text;
  // A double must read back as a double, not as an integer.
  if (text.find('.') == std::string_view::npos) out += ".0";
}

// Every value, nested ones included, ends with a maybe_flush. A Buffered sink therefore gets
// chunks of at least 4096 bytes, cut at value boundaries, except for the last chunk.
template <class Json, class Out>
void write_value(Out& out, const Json& value) {
  std::string& s = out.buffer();
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      s += "null";
      break;
    case nlohmann::json::value_t::boolean:
      s += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer: {
      char digits[32];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>());
      s.append(digits, end);
      break;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char digits[32];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>());
      s.append(digits, end);
      break;
    }
    case nlohmann::json::value_t::number_float:
      append_double(s, value.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_json_string(s, value.template get_ref<const std::string&>());
      break;
    // Binary data has no JSON text form and is written as null, like a discarded value.
    case nlohmann::json::value_t::binary:
      s += "null";
      break;
    case nlohmann::json::value_t::array: {
      s.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.buffer().push_back(',');
        first = false;
        write_value(out, element);
      }
      out.buffer().push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      s.push_back('{');
      bool first = true;
      // Keys come out in the container's iteration order: sorted for nlohmann::json and insertion
      // order for ordered_json.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.buffer().push_back(',');
        first = false;
        append_json_string(out.buffer(), it.key());
        out.buffer().push_back(':');
        write_value(out, it.value());
      }
      out.buffer().push_back('}');
      break;
    }
  }
  out.maybe_flush();
}

// Appends straight into a string.
class Direct {
 public:
  explicit Direct(std::string& out) : out_(out) {}
  std::string& buffer() { return out_; }
  void maybe_flush() {}

 private:
  std::string& out_;
};

}  // namespace

// Returns only after the Buffered destructor has pushed the remaining text into the sink.
void write_json_value(ByteSink& sink, const nlohmann::json& value) {
  Buffered out(sink);
  write_value(out, value);
}
void write_json_value(ByteSink& sink, const nlohmann::ordered_json& value) {
  Buffered out(sink);
  write_value(out, value);
}
void append_json_value(std::string& out, const nlohmann::json& value) {
  Direct direct(out);
  write_value(direct, value);
}
void append_json_value(std::string& out, const nlohmann::ordered_json& value) {
  Direct direct(out);
  write_value(direct, value);
}
std::string compact_json(const nlohmann::json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}
std::string compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

}  // namespace bramble::core
