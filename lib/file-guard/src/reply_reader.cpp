// Readers of the checker module's answers. They refuse duplicate members, so they build the
// JSON value through a SAX handler of their own.
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base64.hpp"
#include "bramble/file_guard/helpers.hpp"
#include "bramble/file_guard/inspect.hpp"

namespace bramble::file_guard {
namespace {

using nlohmann::json;

// SAX handler that builds a json value and stops on an object that names a member twice. stack_
// holds pointers to the containers still open, innermost last. Every scalar or new container is
// placed into the innermost one, under key_ when that container is an object.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  // The parsed value; meaningful only when sax_parse returned true.
  json root;
  // Text set by fail(); read_strict falls back to "not JSON" when it is still empty.
  std::string failure;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(value); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  // Closing a container drops it from the open chain, so values read afterwards go to its parent.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    // key is only called inside an object, so the innermost open container is that object. A name
    // it already holds stops the parse, e.g. the second "kind" in {"kind":"a","kind":"b"}.
    if (stack_.back()->contains(name)) return fail("the member \"" + name + "\" is given twice");
    key_ = name;
    return true;
  }
  // Returning false through fail stops the parse; position is the byte offset the parser reports.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    return fail("not JSON at byte " + std::to_string(position) + " (" + error.what() + ")");
  }

 private:
  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }
  // Puts value in its place and returns where it now lives: as the root when nothing is open,
  // appended to an open array, or stored under key_ in an open object. The stack only holds the
  // chain of open containers, so growing an array moves only closed siblings and the stored
  // pointers stay valid.
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  // Places the new empty container and makes it the innermost open one, so the values that follow
  // land inside it.
  bool open(json value) {
    stack_.push_back(place(std::move(value)));
    return true;
  }
  std::vector<json*> stack_;
  std::string key_;
};

// Reads one JSON value, refusing duplicate members; the failure text when it cannot.
std::expected<json, std::string> read_strict(std::string_view text) {
  StrictBuilder builder;
  // strict=true makes anything after the first value an error, e.g. "{} {}". The last argument
  // turns off comment skipping, so comments are errors too.
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(builder.failure.empty() ? std::string("not JSON") : builder.failure);
  return std::move(builder.root);
}

bool is_integer(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// The one member of a reply object: its name and value, or nothing when the shape is wrong.
const json::object_t::value_type* only_member(const json& reply, std::string_view first, std::string_view second) {
  // Requires exactly one member with one of the two given names; {"accepted":{},"extra":1} and
  // {"other":1} both give nullptr.
  if (!reply.is_object() || reply.size() != 1) return nullptr;
  const auto& member = *reply.get_ref<const json::object_t&>().begin();
  if (member.first != first && member.first != second) return nullptr;
  return &member;
}

// Every unreadable answer shares the guard_failed code, and the cause keeps the detail.
Error unreadable(const char* message, std::string cause) { return Error{"guard_failed", message, std::move(cause)}; }

}  // namespace

// Checks, in order: the size cap, strict JSON, the single accepted or refused member, the required
// kind and byte count, then the optional counts and text. Only after that does it compare the
// report with the kind and length asked for, so a well-formed report of another file gets its own
// error.
Result<Report> parse_guest_reply(std::string_view output, Kind kind, std::uint64_t length) {
  constexpr const char* kUnreadable = "the file check gave no readable answer";
  // Measured before parsing, so an oversized reply is never parsed.
  if (output.size() > kMaxGuestReply) return std::unexpected(Error{"guard_failed", "the file check produced too much output", {}});
  auto reply = read_strict(output);
  if (!reply) return std::unexpected(unreadable(kUnreadable, reply.error()));
  const auto* member = only_member(*reply, "accepted", "refused");
  if (member == nullptr) return std::unexpected(unreadable(kUnreadable, "the answer is not one accepted or refused member"));
  if (member->first == "refused") {
    if (!member->second.is_string()) return std::unexpected(unreadable(kUnreadable, "the reason is not a string"));
    // A refusal from the module becomes this result's error through refuse, with its reason passed
    // through clean_text at 300.
    return refuse(clean_text(member->second.get_ref<const std::string&>(), 300));
  }
  const json& body = member->second;
  if (!body.is_object()) return std::unexpected(unreadable(kUnreadable, "the report is not an object"));
  const auto kind_member = body.find("kind");
  const auto bytes_member = body.find("bytes");
  // kind must be a string and bytes a non-negative integer. A negative bytes value is rejected
  // here rather than being converted at get<std::uint64_t>.
  if (kind_member == body.end() || !kind_member->is_string() || bytes_member == body.end() || !is_integer(*bytes_member) ||
      (bytes_member->is_number_integer() && bytes_member->get<std::int64_t>() < 0)) {
    return std::unexpected(unreadable(kUnreadable, "the report lacks its kind or length"));
  }
  const auto reported_kind = Kind::from_wire(kind_member->get_ref<const std::string&>());
  if (!reported_kind) return std::unexpected(unreadable(kUnreadable, "the report names an unknown kind"));
  Report report;
  report.kind = *reported_kind;
  report.bytes = bytes_member->get<std::uint64_t>();
  // Reads one optional count. Absent or null leaves the field empty and succeeds; a non-integer, a
  // negative, or a value above 4294967295 (e.g. 4294967296) fails.
  const auto count = [&](const char* key, std::optional<std::uint32_t>& field) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!is_integer(*it)) return false;
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) return false;
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    field = static_cast<std::uint32_t>(value);
    return true;
  };
  if (!count("pages", report.pages) || !count("width", report.width) || !count("height", report.height) ||
      !count("sheets", report.sheets) || !count("slides", report.slides) || !count("rows", report.rows)) {
    return std::unexpected(unreadable(kUnreadable, "a count in the report is not a 32-bit unsigned integer"));
  }
  // text may likewise be absent or null; any other non-string fails.
  if (const auto text = body.find("text"); text != body.end() && !text->is_null()) {
    if (!text->is_string()) return std::unexpected(unreadable(kUnreadable, "the report's text is not a string"));
    report.text = text->get<std::string>();
  }
  // report.bytes must equal the length of the bytes sent, so a report about a different or
  // truncated input is not taken.
  if (report.kind != kind || report.bytes != length) {
    return std::unexpected(Error{"guard_failed", "the file check described a different file", {}});
  }
  // Cleaned only after every check has passed, capped at 4000.
  if (report.text) report.text = clean_text(*report.text, 4000);
  return report;
}

