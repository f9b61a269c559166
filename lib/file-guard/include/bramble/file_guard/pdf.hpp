// The PDF object reader, its text extractor and the check every PDF passes before use.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/file_guard/error.hpp"
#include "bramble/file_guard/kind.hpp"

namespace bramble::file_guard::pdf {

struct ObjectId {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

// One PDF object. Arrays keep their elements in `items`; dictionaries (and a stream's
// dictionary) keep their entries in stored order in `keys` and `items`.
struct Object {
  enum class Type : std::uint8_t { null, boolean, integer, real, name, string, array, dictionary, stream, reference };

  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // a name (without "/") or a string's bytes
  ObjectId reference;
  std::vector<std::string> keys;
  std::vector<Object> items;
  std::string_view raw;  // a stream's undecoded content, inside the document's bytes

  bool is(Type t) const { return type == t; }
  bool is_name(std::string_view name) const { return type == Type::name && text == name; }
  bool is_dictionary() const { return type == Type::dictionary || type == Type::stream; }
  bool is_number() const { return type == Type::integer || type == Type::real; }
  double number() const { return type == Type::integer ? static_cast<double>(integer) : real; }

  // Dictionary entries (also of a stream's dictionary).
  const Object* get(std::string_view key) const;
  Object* get(std::string_view key);
  bool has(std::string_view key) const { return get(key) != nullptr; }
  bool remove(std::string_view key);
};

class Document {
 public:
  // Parses the cross-reference sections, every object and the page tree. An encrypted
  // document stops after its trailer (is_encrypted), and so does one that lists more than
  // `max_objects` objects (listed_objects tells how many).
  static Result<Document> parse(std::string_view bytes, std::size_t max_objects);

  bool is_encrypted() const { return encrypted_; }
  std::size_t listed_objects() const { return listed_; }
  std::size_t object_count() const { return objects_.size(); }

  const std::map<ObjectId, Object>& objects() const { return objects_; }
  std::map<ObjectId, Object>& objects() { return objects_; }
  const Object& trailer() const { return trailer_; }

  const Object* get(ObjectId id) const;
  // The object itself, or the object a reference names (one reference followed); null when
  // the reference names nothing.
  const Object* resolve(const Object& object) const;

  // Page objects in page order (page n is pages()[n - 1]).
  const std::vector<ObjectId>& pages() const { return pages_; }

  // The decoded content of a stream (its /Filter chain applied), within `cap` bytes.
  Result<std::string> decode(const Object& stream, std::size_t cap) const;

  // The text of one page, numbered from 1.
  Result<std::string> page_text(std::uint32_t page_number) const;

 private:
  std::shared_ptr<const std::string> bytes_;
  std::map<ObjectId, Object> objects_;
  Object trailer_;
  std::vector<ObjectId> pages_;
  bool encrypted_ = false;
  std::size_t listed_ = 0;

  friend class Loader;
};

// A font's encoding as text extraction would use it: built from its /Differences array, or
// another (a base encoding, or none that could be read).
enum class EncodingKind { differences, other };
EncodingKind font_encoding_kind(const Document& document, const Object& font);

}  // namespace bramble::file_guard::pdf

namespace bramble::file_guard {

inline constexpr std::size_t kMaxPdfObjects = 100'000;
inline constexpr std::size_t kMaxPdfPages = 1'000;

// The one door through which PDFs are loaded: parsed, refused when encrypted, too large or
// carrying active or embedded content, and fonts set up so that their /ToUnicode maps win.
Result<pdf::Document> load_safe_pdf(std::string_view bytes, std::uint64_t limit);

// A dictionary or array checked for forbidden active or embedded content.
Result<void> inspect_object(const pdf::Document& document, const pdf::Object& object);

void prefer_to_unicode(pdf::Document& document);

namespace pdf {
// The PDF step of `inspect`: JBIG2 refused, page count and a text excerpt of the first pages.
Result<void> inspect(std::string_view bytes, Report& report);
}  // namespace pdf

}  // namespace bramble::file_guard
