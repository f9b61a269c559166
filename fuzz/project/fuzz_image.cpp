// The PNG and JPEG checks and picture preparation on arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "bramble/file_guard/images.hpp"
#include "bramble/file_guard/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble::file_guard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)inspect(Kind::png, bytes);
  (void)inspect(Kind::jpeg, bytes);
  (void)images::prepare_image(bytes);
  (void)images::is_heic(bytes);
  return 0;
}
