/*
 * Checks the bytes of a text file. Empty files, UTF-16 byte order marks, invalid UTF-8, NUL bytes
 * and other control bytes are refused, and the remaining text goes through clean_text with 4000 to
 * fill report.text. For CSV files, inspect also splits the text into cells and records and runs
 * check_cell on every cell, so that none begins like a spreadsheet formula that calls out. It
 * stores the count of non-blank records in report.rows.
 */
#include "bramble/file_guard/text_check.hpp"

#include <string>

#include "bramble/file_guard/helpers.hpp"
#include "unicode.hpp"

namespace bramble::file_guard::text {
namespace {

bool is_formula_start(char32_t c) {
  return c == '=' || c == '@' || c == '\t' || c == '\n' || c == '\r' || c == 0xFF1D || c == 0xFF20;
}
bool is_sign(char32_t c) { return c == '+' || c == '-' || c == 0xFF0B || c == 0xFF0D; }
bool is_call_mark(char32_t c) {
  return c == '!' || c == '(' || c == '[' || c == '|' || c == 0xFF01 || c == 0xFF08 || c == 0xFF3B || c == 0xFF5C;
}

std::string escape_first(char32_t c) {
  if (c == '\t') return "\\t";
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Prepends one hex digit per four bits; the loop runs at least once, so a zero value still gives
  // "0".
  for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
  return "\\u{" + hex + "}";
}

}  // namespace

// Leading spaces are skipped and the first character then decides. A formula start refuses the
// cell if any call mark follows it, e.g. "=SUM(A1)". A sign refuses it only when a call mark
// follows and some character is not numeric-like, so "-(5)" passes while "+cmd|x" is refused. An
// empty or all-space cell passes.
Result<void> check_cell(std::string_view cell, std::uint32_t row, std::uint32_t column) {
  std::size_t pos = 0;
  while (pos < cell.size() && cell[pos] == ' ') ++pos;
  if (pos >= cell.size()) return {};
  const char32_t first = unicode::next(cell, pos);
  const std::string_view rest = cell.substr(pos);
  bool refused = false;
  if (is_formula_start(first)) {
    for (std::size_t at = 0; at < rest.size() && !refused;) refused = is_call_mark(unicode::next(rest, at));
  } else if (is_sign(first)) {
    bool has_mark = false, numeric_like = true;
    for (std::size_t at = 0; at < rest.size();) {
      const char32_t c = unicode::next(rest, at);
      if (is_call_mark(c)) has_mark = true;
      const bool numeric = (c >= '0' && c <= '9') || unicode::is_white_space(c) ||
                           std::u32string_view(U".,()%/:+-eE$\u20AC\u00A3\u00A5").find(c) != std::u32string_view::npos;
      if (!numeric) numeric_like = false;
    }
    refused = has_mark && !numeric_like;
  }
  if (!refused) return {};
  return refuse("the CSV file has a cell (row " + std::to_string(row) + ", column " + std::to_string(column) +
                ") starting with \"" + escape_first(first) +
                "\" that spreadsheet apps would run as a formula able to fetch from the internet or start a program");
}

Result<void> inspect(Kind kind, std::string_view bytes, Report& report) {
  const std::string label(kind.label());
  if (bytes.empty()) return refuse("the file is empty");
  if (bytes.size() >= 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))) {
    return refuse("the " + label + " is UTF-16 text; only UTF-8 text files are accepted");
  }
  std::string_view text = bytes;
  // The UTF-8 byte order mark is dropped before the checks and is not part of report.text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!unicode::is_valid_utf8(text)) return refuse("the " + label + " is not UTF-8 text; only UTF-8 text files are accepted");
  // All characters below U+0080 are single bytes, so the control tests can look at bytes.
  bool has_control = false;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0) return refuse("the " + label + " contains NUL bytes, so it is not plain text");
    // Tab, line feed, form feed and carriage return (0x09, 0x0A, 0x0C, 0x0D) are allowed; every
    // other byte from 0x01 to 0x1F is refused.
    if ((b >= 0x01 && b <= 0x08) || b == 0x0B || (b >= 0x0E && b <= 0x1F)) has_control = true;
  }
  if (has_control) return refuse("the " + label + " contains control characters, so it is not plain text");

  if (kind == Kind::csv) {
    std::string cell;
    bool quoted = false, content = false;
    std::uint32_t row = 1, column = 1, records = 0;
    // Closes a record by checking its last cell, and counts it only if it had content, so a blank
    // line moves row on without adding to records.
    const auto end_record = [&]() -> Result<void> {
      if (auto checked = check_cell(cell, row, column); !checked) return checked;
      if (content || !cell.empty()) ++records;
      ++row;
      column = 1;
      cell.clear();
      content = false;
      return {};
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (quoted) {
        if (c == '"') {
          // A doubled quote inside a quoted cell stands for one quote.
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            cell.push_back('"');
            pos += 2;
            continue;
          }
          quoted = false;
          ++pos;
          continue;  // the next character is handled as outside a quoted cell
        }
        cell.push_back(c);
        ++pos;
        continue;
      }
      if (c == '"') {
        // A quote opens a quoted cell only when the cell so far is spaces, which are dropped;
        // elsewhere, as in ab"c, it is kept as text.
        if (cell.find_first_not_of(' ') == std::string::npos) {
          cell.clear();
          quoted = true;
        } else {
          cell.push_back(c);
        }
        content = true;
        ++pos;
      } else if (c == ',' || c == ';' || c == '\t') {
        if (auto checked = check_cell(cell, row, column); !checked) return checked;
        ++column;
        cell.clear();
        content = true;
        ++pos;
      } else if (c == '\n') {
        if (auto ended = end_record(); !ended) return ended;
        ++pos;
      } else if (c == '\r') {
        if (auto ended = end_record(); !ended) return ended;
        // CR LF counts as one line break.
        pos += (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      } else {
        cell.push_back(c);
        content = true;
        ++pos;
      }
    }
    // The last cell and record; a final line break adds none.
    if (auto checked = check_cell(cell, row, column); !checked) return checked;
    // Example: "a,b\n\nc" checks cells on rows 1 and 3 and sets rows to 2.
    if (content || !cell.empty()) ++records;
    report.rows = records;
  }
  report.text = clean_text(text, 4000);
  return {};
}

}  // namespace bramble::file_guard::text
