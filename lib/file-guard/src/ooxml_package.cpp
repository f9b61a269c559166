#include <algorithm>

#include "bramble/file_guard/helpers.hpp"
#include "bramble/file_guard/ooxml.hpp"
#include "unicode.hpp"

namespace bramble::file_guard::ooxml {
namespace {

using unicode::ascii_lower;

std::string contains_message(std::string_view what) { return "the document contains " + std::string(what); }

std::string_view last_segment(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct MainType {
  std::string_view content_type;
  std::optional<Kind> kind;
  std::string_view description;
};

constexpr MainType kMainTypes[] = {
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", Kind::docx, ""},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", Kind::xlsx, ""},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", Kind::pptx, ""},
    {"application/vnd.ms-word.document.macroenabled.main+xml", std::nullopt, "a macro-enabled Word document (.docm)"},
    {"application/vnd.ms-excel.sheet.macroenabled.main+xml", std::nullopt, "a macro-enabled Excel workbook (.xlsm)"},
    {"application/vnd.ms-excel.sheet.binary.macroenabled.main", std::nullopt,
     "a binary Excel workbook (.xlsb), which can hold macros"},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.main+xml", std::nullopt,
     "a macro-enabled PowerPoint presentation (.pptm)"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml", std::nullopt, "a Word template"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml", std::nullopt, "an Excel template"},
    {"application/vnd.openxmlformats-officedocument.presentationml.template.main+xml", std::nullopt,
     "a PowerPoint template"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml", std::nullopt,
     "a PowerPoint slide show"},
};

// The relationship rules of one relationship part.
Result<void> check_relationships(const Package& package, std::string_view name, std::string_view part) {
  constexpr const char* kMisplaced = "the document has a misplaced relationships part";
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return refuse(kMisplaced);
  const std::string_view last = name.substr(slash + 1);
  if (!last.ends_with(".rels")) return refuse(kMisplaced);
  const std::string_view before = name.substr(0, slash);
  const auto folder_slash = before.rfind('/');
  const std::string_view rels_folder = folder_slash == std::string_view::npos ? before : before.substr(folder_slash + 1);
  if (!unicode::iequals_ascii(rels_folder, "_rels")) return refuse(kMisplaced);
  const std::string_view source_name = last.substr(0, last.size() - 5);
  std::string source(source_name);
  if (folder_slash != std::string_view::npos) source = std::string(before.substr(0, folder_slash)) + "/" + source;

  auto list = relationships(part);
  if (!list) return std::unexpected(list.error());
  for (const Relationship& rel : *list) {
    if (rel.external) {
      if (rel.kind != "hyperlink") {
        return refuse("the document loads something from outside itself when opened (an external " +
                      clean_text(rel.kind, 40) + " relationship)");
      }
      const std::string target = ascii_lower(unicode::trim_white_space(rel.target));
      if (!(target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:") ||
            target.starts_with("tel:"))) {
        return refuse(
            "the document has a link to a file, a network share or a script rather than a web page, email address or "
            "phone number");
      }
      continue;
    }
    if (contains(rel.kind, "vba") || contains(rel.kind, "macro")) return refuse(contains_message("macros"));
    static constexpr std::pair<std::string_view, std::string_view> kRefused[] = {
        {"frame", "a frame or subdocument loaded from another file"},
        {"subdocument", "a frame or subdocument loaded from another file"},
        {"afchunk", "an imported HTML, RTF or email chunk"},
        {"oleobject", "an embedded OLE object"},
        {"querytable", "a data connection that can fetch from outside"},
        {"connections", "a data connection that can fetch from outside"},
        {"externallink", "a link to another workbook"},
        {"externallinkpath", "a link to another workbook"},
        {"webextension", "an Office add-in"},
        {"webextensiontaskpanes", "an Office add-in"},
        {"activexcontrol", "an ActiveX control"},
        {"activexcontrolbinary", "an ActiveX control"},
        {"attachedtemplate", "an attached template"},
    };
    for (const auto& [kind, what] : kRefused) {
      if (rel.kind == kind) return refuse(contains_message(what));
    }
    if (rel.kind == "package") {
      const auto type = package.content_types.of(resolve(source, rel.target));
      if (!type) return refuse("the document embeds an object Tidemark cannot check");
      auto cls = classify(*type);
      if (!cls) return std::unexpected(cls.error());
      if (cls->type != PartClass::Type::embedded) return refuse("the document embeds an object Tidemark cannot check");
    }
  }
  return {};
}

Result<void> check_embedded(const Archive& archive, const Entry& entry, Kind kind, std::uint64_t& budget) {
  auto bytes = archive.read(entry);
  if (!bytes) return std::unexpected(bytes.error());
  const auto inner = [&]() -> Result<void> {
    if (!bytes->starts_with("PK\x03\x04")) return refuse("it is not " + with_article(kind.label()));
    auto package = open(*bytes);
    if (!package) return std::unexpected(package.error());
    if (!*package) return refuse("it is a ZIP archive, not an Office file");
    if (const auto* description = std::get_if<std::string>(&(*package)->main)) return refuse("it is " + *description);
    const Kind main = std::get<Kind>((*package)->main);
    if (main != kind) return refuse("it is " + with_article(main.label()));
    return check(**package, 1, budget);
  }();
  if (!inner) return refuse("in an embedded document: " + inner.error().describe());
  return {};
}

}  // namespace

