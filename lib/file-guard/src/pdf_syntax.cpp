/*
 * Tokenizes and parses PDF object syntax over a borrowed byte view, with one cursor pos_ that
 * every reader method advances. read_object looks at the first byte after whitespace and comments,
 * hands off to the number, name, literal-string or hex-string reader, and recurses for arrays and
 * dictionaries up to kMaxNesting levels. Dictionaries are stored as parallel keys and items
 * vectors, and get and remove search them linearly. When read_object fails, the cursor may have
 * moved, so a caller that wants the keyword at that spot must seek back first, as the CMap and
 * content-stream loops in pdf_text.cpp do.
 */
#include "pdf_syntax.hpp"

#include <charconv>
#include <cstdlib>

namespace bramble::file_guard::pdf {
namespace {
// Returns -1 for anything that is not a hex digit, so callers test for >= 0 before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// A comment runs up to, but not including, the line end; the next pass of the loop then consumes
// that end as whitespace.
void Syntax::skip_space() {
  while (pos_ < data_.size()) {
    const char c = data_[pos_];
    if (is_white(c)) {
      ++pos_;
    } else if (c == '%') {
      while (pos_ < data_.size() && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
}

// Not free of side effects: skip_space moves pos_ past leading whitespace. The result is empty at
// the end of data or when a delimiter comes next.
std::string_view Syntax::peek_word() {
  skip_space();
  std::size_t end = pos_;
  while (end < data_.size() && !is_white(data_[end]) && !is_delimiter(data_[end])) ++end;
  return data_.substr(pos_, end - pos_);
}

std::string_view Syntax::read_word() {
  const std::string_view word = peek_word();
  pos_ += word.size();
  return word;
}

bool Syntax::read_number(Object& out) {
  const std::size_t start = pos_;
  std::size_t end = pos_;
  if (end < data_.size() && (data_[end] == '+' || data_[end] == '-')) ++end;
  bool dot = false, digits = false;
  while (end < data_.size()) {
    const char c = data_[end];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
    ++end;
  }
  if (!digits) return false;
  std::string_view text = data_.substr(start, end - start);
  pos_ = end;
  if (!dot) {
    // from_chars rejects a leading '+', so it is removed before conversion; a '-' is accepted as
    // it stands.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc()) {
      out.type = Object::Type::integer;
      out.integer = value;
      return true;
    }
  }
  // Reals, and integers too large for 64 bits.
  std::string copy(text);
  out.type = Object::Type::real;
  out.real = std::strtod(copy.c_str(), nullptr);
  return true;
}

// Never fails, and "/" alone gives an empty name. "#" plus two hex digits gives one byte, so
// "/A#20B" reads as "A B"; a '#' without two hex digits after it is kept as it stands.
bool Syntax::read_name(std::string& out) {
  ++pos_;  // the slash
  while (pos_ < data_.size() && !is_white(data_[pos_]) && !is_delimiter(data_[pos_])) {
    const char c = data_[pos_];
    if (c == '#' && pos_ + 2 < data_.size() && hex_value(data_[pos_ + 1]) >= 0 && hex_value(data_[pos_ + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(data_[pos_ + 1]) * 16 + hex_value(data_[pos_ + 2])));
      pos_ += 3;
    } else {
      out.push_back(c);
      ++pos_;
    }
  }
  return true;
}

// nesting counts unescaped parentheses, so "(a(b)c)" yields "a(b)c". Reaching the end of data
// before the balancing ')' returns false.
bool Syntax::read_literal_string(std::string& out) {
  ++pos_;
  int nesting = 1;
  while (pos_ < data_.size()) {
    char c = data_[pos_++];
    if (c == '\\') {
      if (pos_ >= data_.size()) return false;
      c = data_[pos_++];
      switch (c) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        // A backslash before a line end (CR, LF or CR LF) continues the line and adds nothing.
        case '\r':
          if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
          break;
        case '\n': break;
        default:
          // Takes up to three octal digits: "\101" gives 'A' (65), and "\777" (511) is masked to
          // 0xFF. Any other escaped character, such as '(' or '\\', is kept as it stands.
          if (c >= '0' && c <= '7') {
            int value = c - '0';
            for (int i = 0; i < 2 && pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '7'; ++i) {
              value = value * 8 + (data_[pos_++] - '0');
            }
            out.push_back(static_cast<char>(value & 0xFF));
          } else {
            out.push_back(c);
          }
      }
      continue;
    }
    if (c == '(') {
      ++nesting;
    } else if (c == ')') {
      if (--nesting == 0) return true;
    }
    out.push_back(c);
  }
  return false;
}

// Whitespace between digits is ignored. An odd final digit is padded with zero, so "<4>" gives
// 0x40 and "<41 42>" gives "AB". A non-hex byte, or no closing '>', returns false.
bool Syntax::read_hex_string(std::string& out) {
  ++pos_;
  int high = -1;
  while (pos_ < data_.size()) {
    const char c = data_[pos_++];
    if (c == '>') {
      if (high >= 0) out.push_back(static_cast<char>(high << 4));
      return true;
    }
    if (is_white(c)) continue;
    const int v = hex_value(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  return false;
}

bool Syntax::read_object(Object& out, int depth) {
  // The depth limit stops deeply nested arrays and dictionaries from exhausting the stack.
  if (depth > kMaxNesting) return false;
  skip_space();
  if (pos_ >= data_.size()) return false;
  const char c = data_[pos_];
  // The object is reset so that "null" and failed reads leave a default object behind, not values
  // from an earlier call.
  out = Object{};
  if (c == '/') {
    out.type = Object::Type::name;
    return read_name(out.text);
  }
  if (c == '(') {
    out.type = Object::Type::string;
    return read_literal_string(out.text);
  }
  // "<<" opens a dictionary, and a single '<' opens a hex string.
  if (c == '<') {
    if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '<') {
      pos_ += 2;
      out.type = Object::Type::dictionary;
      for (;;) {
        skip_space();
        if (pos_ + 1 < data_.size() && data_[pos_] == '>' && data_[pos_ + 1] == '>') {
          pos_ += 2;
          return true;
        }
        // Each entry has to start with a name key. Anything else, or running out of data, makes
        // the whole dictionary fail.
        if (pos_ >= data_.size() || data_[pos_] != '/') return false;
        std::string key;
        read_name(key);
        Object value;
        if (!read_object(value, depth + 1)) return false;
        // A later entry of the same key replaces the earlier one.
        bool replaced = false;
        for (std::size_t i = 0; i < out.keys.size(); ++i) {
          if (out.keys[i] == key) {
            out.items[i] = std::move(value);
            replaced = true;
            break;
          }
        }
        if (!replaced) {
          out.keys.push_back(std::move(key));
          out.items.push_back(std::move(value));
        }
      }
    }
    out.type = Object::Type::string;
    return read_hex_string(out.text);
  }
  if (c == '[') {
    ++pos_;
    out.type = Object::Type::array;
    for (;;) {
      skip_space();
      if (pos_ < data_.size() && data_[pos_] == ']') {
        ++pos_;
        return true;
      }
      Object item;
      if (!read_object(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
    }
  }
  // An integer from 0 to 0xFFFFFFFF may be the object number of a reference. For "12 0 R" the
  // result is reference {12, 0}. For "12 0 obj" the test fails, pos_ goes back to just after "12",
  // and the integer 12 is returned.
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    if (!read_number(out)) return false;
    // "n g R" is a reference.
    if (out.type == Object::Type::integer && out.integer >= 0 && out.integer <= 0xFFFFFFFF) {
      const std::size_t save = pos_;
      Object generation;
      skip_space();
      if (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9' && read_number(generation) &&
          generation.type == Object::Type::integer && generation.integer >= 0 && generation.integer <= 0xFFFF &&
          read_word() == "R") {
        out.type = Object::Type::reference;
        out.reference = {static_cast<std::uint32_t>(out.integer), static_cast<std::uint16_t>(generation.integer)};
        out.integer = 0;
        return true;
      }
      pos_ = save;
    }
    return true;
  }
  // Any other word is accepted only if it is true, false or null; every other keyword returns
  // false without being consumed.
  const std::string_view word = peek_word();
  if (word == "true" || word == "false") {
    pos_ += word.size();
    out.type = Object::Type::boolean;
    out.boolean = word == "true";
    return true;
  }
  if (word == "null") {
    pos_ += word.size();
    return true;
  }
  return false;
}

const Object* Object::get(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

Object* Object::get(std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

// Erases at the same index in both vectors so that each key stays paired with its value.
bool Object::remove(std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

}  // namespace bramble::file_guard::pdf
