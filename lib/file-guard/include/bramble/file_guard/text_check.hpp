// The check of plain text and CSV files: UTF-8 only, no NUL or control characters, and no
// CSV cell that a spreadsheet application would run as an outside-reaching formula.
#pragma once

#include <cstdint>
#include <string_view>

#include "bramble/file_guard/error.hpp"
#include "bramble/file_guard/kind.hpp"

namespace bramble::file_guard::text {

Result<void> inspect(Kind kind, std::string_view bytes, Report& report);

Result<void> check_cell(std::string_view cell, std::uint32_t row, std::uint32_t column);

}  // namespace bramble::file_guard::text
