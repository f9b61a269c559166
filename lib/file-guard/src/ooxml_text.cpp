#include <algorithm>

#include "bramble/file_guard/helpers.hpp"
#include "bramble/file_guard/ooxml.hpp"
#include "unicode.hpp"

namespace bramble::file_guard::ooxml {
namespace {

constexpr std::size_t kTextBytes = 16'000;
constexpr std::size_t kCells = 400;
constexpr std::size_t kValueBytes = 1'000;

void append_capped(std::string& buffer, std::string_view text, std::size_t cap) {
  if (buffer.size() >= cap) return;
  buffer.append(unicode::utf8_prefix(text, cap - buffer.size()));
}

// Word and slide text: `t` runs, tabs, breaks and paragraph ends.
Result<void> run_text(std::string_view part, std::string& buffer) {
  bool in_t = false;
  auto walked = xml::walk(part, [&](const xml::XmlEvent& event) -> Result<xml::Flow> {
    using Type = xml::XmlEvent::Type;
    if (event.type == Type::start) {
      const std::string_view local = event.tag->local_name();
      if (local == "t") {
        in_t = true;
      } else if (local == "tab") {
        append_capped(buffer, " ", kTextBytes);
      } else if (local == "br") {
        append_capped(buffer, "\n", kTextBytes);
      }
    } else if (event.type == Type::end) {
      if (event.text == "t") {
        in_t = false;
      } else if (event.text == "p") {
        append_capped(buffer, "\n", kTextBytes);
      }
    } else if (in_t) {
      append_capped(buffer, event.text, kTextBytes);
    }
    return buffer.size() < kTextBytes ? xml::Flow::proceed : xml::Flow::stop;
  });
  return walked;
}

// The prefixed relationship ids of the start tags named `local`, in document order.
Result<std::vector<std::string>> list_ids(std::string_view part, std::string_view local) {
  std::vector<std::string> ids;
  auto walked = xml::walk(part, [&](const xml::XmlEvent& event) -> Result<xml::Flow> {
    if (event.is_start(local)) {
      if (auto id = xml::rel_id(*event.tag)) ids.push_back(std::move(*id));
    }
    return xml::Flow::proceed;
  });
  if (!walked) return std::unexpected(walked.error());
  return ids;
}

Result<std::string> read_main(const Package& package, const char* missing) {
  auto part = part_xml(package.archive, package.main_part);
  if (!part) return std::unexpected(part.error());
  if (!*part) return refuse(missing);
  return std::move(**part);
}

Result<void> presentation_text(const Package& package, Report& report, std::string& buffer) {
  auto main = read_main(package, "the presentation is missing");
  if (!main) return std::unexpected(main.error());
  auto ids = list_ids(*main, "sldId");
  if (!ids) return std::unexpected(ids.error());
  report.slides = static_cast<std::uint32_t>(ids->size());
  auto rels = rels_by_id(package.archive, package.main_part);
  if (!rels) return std::unexpected(rels.error());
  for (const std::string& id : *ids) {
    if (buffer.size() >= kTextBytes) break;
    const auto rel = rels->find(id);
    if (rel == rels->end()) continue;
    auto slide = part_xml(package.archive, resolve(package.main_part, rel->second.target));
    if (!slide) return std::unexpected(slide.error());
    if (!*slide) continue;
    if (auto walked = run_text(**slide, buffer); !walked) return walked;
    buffer.push_back('\n');
  }
  return {};
}

struct Cell {
  bool shared = false;
  std::uint64_t index = 0;
  std::string literal;
};

std::optional<std::uint64_t> parse_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

Result<std::vector<std::vector<Cell>>> sheet_cells(std::string_view part) {
  std::vector<std::vector<Cell>> rows;
  std::string type;
  std::optional<std::string> value;
  std::size_t count = 0;
  auto walked = xml::walk(part, [&](const xml::XmlEvent& event) -> Result<xml::Flow> {
    using Type = xml::XmlEvent::Type;
    if (event.type == Type::start) {
      const std::string_view local = event.tag->local_name();
      if (local == "row") {
        rows.emplace_back();
      } else if (local == "c") {
        type = xml::attr(*event.tag, "t").value_or("");
        value.reset();
      } else if ((local == "v" || local == "t") && !value) {
        value = std::string();
      }
    } else if (event.type == Type::text) {
      if (value) append_capped(*value, event.text, kValueBytes);
    } else if (event.text == "c") {
      std::optional<std::string> taken = std::move(value);
      value.reset();
      if (taken && !rows.empty()) {
        const std::string trimmed(unicode::trim_white_space(*taken));
        Cell cell;
        const auto index = type == "s" ? parse_index(trimmed) : std::nullopt;
        if (index) {
          cell.shared = true;
          cell.index = *index;
        } else {
          cell.literal = trimmed;
        }
        rows.back().push_back(std::move(cell));
        ++count;
      }
    }
    return count < kCells ? xml::Flow::proceed : xml::Flow::stop;
  });
  if (!walked) return std::unexpected(walked.error());
  return rows;
}

Result<std::map<std::uint64_t, std::string>> shared_strings(std::string_view part, const std::vector<std::uint64_t>& needed) {
  std::map<std::uint64_t, std::string> map;
  std::optional<std::string> item;
  bool in_t = false, in_phonetic = false;
  std::uint64_t counter = 0;
  const std::uint64_t largest = needed.back();
  auto walked = xml::walk(part, [&](const xml::XmlEvent& event) -> Result<xml::Flow> {
    using Type = xml::XmlEvent::Type;
    if (event.type == Type::start) {
      const std::string_view local = event.tag->local_name();
      if (local == "si") {
        item = std::string();
      } else if (local == "rPh") {
        in_phonetic = true;
      } else if (local == "t") {
        in_t = !in_phonetic;
      }
    } else if (event.type == Type::text) {
      if (in_t && item) append_capped(*item, event.text, kValueBytes);
    } else if (event.text == "t") {
      in_t = false;
    } else if (event.text == "rPh") {
      in_phonetic = false;
    } else if (event.text == "si") {
      std::string taken = item.value_or("");
      item.reset();
      if (std::binary_search(needed.begin(), needed.end(), counter)) map[counter] = std::move(taken);
      ++counter;
    }
    return counter <= largest ? xml::Flow::proceed : xml::Flow::stop;
  });
  if (!walked) return std::unexpected(walked.error());
  return map;
}

Result<void> workbook_text(const Package& package, Report& report, std::string& text) {
  auto main = read_main(package, "the workbook is missing");
  if (!main) return std::unexpected(main.error());
  auto ids = list_ids(*main, "sheet");
  if (!ids) return std::unexpected(ids.error());
  report.sheets = static_cast<std::uint32_t>(ids->size());
  auto rels = rels_by_id(package.archive, package.main_part);
  if (!rels) return std::unexpected(rels.error());
  if (ids->empty() || rels->empty()) return {};
  const auto first = rels->find(ids->front());
  if (first == rels->end()) return {};
  auto sheet = part_xml(package.archive, resolve(package.main_part, first->second.target));
  if (!sheet) return std::unexpected(sheet.error());
  if (!*sheet) return {};
  auto rows = sheet_cells(**sheet);
  if (!rows) return std::unexpected(rows.error());

  std::vector<std::uint64_t> needed;
  for (const auto& row : *rows) {
    for (const Cell& cell : row) {
      if (cell.shared) needed.push_back(cell.index);
    }
  }
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  std::map<std::uint64_t, std::string> strings;
  if (!needed.empty()) {
    const Relationship* table = nullptr;
    for (const auto& [id, rel] : *rels) {
      if (rel.kind == "sharedstrings") {
        table = &rel;
        break;
      }
    }
    if (table != nullptr) {
      auto part = part_xml(package.archive, resolve(package.main_part, table->target));
      if (!part) return std::unexpected(part.error());
      if (*part) {
        auto map = shared_strings(**part, needed);
        if (!map) return std::unexpected(map.error());
        strings = std::move(*map);
      }
    }
  }
  bool first_row = true;
  for (const auto& row : *rows) {
    if (row.empty()) continue;
    if (text.size() >= kTextBytes) break;
    if (!first_row) text += " / ";
    first_row = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += " | ";
      if (row[i].shared) {
        if (auto it = strings.find(row[i].index); it != strings.end()) text += it->second;
      } else {
        text += row[i].literal;
      }
    }
  }
  return {};
}

}  // namespace

Result<void> inspect(Kind kind, std::string_view bytes, Report& report) {
  const std::string expected = with_article(kind.label());
  auto package = open(bytes);
  if (!package) return std::unexpected(package.error());
  if (!*package) return refuse("the file is named as " + expected + " but its contents are a ZIP archive");
  if (const auto* description = std::get_if<std::string>(&(*package)->main)) {
    return refuse("the file is named as " + expected + " but its contents are " + *description);
  }
  const Kind main = std::get<Kind>((*package)->main);
  if (main != kind) {
    return refuse("the file is named as " + expected + " but its contents are " + with_article(main.label()));
  }
  std::uint64_t budget = kExpansionBudget;
  if (auto checked = check(**package, 0, budget); !checked) return checked;

  std::string text;
  Result<void> gathered;
  if (kind == Kind::docx) {
    auto part = read_main(**package, "the document's main part is missing");
    if (!part) return std::unexpected(part.error());
    gathered = run_text(*part, text);
  } else if (kind == Kind::pptx) {
    gathered = presentation_text(**package, report, text);
  } else {
    gathered = workbook_text(**package, report, text);
  }
  if (!gathered) return gathered;
  report.text = clean_text(text, 4000);
  return {};
}

}  // namespace bramble::file_guard::ooxml
