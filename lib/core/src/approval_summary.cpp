/*
 * Turns a tool call awaiting approval into the one-line sentence the user approves, plus the
 * preview path and the trimmed justification shown with it. approval_summary picks a template by
 * tool name and fills it from the model's arguments and, where the tool resolved them, its
 * details. Missing or mistyped values read as "?". Model-derived values pass through
 * escape_controls, which writes tabs, line breaks and invisible or direction-changing characters
 * as visible escapes, so that a value cannot break or disguise the sentence. The small JSON
 * readers accept a null or non-object input.
 */
#include "bramble/core/approval_summary.hpp"

#include "bramble/core/project_folders.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bramble::core {
namespace {

using nlohmann::json;

// Decodes one UTF-8 scalar at `i` (advancing it); ill-formed bytes read as themselves.
std::uint32_t next_scalar(std::string_view s, std::size_t& i) {
  // The sequence length comes from the lead byte alone. A length that would run past the end, or a
  // missing continuation byte, falls back to the lead byte read as itself with length 1. For 0xC3
  // 0xA9: length 2, start value 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      len = 1;
      cp = b;
      break;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

// C0 and C1 controls, the soft hyphen, and the zero-width, line and paragraph separator,
// bidirectional mark, embedding, override and isolate characters, plus the byte order mark:
// characters that show nothing or change how the surrounding text is ordered.
bool is_hidden(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// Unicode White_Space characters, used to trim justifications beyond ASCII spaces.
bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// "{}" placeholders filled in order. Every fill is model-written (directly, or resolved from
// the model's arguments), so each one is made visible with escape_controls: a line break or a
// direction override must not let a card misstate what is approved.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  // Each "{}" takes the next value. Once the values run out, further "{}" are copied as they
  // stand, and extra values are ignored. Only the values are escaped, never the template. For
  // example, filling "Rename \"{}\" to \"{}\"" with a line break in the first value writes that
  // break as a backslash and n.
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && value != values.end()) {
      out += escape_controls(*value++);
      ++i;
    } else {
      out.push_back(templ[i]);
    }
  }
  return out;
}

// A missing key, a wrong type or no object all read as "?", the mark the summaries show for
// unknown values.
std::string text_of(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return "?";
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return "?";
  return it->get<std::string>();
}

// True only for a boolean true; absent or non-boolean values count as false.
bool flag_of(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return false;
  auto it = object->find(key);
  return it != object->end() && it->is_boolean() && it->get<bool>();
}

