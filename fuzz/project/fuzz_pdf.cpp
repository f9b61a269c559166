// The PDF reader, the safety walk and text extraction on arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "bramble/file_guard/inspect.hpp"
#include "bramble/file_guard/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble::file_guard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto document = pdf::Document::parse(bytes, kMaxPdfObjects)) {
    for (std::uint32_t page = 1; page <= document->pages().size() && page <= 3; ++page) (void)document->page_text(page);
  }
  (void)inspect(Kind::pdf, bytes);
  return 0;
}