namespace images {

// Uses the same outer shape as parse_guest_reply, with "prepared" in place of "accepted". The body
// must carry a known kind, a width and height, and two encoded images, model and thumbnail, each
// of which must then pass fits.
Result<PreparedImage> parse_prepared_reply(std::string_view output) {
  constexpr const char* kUnreadable = "the image check gave no readable answer";
  constexpr const char* kDifferent = "the image check described a different image";
  if (output.size() > kMaxPreparedReply) {
    return std::unexpected(Error{"guard_failed", "the image check produced too much output", {}});
  }
  auto reply = read_strict(output);
  if (!reply) return std::unexpected(unreadable(kUnreadable, reply.error()));
  const auto* member = only_member(*reply, "prepared", "refused");
  if (member == nullptr) return std::unexpected(unreadable(kUnreadable, "the answer is not one prepared or refused member"));
  if (member->first == "refused") {
    if (!member->second.is_string()) return std::unexpected(unreadable(kUnreadable, "the reason is not a string"));
    return refuse(clean_text(member->second.get_ref<const std::string&>(), 300));
  }
  const json& body = member->second;
  // A side must be present and an integer from 0 to 4294967295. Zero passes here and is rejected
  // later only for the encoded images.
  const auto side = [](const json& object, const char* key, std::uint32_t& out) {
    const auto it = object.find(key);
    if (it == object.end() || !is_integer(*it) || (it->is_number_integer() && it->get<std::int64_t>() < 0) ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return true;
  };
  // An encoded image needs string media_type and data, its own width and height, and data that
  // base64_decode accepts. out may be partly filled on failure, but any failure ends the parse.
  const auto encoded = [&](const char* key, Encoded& out) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_object()) return false;
    const auto media = it->find("media_type");
    const auto data = it->find("data");
    if (media == it->end() || !media->is_string() || data == it->end() || !data->is_string()) return false;
    if (!side(*it, "width", out.width) || !side(*it, "height", out.height)) return false;
    auto decoded = base64_decode(data->get_ref<const std::string&>());
    if (!decoded) return false;
    out.media_type = media->get<std::string>();
    out.data = std::move(*decoded);
    return true;
  };
  if (!body.is_object()) return std::unexpected(unreadable(kUnreadable, "the picture is not an object"));
  PreparedImage prepared;
  const auto kind = body.find("kind");
  bool kind_ok = kind != body.end() && kind->is_string();
  if (kind_ok) {
    const auto& text = kind->get_ref<const std::string&>();
    kind_ok = false;
    // The kind text is compared with name(candidate) for each of the four kinds; anything else
    // leaves kind_ok false.
    for (ImageKind candidate : {ImageKind::png, ImageKind::jpeg, ImageKind::webp, ImageKind::gif}) {
      if (text == name(candidate)) {
        prepared.kind = candidate;
        kind_ok = true;
      }
    }
  }
  if (!kind_ok || !side(body, "width", prepared.width) || !side(body, "height", prepared.height) ||
      !encoded("model", prepared.model) || !encoded("thumbnail", prepared.thumbnail)) {
    return std::unexpected(unreadable(kUnreadable, "a member of the picture is missing or of the wrong type"));
  }
  // An encoded image fits when all of these hold: its media type is image/jpeg or image/png, its
  // bytes sniff as that same kind, both sides are non-zero, the longer side is at most bound, and
  // the data is at most kMaxEncodedBytes. A 0-by-100 thumbnail or PNG bytes labelled image/jpeg
  // both fail.
  const auto fits = [](const Encoded& image, std::uint32_t bound) {
    std::optional<ImageKind> expected;
    if (image.media_type == "image/jpeg") expected = ImageKind::jpeg;
    if (image.media_type == "image/png") expected = ImageKind::png;
    return expected && sniff_image(image.data) == expected && image.width != 0 && image.height != 0 &&
           std::max(image.width, image.height) <= bound && image.data.size() <= kMaxEncodedBytes;
  };
  // A failure here means the answer was well-formed but does not match the expected images, hence
  // kDifferent rather than kUnreadable.
  if (!fits(prepared.model, kModelSide) || !fits(prepared.thumbnail, kThumbnailSide)) {
    return std::unexpected(Error{"guard_failed", kDifferent, {}});
  }
  return prepared;
}

}  // namespace images
}  // namespace bramble::file_guard
