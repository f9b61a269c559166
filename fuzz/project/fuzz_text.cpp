// The text and CSV checks, the sniff and the text helpers on arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "bramble/file_guard/helpers.hpp"
#include "bramble/file_guard/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble::file_guard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)inspect(Kind::csv, bytes);
  (void)inspect(Kind::txt, bytes);
  (void)clean_text(bytes, 50);
  (void)safe_stem(bytes);
  (void)Kind::from_name(bytes);
  return 0;
}
