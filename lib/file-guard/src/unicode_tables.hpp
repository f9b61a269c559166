// Tables generated at build time from the Unicode Character Database (tools/gen_unicode_tables).
#pragma once

#include <cstddef>

namespace bramble::file_guard::unicode_tables {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};
struct LowerMapping {
  char32_t from;
  char32_t to;
};
struct LowerExpansion {
  char32_t from;
  char32_t to[3];
};

extern const CodeRange alphabetic[];
extern const std::size_t alphabetic_size;
extern const CodeRange numeric[];
extern const std::size_t numeric_size;
extern const LowerMapping lower_single[];
extern const std::size_t lower_single_size;
extern const LowerExpansion lower_multi[];
extern const std::size_t lower_multi_size;

}  // namespace bramble::file_guard::unicode_tables
