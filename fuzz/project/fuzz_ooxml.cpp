// Whole Office packages through the native check; the first byte picks the kind.
#include <cstdint>
#include <string_view>

#include "bramble/file_guard/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bramble::file_guard::Kind;
  if (size < 1) return 0;
  static constexpr Kind::Value kinds[] = {Kind::docx, Kind::xlsx, Kind::pptx};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)bramble::file_guard::inspect(kinds[data[0] % 3], bytes);
  return 0;
}
