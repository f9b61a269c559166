/*
 * Refuses Office documents whose XML carries content that can run code or fetch from outside:
 * DDE-style field codes, formulas that call out of the workbook, imported chunks, database
 * connections, attached templates, and presentation actions that start programs or macros.
 * ActiveContentVisitor is fed each parse event in document order. It keeps a stack of open fields,
 * a flag for being inside instrText and an optional formula buffer, and text events feed whichever
 * is open. finish must be called after the last event, so fields that never reached a separator or
 * end are still checked.
 */
#include "bramble/file_guard/ooxml.hpp"
#include "unicode.hpp"

namespace bramble::file_guard::ooxml {
namespace {

bool is_formula_element(std::string_view local) {
  return local == "f" || local == "formula" || local == "formula1" || local == "formula2" || local == "definedName";
}

// The white-space separated words of a text (Unicode white space).
std::vector<std::string_view> words(std::string_view text, std::size_t wanted) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size() && out.size() < wanted) {
    const std::size_t at = pos;
    const char32_t c = unicode::next(text, pos);
    if (unicode::is_white_space(c)) {
      if (word_start != std::string_view::npos) {
        out.push_back(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word running to the end of the text has no white space after it, so it is added here.
  if (word_start != std::string_view::npos && out.size() < wanted) out.push_back(text.substr(word_start));
  return out;
}

bool has_action_prefix(std::string_view value) {
  const std::string lower = unicode::ascii_lower(unicode::trim_white_space(value));
  return lower.starts_with("ppaction://program") || lower.starts_with("ppaction://macro") ||
         lower.starts_with("ppaction://ole");
}

}  // namespace

// Only the first word, the field name, decides; it is compared upper-case with surrounding quotes
// stripped. Empty or blank instructions pass.
Result<void> check_field(std::string_view instruction) {
  const auto parts = words(instruction, 2);
  if (parts.empty()) return {};
  std::string_view name = parts[0];
  while (name.starts_with('"')) name.remove_prefix(1);
  while (name.ends_with('"')) name.remove_suffix(1);
  const std::string upper = unicode::ascii_upper(name);
  if (upper == "DDE" || upper == "DDEAUTO" || upper == "LINK" || upper == "IMPORT") {
    return refuse("the document has a " + upper + " field, which can run a program or fetch from outside when it updates");
  }
  // An include whose argument, after leading quotes, starts with cid: in any case passes, e.g.
  // INCLUDEPICTURE "cid:img1". Any other argument, or none, is refused.
  if (upper == "INCLUDETEXT" || upper == "INCLUDEPICTURE") {
    if (parts.size() >= 2) {
      std::string_view argument = parts[1];
      while (argument.starts_with('"')) argument.remove_prefix(1);
      if (unicode::ascii_lower(argument).starts_with("cid:")) return {};
    }
    return refuse("the document has an " + upper + " field, which fetches from outside when it updates");
  }
  return {};
}

// Scans for function calls, ignoring text inside quoted strings and quoted names. It refuses a '|'
// outside quotes, a call with the _XLL. prefix, or a call to any name in kOutside.
Result<void> check_formula(std::string_view formula) {
  std::size_t pos = 0;
  while (pos < formula.size()) {
    const char c = formula[pos];
    // If the closing quote is missing, pos runs to the end and the scan stops.
    if (c == '"' || c == '\'') {
      // A quoted run; a doubled quote stands for one inside it.
      ++pos;
      while (pos < formula.size()) {
        if (formula[pos] == c) {
          if (pos + 1 < formula.size() && formula[pos + 1] == c) {
            pos += 2;
            continue;
          }
          break;
        }
        ++pos;
      }
      // Steps over the closing quote.
      ++pos;
      continue;
    }
    if (c == '|') return refuse("the workbook has a formula that uses DDE to run a program");
    std::size_t after = pos;
    const char32_t first = unicode::next(formula, after);
    // A name starts with an underscore or letter and continues through underscores, dots and
    // alphanumerics. It counts as a call only when the next character that is not white space is
    // '('.
    if (first == '_' || unicode::is_alphabetic(first)) {
      std::size_t end = after;
      while (end < formula.size()) {
        std::size_t probe = end;
        const char32_t n = unicode::next(formula, probe);
        if (!(n == '_' || n == '.' || unicode::is_alphanumeric(n))) break;
        end = probe;
      }
      std::string name = unicode::ascii_upper(formula.substr(pos, end - pos));
      std::size_t look = end;
      while (look < formula.size()) {
        std::size_t probe = look;
        if (!unicode::is_white_space(unicode::next(formula, probe))) break;
        look = probe;
      }
      if (look < formula.size() && formula[look] == '(') {
        // Both prefixes are six characters long. Stripping them lets "_xlfn.WEBSERVICE (A1)"
        // compare as WEBSERVICE and be refused.
        if (name.starts_with("_XLFN.") || name.starts_with("_XLWS.")) name.erase(0, 6);
        if (name.starts_with("_XLL.")) return refuse("the workbook has a formula that calls an add-in");
        static constexpr std::string_view kOutside[] = {"CALL", "EXEC", "REGISTER", "REGISTER.ID", "RTD", "IMAGE", "WEBSERVICE"};
        for (std::string_view refused : kOutside) {
          if (name == refused) return refuse("the workbook has a formula that calls out of the workbook (" + name + ")");
        }
      }
      pos = end;
      continue;
    }
    // Any other character, a digit included, is skipped one code point at a time.
    pos = after;
  }
  return {};
}

Result<xml::Flow> ActiveContentVisitor::operator()(const xml::XmlEvent& event) {
  using Type = xml::XmlEvent::Type;
  if (event.type == Type::start) {
    const xml::StartTag& tag = *event.tag;
    const std::string_view local = tag.local_name();
    // Opening a formula element starts an empty buffer, replacing any buffer already open.
    if (is_formula_element(local)) {
      formula_ = std::string();
    } else if (local == "fldChar") {
      const auto type = xml::attr(tag, "fldCharType");
      if (type == "begin") {
        // A new field that starts while the enclosing field is still collecting, with only white
        // space as its instruction, means the inner field supplies the outer field's name, which
        // check_field could never see.
        if (!fields_.empty() && fields_.back().collecting && unicode::trim_white_space(fields_.back().instr).empty()) {
          return refuse("the document has a field whose name is built by another field, a way to hide DDE");
        }
        fields_.push_back(Field{});
      } else if (type == "separate") {
        // The instruction ends at the separator, so it is checked now. The text that follows, the
        // field's displayed result, is not collected.
        if (!fields_.empty() && fields_.back().collecting) {
          if (auto checked = check_field(fields_.back().instr); !checked) return std::unexpected(checked.error());
          fields_.back().collecting = false;
        }
      } else if (type == "end") {
        if (!fields_.empty()) {
          const Field field = std::move(fields_.back());
          fields_.pop_back();
          // A field that ended without a separator is checked here.
          if (field.collecting) {
            if (auto checked = check_field(field.instr); !checked) return std::unexpected(checked.error());
          }
        }
      }
    } else if (local == "instrText") {
      in_instruction_ = true;
      // An instrText with no collecting field open starts a field of its own, so its text is still
      // checked.
      if (fields_.empty() || !fields_.back().collecting) fields_.push_back(Field{});
    } else if (local == "fldSimple") {
      if (auto checked = check_field(xml::attr(tag, "instr").value_or("")); !checked) return std::unexpected(checked.error());
    } else if (local == "altChunk") {
      return refuse("the document contains an imported HTML, RTF or email chunk");
    } else if (local == "connectString") {
      return refuse("the document contains a database connection");
    } else if (local == "attachedTemplate") {
      return refuse("the document contains an attached template");
    }
    // Checked on every start tag, whatever its element.
    if (const auto action = xml::attr(tag, "action"); action && has_action_prefix(*action)) {
      return refuse("the presentation has an action that runs a program or macro");
    }
    return xml::Flow::proceed;
  }
  if (event.type == Type::end) {
    // For end events, event.text is compared with element names.
    if (is_formula_element(event.text)) {
      if (formula_) {
        const std::string formula = std::move(*formula_);
        formula_.reset();
        if (auto checked = check_formula(formula); !checked) return std::unexpected(checked.error());
      }
    } else if (event.text == "instrText") {
      in_instruction_ = false;
    }
    return xml::Flow::proceed;
  }
  // Any other event is treated as text. It is appended to the innermost field while inside
  // instrText, and to the formula buffer while one is open.
  if (in_instruction_ && !fields_.empty()) fields_.back().instr.append(event.text);
  if (formula_) formula_->append(event.text);
  return xml::Flow::proceed;
}

// Checks fields still collecting when the stream ends; fields already checked at their separator
// are skipped.
Result<void> ActiveContentVisitor::finish() const {
  for (const Field& field : fields_) {
    if (!field.collecting) continue;
    if (auto checked = check_field(field.instr); !checked) return checked;
  }
  return {};
}

}  // namespace bramble::file_guard::ooxml
