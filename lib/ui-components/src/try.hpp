#pragma once
// Unwraps a Result into `target`, or returns its error from the enclosing function.
#define BRAMBLE_UI_TRY(target, expression)                               \
  auto target##_result = (expression);                                   \
  if (!target##_result) return std::unexpected(target##_result.error()); \
  auto target = std::move(*target##_result)

// Returns the error of a Result<void>, if any.
#define BRAMBLE_UI_CHECK(expression)                                         \
  do {                                                                       \
    if (auto check_result = (expression); !check_result)                     \
      return std::unexpected(std::move(check_result).error());               \
  } while (false)