const json* member(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Non-string elements are skipped without notice.
std::vector<std::string> strings_of(const json* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Wraps each string in double quotes without escaping it; callers apply escape_controls to the
// joined text.
std::string quoted_list(const json* list) {
  std::vector<std::string> quoted;
  for (const auto& item : strings_of(list)) quoted.push_back("\"" + item + "\"");
  return join(quoted, ", ");
}

// Trims only ASCII white space; approval_justification uses the wider Unicode set.
std::string trim_ascii(std::string_view s) {
  auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The account comes from the resolved details, else from the arguments. For the two known provider
// strings a service label is added; for the second one the label depends on whether the tool name
// starts with "calendar_". Any other provider, or none, gives the bare account.
std::string account_label(std::string_view tool, const json& args, const json* details) {
  std::string account = text_of(details, "account");
  if (account == "?") account = text_of(&args, "account");
  const json* provider = member(details, "provider");
  if (provider == nullptr || !provider->is_string()) return account;
  std::string label;
  if (*provider == "microsoft") label = "Outlook";
  else if (*provider == "google") label = tool.size() > 8 && tool.starts_with("calendar_") ? "Google Calendar" : "Gmail";
  else return account;
  return label + " (" + account + ")";
}

// Each recipient is reduced to its bare address, so the card shows the address itself rather than
// a display name; the result is "?" when there are none.
std::string address_list(const json& args, std::string_view key) {
  std::vector<std::string> addresses;
  for (const auto& recipient : strings_of(member(&args, key))) addresses.push_back(addr_spec(recipient));
  auto joined = join(addresses, ", ");
  return joined.empty() ? "?" : joined;
}

std::string list_field(const json* details, std::string_view key) {
  auto joined = join(strings_of(member(details, key)), ", ");
  return joined.empty() ? "?" : joined;
}

// Drops everything up to the first "/" and then a leading "thread/". For example,
// "acct/thread/abc" gives "abc"; with no slash, the whole id (or "?") is kept.
std::string thread_short_form(const json& args) {
  std::string thread = text_of(&args, "thread_id");
  auto slash = thread.find('/');
  if (slash == std::string::npos) return thread;
  std::string rest = thread.substr(slash + 1);
  if (rest.starts_with("thread/")) rest.erase(0, 7);
  return rest;
}

// Names the element by its role, adding its name in quotes when a non-empty one is known.
std::string browser_element(const json* details) {
  std::string role = text_of(details, "role");
  std::string name = text_of(details, "name");
  if (!name.empty() && name != "?") return fill("the {} \"{}\"", {role, name});
  return fill("the {}", {role});
}

// Integers only; a negative signed value or any non-integer gives none.
std::optional<std::uint64_t> non_negative(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto v = value->get<std::int64_t>();
  return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

// Counts come from the resolved details; without a usable count the sentence keeps "? email
// threads". Actions are listed in a fixed order and joined with "; ", or "?" when there are none.
// For example, threads 1, archive true and star false give "Organise 1 email thread in X: archive
// it (out of the Inbox); unstar it. Nothing is deleted, and it can be undone."
std::string organise_summary(const json& args, const json* details) {
  std::string count = "? email threads";
  std::string pronoun = "them";
  if (auto n = non_negative(member(details, "threads"))) {
    count = std::to_string(*n) + " email thread" + (*n == 1 ? "" : "s");
    pronoun = *n == 1 ? "it" : "them";
  }
  std::vector<std::string> actions;
  if (auto* move = member(details, "move_to"); move && move->is_string()) {
    actions.push_back("move " + pronoun + " to \"" + escape_controls(move->get<std::string>()) + "\"");
  }
  if (auto* archive = member(details, "archive"); archive && archive->is_boolean() && archive->get<bool>()) {
    actions.push_back("archive " + pronoun + " (out of the Inbox)");
  }
  if (auto* mark = member(details, "mark"); mark && mark->is_string()) {
    if (*mark == "unread") actions.push_back("mark " + pronoun + " unread");
    else if (*mark == "read") actions.push_back("mark " + pronoun + " read");
  }
  if (auto* star = member(details, "star"); star && star->is_boolean()) {
    actions.push_back((star->get<bool>() ? "star " : "unstar ") + pronoun);
  }
  if (auto tags = strings_of(member(details, "add_tags")); !tags.empty()) {
    actions.push_back("tag " + pronoun + " " + escape_controls(quoted_list(member(details, "add_tags"))));
  }
  if (auto tags = strings_of(member(details, "remove_tags")); !tags.empty()) {
    actions.push_back(std::string("remove the tag") + (tags.size() == 1 ? "" : "s") + " " +
                      escape_controls(quoted_list(member(details, "remove_tags"))));
  }
  std::string action_text = actions.empty() ? "?" : join(actions, "; ");
  std::string out = "Organise " + count + " in " + escape_controls(account_label("email_organise", args, details)) +
                    ": " + action_text + ".";
  // The names in "create" are reported as not existing yet, and the verb agrees with the count:
  // one gives "does", more give "do".
  if (auto created = strings_of(member(details, "create")); !created.empty()) {
    out += " Creates " + escape_controls(quoted_list(member(details, "create"))) + ", which do" +
           (created.size() == 1 ? "es" : "") + " not exist yet.";
  }
  out += " Nothing is deleted, and it can be undone.";
  return out;
}

// One line per resolved file, with each field "?" when missing; a size shows only when it is a
// string, since text_of reads strings only. With no file list, both the count and the list read
// "?" and the noun stays plural.
std::string attachment_summary(const json& args, const json* details) {
  std::vector<std::string> lines;
  if (auto* files = member(details, "files"); files && files->is_array()) {
    for (const auto& file : *files) {
      lines.push_back(fill("\"{}\" ({}, {}) from {} \u2014 \"{}\"",
                           {text_of(&file, "name"), text_of(&file, "kind"), text_of(&file, "size"),
                            text_of(&file, "from"), text_of(&file, "subject")}));
    }
  }
  std::string count = lines.empty() ? "?" : std::to_string(lines.size());
  std::string plural = lines.size() == 1 ? "" : "s";
  std::string list = lines.empty() ? "?" : join(lines, "; ");
  return "Save " + count + " email attachment" + plural + " from " +
         escape_controls(account_label("email_save_attachments", args, details)) +
         " into this project's attachments/email folder, each checked in a sandbox first: " + list;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_scalar(text, i);
    if (cp == '\t') out += "\\t";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (is_hidden(cp)) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      // Builds the digits from the low end by prepending; the hex.empty() test makes zero give one
      // digit.
      for (std::uint32_t v = cp; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xf]);
      out += "\\u{" + hex + "}";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string addr_spec(std::string_view recipient) {
  auto open = recipient.rfind('<');
  auto close = recipient.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return trim_ascii(recipient.substr(open + 1, close - open - 1));
  }
  return trim_ascii(recipient);
}

// Tools are matched by exact name, and the first match wins; unknown tools fall through to a
// generic sentence with the raw JSON arguments. details is null when nothing was resolved, so
// detail() then reads "?".
std::string approval_summary(std::string_view tool, const json& args, const std::optional<json>& resolved) {
  const json* details = resolved ? &*resolved : nullptr;
  auto arg = [&](std::string_view key) { return text_of(&args, key); };
  auto detail = [&](std::string_view key) { return text_of(details, key); };

  if (tool == "remember") {
    auto action = arg("action");
    if (action == "remove") return fill("Remove the project memory line with \"{}\"", {arg("old")});
    if (action == "replace") return fill("Change the project memory line with \"{}\" to \"{}\"", {arg("old"), arg("fact")});
    return fill("Save to project memory ({}): \"{}\"", {arg("section"), arg("fact")});
  }
  if (tool == "edit_docx") {
    const json* operations = member(&args, "operations");
    // Counts the operations only, so a missing or non-array list gives 0 changes. With the
    // overwrite detail the original path is named; otherwise the resolved target is.
    std::size_t n = operations && operations->is_array() ? operations->size() : 0;
    std::string outcome = flag_of(details, "overwrite") ? fill("replace the original \"{}\"", {arg("path")})
                                                        : fill("save a copy as \"{}\"", {detail("target")});
    return fill("Make {} tracked change{} to \"{}\", signed \"{}\", and ",
                {std::to_string(n), n == 1 ? "" : "s", arg("path"), detail("author")}) +
           outcome;
  }
  if (tool == "create_docx" || tool == "create_pdf") return fill("Create the new document \"{}\"", {arg("filename")});
  if (tool == "create_html") {
    if (flag_of(&args, "replace")) {
      return fill("Update \"{}\" (the previous version is kept in the project trash)", {arg("filename")});
    }
    return fill("Create the new page \"{}\"", {arg("filename")});
  }
  if (tool == "create_dashboard") {
    if (flag_of(&args, "replace")) {
      return fill("Replace the dashboard \"dashboards/{}\" (the previous files are kept in the project trash)", {arg("name")});
    }
    return fill("Create the new dashboard \"dashboards/{}\"", {arg("name")});
  }
  if (tool == "rename_file") return fill("Rename \"{}\" to \"{}\"", {arg("from"), arg("to")});
  if (tool == "delete_file") return fill("Move \"{}\" to the project trash", {arg("path")});
  if (tool == "create_skill") {
    return fill("Add the skill \"{}\" to your skill library, for every project: {}", {arg("name"), arg("description")});
  }
  if (tool == "run_python") {
    const json* outputs = member(&args, "output_files");
    // Without an output_files array, the sentence speaks of spreadsheets in general.
    std::string what = outputs && outputs->is_array() ? quoted_list(outputs) : "spreadsheets";
    std::string verb = flag_of(&args, "replace") ? "create or replace (each previous version is kept in the project trash)"
                                                 : "create";
    return "Run sandboxed Python to " + verb + " " + escape_controls(what);
  }
  if (tool == "web_search") return fill("Search the web for \"{}\"", {arg("query")});
  if (tool == "read_web_page") return fill("Send this web address to Firecrawl, which fetches the page: {}", {arg("url")});
  if (tool == "browser_open") {
    // Only an explicit false first_visit gives the open-address wording; true, missing or
    // non-boolean values give the permission wording that names the site.
    const json* first_visit = member(details, "first_visit");
    if (first_visit && first_visit->is_boolean() && !first_visit->get<bool>()) {
      return fill("Open this address in this chat's browser; {} receives all of it: {}", {detail("site"), detail("url")});
    }
    return fill("Let Tidemark use {} in this chat's browser, starting at {}", {detail("site"), detail("url")});
  }
  if (tool == "browser_click") return "Click " + browser_element(details) + fill(" on {}", {detail("origin")});
  if (tool == "browser_type") {
    std::string submit = flag_of(&args, "submit") ? ", then press Enter, which can submit the form" : "";
    return fill("Type \"{}\" into ", {arg("text")}) + browser_element(details) + fill(" on {}", {detail("origin")}) + submit;
  }
  if (tool == "browser_select") {
    return fill("Choose \"{}\" in ", {arg("option")}) + browser_element(details) + fill(" on {}", {detail("origin")});
  }
  if (tool == "browser_upload_file") {
    return fill("Upload \"{}\" ({}) to {}", {detail("path"), detail("size"), detail("site")});
  }
  // The cc clause is left out when no cc address is present. Sending and drafting differ in the
  // verb and in the warning that a sent mail cannot be recalled.
  if (tool == "email_send" || tool == "email_draft") {
    std::string cc = address_list(args, "cc");
    std::string cc_clause = cc == "?" ? "" : " and cc " + escape_controls(cc);
    std::string head = fill(tool == "email_send" ? "SEND an email from {} to {}" : "Create a draft in {} to {}",
                            {account_label(tool, args, details), address_list(args, "to")});
    std::string tail = fill(tool == "email_send"
                                ? " \u2014 subject \"{}\". It leaves your mailbox immediately and cannot be recalled."
                                : " \u2014 subject \"{}\" (the draft is not sent)",
                            {arg("subject")});
    return head + cc_clause + tail;
  }
  // Replies take their recipients and subject from the resolved details, not from the arguments,
  // and show the thread in its short form.
  if (tool == "email_send_reply" || tool == "email_draft_reply") {
    return fill(tool == "email_send_reply"
                    ? "SEND a reply from {} to {} on thread {} \u2014 subject \"{}\". It leaves your mailbox immediately "
                      "and cannot be recalled."
                    : "Create a draft reply in {} to {} on thread {} \u2014 subject \"{}\" (the draft is not sent)",
                {account_label(tool, args, details), list_field(details, "to"), thread_short_form(args),
                 detail("subject")});
  }
  if (tool == "calendar_create_event") {
    return fill("Create the calendar event \"{}\" ({} \u2013 {}) on the {} calendar",
                {arg("summary"), arg("start"), arg("end"), account_label(tool, args, details)});
  }
  if (tool == "email_organise") return organise_summary(args, details);
  if (tool == "email_save_attachments") return attachment_summary(args, details);

  // Names of the form mcp.server.name split at the last dot, so a server name may itself contain
  // dots. With no dot, the server is "?" and the whole tool name stands as the name; the arguments
  // are shown as dumped JSON.
  if (tool.size() >= 4 && tool.starts_with("mcp.")) {
    std::string_view rest = tool.substr(4);
    auto dot = rest.rfind('.');
    std::string server = "?", name(tool);
    if (dot != std::string_view::npos) {
      server = std::string(rest.substr(0, dot));
      name = std::string(rest.substr(dot + 1));
    }
    return fill("Send this to the \"{}\" tool on the MCP server \"{}\": {}", {name, server, args.dump()});
  }
  return fill("Allow {} with arguments {}", {tool, args.dump()});
}

// The first non-empty string among path and from, and filename only for replacing calls, shown in
// its project display form.
std::optional<std::string> approval_preview(const json& args) {
  std::vector<std::string_view> keys = {"path", "from"};
  if (flag_of(&args, "replace")) keys.push_back("filename");
  for (auto key : keys) {
    const json* value = member(&args, key);
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      return project_files::display_path(std::filesystem::path(value->get<std::string>()));
    }
  }
  return std::nullopt;
}

// Returns an empty string when the member is absent or not a string.
std::string approval_justification(const json& args) {
  const json* value = member(&args, "justification");
  if (value == nullptr || !value->is_string()) return {};
  const std::string& text = value->get_ref<const std::string&>();
  std::size_t begin = 0, end = text.size();
  // Trim Unicode white space at both ends, scalar by scalar.
  while (begin < end) {
    std::size_t i = begin;
    if (!is_unicode_white_space(next_scalar(text, i))) break;
    begin = i;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last scalar before testing it, never
    // crossing the trimmed start.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t i = start;
    if (!is_unicode_white_space(next_scalar(text, i))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace bramble::core