Result<ContentTypes> ContentTypes::parse(std::string_view part) {
  ContentTypes types;
  auto walked = xml::walk(part, [&](const xml::XmlEvent& event) -> Result<xml::Flow> {
    if (event.type != xml::XmlEvent::Type::start) return xml::Flow::proceed;
    const std::string_view local = event.tag->local_name();
    const bool is_default = local == "Default";
    if (!is_default && local != "Override") return xml::Flow::proceed;
    auto key = xml::attr(*event.tag, is_default ? "Extension" : "PartName");
    auto type = xml::attr(*event.tag, "ContentType");
    if (!key || !type) return xml::Flow::proceed;
    std::string_view name = *key;
    if (!is_default) {
      while (name.starts_with('/')) name.remove_prefix(1);
    }
    auto& map = is_default ? types.defaults : types.overrides;
    if (!map.insert_or_assign(ascii_lower(name), std::move(*type)).second) types.repeated = true;
    return xml::Flow::proceed;
  });
  if (!walked) return std::unexpected(walked.error());
  return types;
}

std::optional<std::string> ContentTypes::of(std::string_view part_name) const {
  const std::string name = ascii_lower(part_name);
  if (auto it = overrides.find(name); it != overrides.end()) return it->second;
  const std::string_view last = last_segment(name);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (auto it = defaults.find(std::string(last.substr(dot + 1))); it != defaults.end()) return it->second;
  return std::nullopt;
}

Result<std::vector<Relationship>> relationships(std::string_view part) {
  std::vector<Relationship> list;
  auto walked = xml::walk(part, [&](const xml::XmlEvent& event) -> Result<xml::Flow> {
    if (event.type != xml::XmlEvent::Type::start || event.tag->local_name() != "Relationship") return xml::Flow::proceed;
    Relationship rel;
    const std::string type = xml::attr(*event.tag, "Type").value_or("");
    rel.kind = ascii_lower(last_segment(type));
    rel.id = xml::attr(*event.tag, "Id").value_or("");
    rel.target = xml::attr(*event.tag, "Target").value_or("");
    rel.external = unicode::iequals_ascii(xml::attr(*event.tag, "TargetMode").value_or(""), "External");
    list.push_back(std::move(rel));
    return xml::Flow::proceed;
  });
  if (!walked) return std::unexpected(walked.error());
  return list;
}

Result<std::map<std::string, Relationship>> rels_by_id(const Archive& archive, std::string_view part_name) {
  std::map<std::string, Relationship> map;
  const auto slash = part_name.rfind('/');
  const std::string rels_name = slash == std::string_view::npos
                                    ? "_rels/" + std::string(part_name) + ".rels"
                                    : std::string(part_name.substr(0, slash)) + "/_rels/" +
                                          std::string(part_name.substr(slash + 1)) + ".rels";
  auto part = part_xml(archive, rels_name);
  if (!part) return std::unexpected(part.error());
  if (!*part) return map;
  auto list = relationships(**part);
  if (!list) return std::unexpected(list.error());
  for (Relationship& rel : *list) {
    std::string id = rel.id;
    map.insert_or_assign(std::move(id), std::move(rel));
  }
  return map;
}

