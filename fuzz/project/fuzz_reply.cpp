// The readers of the checker module's replies on arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "bramble/file_guard/images.hpp"
#include "bramble/file_guard/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble::file_guard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_guest_reply(bytes, Kind::pdf, 10);
  (void)images::parse_prepared_reply(bytes);
  return 0;
}
