// The kinds of file the guard checks and what an accepted check reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::file_guard {

class Kind {
 public:
  enum Value : std::uint8_t { pdf, png, jpeg, docx, xlsx, pptx, csv, txt };

  constexpr Kind(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "pdf", "png", ...: the JSON form and the word handed to the checker module.
  std::string_view name() const;
  // "PDF", "Word document", ...: used in messages.
  std::string_view label() const;

  // The kind for a file name's extension (ASCII case folded), or none.
  static std::optional<Kind> from_name(std::string_view file_name);
  // The kind whose name() is exactly `name`, or none.
  static std::optional<Kind> from_wire(std::string_view name);

 private:
  Value value_;
};

struct Report {
  Kind kind = Kind::pdf;
  std::uint64_t bytes = 0;
  std::optional<std::uint32_t> pages;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> sheets;
  std::optional<std::uint32_t> slides;
  std::optional<std::uint32_t> rows;
  std::optional<std::string> text;

  friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace bramble::file_guard
