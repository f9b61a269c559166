/*
 * Writes the JSON answer that parse_guest_reply reads. A failed result becomes a single "refused"
 * member holding the error message. A report becomes a single "accepted" object with kind, bytes,
 * each count that has a value, and the text when present. The message and text go through
 * append_json_string, while the kind name is written between quotes as it is.
 */
#include "bramble/core/json_text.hpp"
#include "bramble/file_guard/inspect.hpp"

namespace bramble::file_guard {

std::string write_guest_reply(const Result<Report>& result) {
  std::string out;
  if (!result) {
    out = "{\"refused\":";
    core::append_json_string(out, result.error().message);
    out += "}";
    return out;
  }
  const Report& report = *result;
  out = "{\"accepted\":{\"kind\":\"";
  out += report.kind.name();
  out += "\",\"bytes\":" + std::to_string(report.bytes);
  const auto field = [&](const char* key, const std::optional<std::uint32_t>& value) {
    if (!value) return;
    out += ",\"";
    out += key;
    out += "\":" + std::to_string(*value);
  };
  field("pages", report.pages);
  field("width", report.width);
  field("height", report.height);
  field("sheets", report.sheets);
  field("slides", report.slides);
  field("rows", report.rows);
  if (report.text) {
    out += ",\"text\":";
    core::append_json_string(out, *report.text);
  }
  out += "}}";
  return out;
}

}  // namespace bramble::file_guard
