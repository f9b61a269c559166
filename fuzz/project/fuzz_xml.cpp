// The XML walker and its attribute helpers on arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "bramble/file_guard/ooxml.hpp"
#include "bramble/file_guard/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble::file_guard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // One visitor sees every event of the walk, so its state builds up across events. finish() is
  // then called whatever result walk returned.
  ooxml::ActiveContentVisitor active;
  (void)xml::walk(bytes, [&](const xml::XmlEvent& event) -> Result<xml::Flow> {
    // The tag is dereferenced, and the attribute helpers run, only for start events; their results
    // are ignored.
    if (event.type == xml::XmlEvent::Type::start) {
      (void)xml::attr(*event.tag, "val");
      (void)xml::rel_id(*event.tag);
    }
    return active(event);
  });
  (void)active.finish();
  (void)ooxml::relationships(bytes);
  (void)ooxml::ContentTypes::parse(bytes);
  (void)ooxml::check_formula(bytes);
  (void)ooxml::check_field(bytes);
  return 0;
}