std::string resolve(std::string_view source, std::string_view target) {
  target = target.substr(0, target.find('#'));
  std::vector<std::string_view> segments;
  const auto split_into = [&](std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
      if (segment == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  if (!target.starts_with('/')) {
    const auto slash = source.rfind('/');
    if (slash != std::string_view::npos) split_into(source.substr(0, slash));
  }
  split_into(target);
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

Result<PartClass> classify(std::string_view content_type) {
  const std::string type = ascii_lower(unicode::trim_white_space(content_type.substr(0, content_type.find(';'))));
  if (contains(type, "vba") || contains(type, "macro")) return refuse(contains_message("macros"));
  if (contains(type, "oleobject")) return refuse(contains_message("an embedded OLE object"));
  if (contains(type, "activex")) return refuse(contains_message("an ActiveX control"));
  if (contains(type, "webextension")) return refuse(contains_message("an Office add-in"));
  if (contains(type, "externallink")) return refuse(contains_message("a link to another workbook"));
  if (type.ends_with("spreadsheetml.connections+xml") || type.ends_with("spreadsheetml.querytable+xml")) {
    return refuse(contains_message("a data connection that can fetch from outside"));
  }
  if (type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") {
    return PartClass{PartClass::Type::embedded, Kind::docx};
  }
  if (type == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") {
    return PartClass{PartClass::Type::embedded, Kind::xlsx};
  }
  if (type == "application/vnd.openxmlformats-officedocument.presentationml.presentation") {
    return PartClass{PartClass::Type::embedded, Kind::pptx};
  }
  if (type.ends_with("+xml") || type == "text/xml" || type == "application/xml" ||
      type == "application/vnd.openxmlformats-officedocument.vmldrawing") {
    return PartClass{PartClass::Type::xml};
  }
  if (type.starts_with("image/") || contains(type, "font") || contains(type, "printersettings") ||
      type == "application/vnd.openxmlformats-package.digital-signature-origin" ||
      type == "application/vnd.openxmlformats-officedocument.spreadsheetml.customproperty") {
    return PartClass{PartClass::Type::opaque};
  }
  return refuse("the document contains a part of a kind Tidemark does not accept (" + clean_text(type, 100) + ")");
}

Result<std::optional<std::string>> part_xml(const Archive& archive, std::string_view part_name) {
  const Entry* entry = archive.find(part_name);
  if (entry == nullptr) return std::optional<std::string>();
  auto bytes = archive.read(*entry);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<Package>> open(std::string_view bytes) {
  auto archive = Archive::open(bytes);
  if (!archive) return std::unexpected(archive.error());
  const Entry* types_entry = archive->find("[Content_Types].xml");
  const Entry* rels_entry = archive->find("_rels/.rels");
  if (types_entry == nullptr || rels_entry == nullptr) return std::optional<Package>();

  auto types_part = archive->read(*types_entry);
  if (!types_part) return std::unexpected(types_part.error());
  auto types = ContentTypes::parse(*types_part);
  if (!types) return std::unexpected(types.error());
  if (types->repeated) return refuse("the document declares a part's type twice");

  auto rels_part = archive->read(*rels_entry);
  if (!rels_part) return std::unexpected(rels_part.error());
  auto rels = relationships(*rels_part);
  if (!rels) return std::unexpected(rels.error());
  const Relationship* office = nullptr;
  int count = 0;
  for (const Relationship& rel : *rels) {
    if (rel.kind == "officedocument" && !rel.external) {
      office = &rel;
      ++count;
    }
  }
  if (count != 1) return std::optional<Package>();
  std::string main_part = resolve("", office->target);
  if (archive->find(main_part) == nullptr) return refuse("the document's main part is missing");

  const std::string main_type = ascii_lower(types->of(main_part).value_or(""));
  std::variant<Kind, std::string> main = std::string(contains(main_type, "macroenabled") ? "a macro-enabled Office file"
                                                                                          : "an Office file of another kind");
  for (const MainType& known : kMainTypes) {
    if (main_type != known.content_type) continue;
    if (known.kind) {
      main = *known.kind;
    } else {
      main = std::string(known.description);
    }
    break;
  }
  return std::optional<Package>(Package{std::move(*archive), std::move(*types), std::move(main_part), std::move(main)});
}

Result<void> check(const Package& package, int depth, std::uint64_t& budget) {
  const Archive& archive = package.archive;
  const auto take_budget = [&](const Entry& entry) -> Result<void> {
    if (budget < entry.size) return refuse("the document expands to more than Tidemark checks");
    budget -= entry.size;
    return {};
  };
  for (const Entry& entry : archive.entries()) {
    if (entry.name.ends_with('/') || unicode::iequals_ascii(entry.name, "[Content_Types].xml")) continue;
    const std::string lower = ascii_lower(entry.name);
    const std::string_view last = last_segment(lower);
    if (contains(lower, "vbaproject") || last.starts_with("vbadata")) return refuse(contains_message("macros"));
    if (last.starts_with("oleobject")) return refuse(contains_message("an embedded OLE object"));
    for (std::size_t start = 0;;) {
      const auto slash = lower.find('/', start);
      if (std::string_view(lower).substr(start, slash == std::string::npos ? lower.npos : slash - start) == "activex") {
        return refuse(contains_message("an ActiveX control"));
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }

    const auto type = package.content_types.of(entry.name);
    PartClass cls{PartClass::Type::opaque};
    if (!type) {
      if (!lower.starts_with("[trash]/")) return refuse("the document has a part with no declared type");
    } else {
      auto classified = classify(*type);
      if (!classified) return std::unexpected(classified.error());
      cls = *classified;
    }
    const bool is_rels = lower.ends_with(".rels");
    if (is_rels && cls.type != PartClass::Type::xml) return refuse("the document has a malformed relationships part");

    if (cls.type == PartClass::Type::embedded) {
      if (depth >= 1) return refuse("the document embeds documents inside embedded documents");
      if (auto taken = take_budget(entry); !taken) return taken;
      if (auto embedded = check_embedded(archive, entry, cls.embedded_kind, budget); !embedded) return embedded;
      continue;
    }
    if (auto taken = take_budget(entry); !taken) return taken;
    auto bytes = archive.read(entry);
    if (!bytes) return std::unexpected(bytes.error());
    if (cls.type == PartClass::Type::opaque) continue;

    ActiveContentVisitor visitor;
    auto walked = xml::walk(*bytes, std::ref(visitor));
    if (!walked) return walked;
    if (auto finished = visitor.finish(); !finished) return finished;
    if (is_rels) {
      if (auto rules = check_relationships(package, entry.name, *bytes); !rules) return rules;
    }
  }
  return {};
}

}  // namespace bramble::file_guard::ooxml
