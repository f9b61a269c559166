// The PDF tokenizer and object parser shared by the document reader and the content-stream
// reader of text extraction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bramble/file_guard/pdf.hpp"

namespace bramble::file_guard::pdf {

inline bool is_white(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
inline bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

inline constexpr int kMaxNesting = 100;

class Syntax {
 public:
  explicit Syntax(std::string_view data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() {
    skip_space();
    return pos_ >= data_.size();
  }
  std::string_view data() const { return data_; }

  void skip_space();
  // A bare word (keyword or operator) at the position, or empty.
  std::string_view peek_word();
  std::string_view read_word();
  // Reads one object; references (n g R) are recognised. False on a syntax error, and also
  // when a keyword stands where an object should (the keyword is left unread then).
  bool read_object(Object& out, int depth = 0);

 private:
  bool read_number(Object& out);
  bool read_name(std::string& out);
  bool read_literal_string(std::string& out);
  bool read_hex_string(std::string& out);

  std::string_view data_;
  std::size_t pos_;
};

}  // namespace bramble::file_guard::pdf
