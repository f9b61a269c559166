// The strict ZIP reader and its inflater on arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "bramble/file_guard/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto archive = bramble::file_guard::Archive::open(bytes);
  if (!archive) return 0;
  for (const auto& entry : archive->entries()) {
    if (entry.size <= (1u << 24)) (void)archive->read(entry);
  }
  return 0;
}
