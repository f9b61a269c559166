#include <array>

#include "bramble/file_guard/helpers.hpp"
#include "bramble/file_guard/pdf.hpp"
#include "unicode.hpp"

namespace bramble::file_guard {
namespace {

using pdf::Object;
using Type = pdf::Object::Type;

constexpr const char* kForbidden = "PDF contains forbidden active or embedded content";

constexpr std::array<std::string_view, 12> kForbiddenKeys = {"AA",          "JavaScript",    "JS",
                                                             "Launch",      "RichMedia",     "EmbeddedFile",
                                                             "EmbeddedFiles", "FileAttachment", "SubmitForm",
                                                             "ImportData",  "GoToR",         "XFA"};
constexpr std::array<std::string_view, 12> kForbiddenKinds = {"JavaScript", "Launch",     "RichMedia",    "EmbeddedFile",
                                                              "FileAttachment", "SubmitForm", "ImportData", "GoToR",
                                                              "Sound",      "Movie",      "Rendition",    "3D"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view item : list) {
    if (item == name) return true;
  }
  return false;
}

// One reference followed; null when it names nothing or names another reference.
const Object* resolve_once(const pdf::Document& document, const Object& value) {
  const Object* resolved = document.resolve(value);
  if (resolved == nullptr || resolved->is(Type::reference)) return nullptr;
  return resolved;
}

bool is_explicit_destination(const Object& value) {
  if (!value.is(Type::array) || value.items.empty()) return false;
  const Object& page = value.items.front();
  if (!page.is(Type::integer) && !page.is(Type::reference)) return false;
  for (std::size_t i = 1; i < value.items.size(); ++i) {
    const Type t = value.items[i].type;
    if (t != Type::null && t != Type::integer && t != Type::real && t != Type::name) return false;
  }
  return true;
}

bool open_action_allowed(const pdf::Document& document, const Object& value) {
  const Object* action = resolve_once(document, value);
  if (action == nullptr) return false;
  if (is_explicit_destination(*action)) return true;
  if (!action->is_dictionary()) return false;
  const Object* kind = action->get("S");
  if (kind == nullptr || !kind->is_name("GoTo") || action->has("Next")) return false;
  const Object* destination = action->get("D");
  if (destination == nullptr) return false;
  destination = resolve_once(document, *destination);
  return destination != nullptr &&
         (is_explicit_destination(*destination) || destination->is(Type::name) || destination->is(Type::string));
}

}  // namespace

Result<void> inspect_object(const pdf::Document& document, const Object& object) {
  if (object.is(Type::array)) {
    for (const Object& item : object.items) {
      if (auto checked = inspect_object(document, item); !checked) return checked;
    }
    return {};
  }
  if (!object.is_dictionary()) return {};
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    const std::string& key = object.keys[i];
    const Object& value = object.items[i];
    if (listed(kForbiddenKeys, key)) return refuse(kForbidden);
    if (key == "OpenAction" && !open_action_allowed(document, value)) return refuse(kForbidden);
    if ((key == "S" || key == "Type" || key == "Subtype") && value.is(Type::name) && listed(kForbiddenKinds, value.text)) {
      return refuse(kForbidden);
    }
    if (auto checked = inspect_object(document, value); !checked) return checked;
  }
  return {};
}

void prefer_to_unicode(pdf::Document& document) {
  std::vector<pdf::ObjectId> chosen;
  for (const auto& [id, font] : document.objects()) {
    if (!font.is_dictionary()) continue;
    const Object* type = font.get("Type");
    if (type == nullptr || !type->is_name("Font") || !font.has("ToUnicode")) continue;
    const Object* encoding = font.get("Encoding");
    if (encoding == nullptr) continue;
    encoding = document.resolve(*encoding);
    if (encoding == nullptr || !encoding->is_dictionary() || !encoding->has("Differences")) continue;
    Object copy = font;
    copy.remove("ToUnicode");
    if (pdf::font_encoding_kind(document, copy) != pdf::EncodingKind::differences) chosen.push_back(id);
  }
  for (const pdf::ObjectId& id : chosen) document.objects()[id].remove("Encoding");
}

Result<pdf::Document> load_safe_pdf(std::string_view bytes, std::uint64_t limit) {
  if (bytes.size() > limit) return refuse("PDF exceeds the local safety limit");
  auto document = pdf::Document::parse(bytes, kMaxPdfObjects);
  if (!document) return refuse("Invalid PDF", document.error().cause);
  if (document->is_encrypted()) return refuse("Encrypted PDFs must be unlocked before Tidemark can use them");
  if (document->listed_objects() > kMaxPdfObjects || document->object_count() > kMaxPdfObjects) {
    return refuse("PDF contains too many objects");
  }
  if (document->pages().empty()) return refuse("PDF contains no pages");
  if (document->pages().size() > kMaxPdfPages) return refuse("PDF contains too many pages");
  for (const auto& [id, object] : document->objects()) {
    if (auto checked = inspect_object(*document, object); !checked) return std::unexpected(checked.error());
  }
  if (auto checked = inspect_object(*document, document->trailer()); !checked) return std::unexpected(checked.error());
  prefer_to_unicode(*document);
  return document;
}

namespace pdf {

Result<void> inspect(std::string_view bytes, Report& report) {
  auto document = load_safe_pdf(bytes, 20'971'520);
  if (!document) return std::unexpected(document.error());
  for (const auto& [id, object] : document->objects()) {
    if (!object.is(Type::stream)) continue;
    const Object* filter = object.get("Filter");
    if (filter == nullptr) continue;
    filter = document->resolve(*filter);
    if (filter == nullptr) continue;
    bool jbig2 = filter->is_name("JBIG2Decode");
    if (filter->is(Type::array)) {
      for (const Object& item : filter->items) {
        const Object* element = document->resolve(item);
        if (element != nullptr && element->is_name("JBIG2Decode")) jbig2 = true;
      }
    }
    if (jbig2) return refuse("PDF contains a JBIG2 image, which Tidemark does not accept from outside");
  }
  report.pages = static_cast<std::uint32_t>(document->pages().size());
  std::string excerpt;
  std::size_t characters = 0;
  for (std::uint32_t page = 1; page <= std::min<std::size_t>(3, document->pages().size()); ++page) {
    auto text = document->page_text(page);
    if (text) {
      const std::string_view trimmed = unicode::trim_white_space(*text);
      if (!trimmed.empty()) {
        excerpt.append(trimmed);
        excerpt.push_back('\n');
        for (std::size_t pos = 0; pos < trimmed.size();) {
          unicode::next(trimmed, pos);
          ++characters;
        }
        ++characters;
      }
    }
    if (characters >= 4000) break;
  }
  report.text = clean_text(excerpt, 4000);
  return {};
}

}  // namespace pdf
}  // namespace bramble::file_guard
