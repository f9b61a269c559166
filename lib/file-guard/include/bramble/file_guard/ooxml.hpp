// The Office Open XML package check (docx, xlsx, pptx), its active-content rules and the text
// excerpt taken from an accepted package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bramble/file_guard/error.hpp"
#include "bramble/file_guard/kind.hpp"
#include "bramble/file_guard/xml.hpp"
#include "bramble/file_guard/zip.hpp"

namespace bramble::file_guard::ooxml {

inline constexpr std::uint64_t kExpansionBudget = 536'870'912;

struct ContentTypes {
  std::map<std::string, std::string> defaults;   // extension (lower case) → type
  std::map<std::string, std::string> overrides;  // part name (lower case, no leading "/") → type
  bool repeated = false;                         // a key was declared twice

  static Result<ContentTypes> parse(std::string_view part);
  std::optional<std::string> of(std::string_view part_name) const;
};

struct Relationship {
  std::string id;
  std::string kind;  // last segment of the type URI, lower case
  std::string target;
  bool external = false;
};

struct Package {
  Archive archive;
  ContentTypes content_types;
  std::string main_part;
  // The kind of the main document, or a description of another Office file.
  std::variant<Kind, std::string> main;
};

struct PartClass {
  enum class Type { embedded, xml, opaque };
  Type type;
  Kind embedded_kind = Kind::docx;
};

// The package in `bytes`, none when they are a ZIP archive but not an Office package.
Result<std::optional<Package>> open(std::string_view bytes);

Result<std::vector<Relationship>> relationships(std::string_view part);
Result<std::map<std::string, Relationship>> rels_by_id(const Archive& archive, std::string_view part_name);
std::string resolve(std::string_view source, std::string_view target);
Result<PartClass> classify(std::string_view content_type);
Result<void> check(const Package& package, int depth, std::uint64_t& budget);
Result<std::optional<std::string>> part_xml(const Archive& archive, std::string_view part_name);

// Active content inside XML parts.
Result<void> check_field(std::string_view instruction);
Result<void> check_formula(std::string_view formula);

// The visitor of one part: field codes, formulas, imported chunks, connections, templates and
// program actions. After the walk, finish() judges the fields left open.
class ActiveContentVisitor {
 public:
  Result<xml::Flow> operator()(const xml::XmlEvent& event);
  Result<void> finish() const;

 private:
  struct Field {
    std::string instr;
    bool collecting = true;
  };
  std::vector<Field> fields_;
  bool in_instruction_ = false;
  std::optional<std::string> formula_;
};

// The check for the kinds docx, xlsx and pptx: package, kind, safety, then counts and text.
Result<void> inspect(Kind kind, std::string_view bytes, Report& report);

}  // namespace bramble::file_guard::ooxml
