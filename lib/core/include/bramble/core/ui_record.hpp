#pragma once
// What the front end receives for a stored event: its seq, its time and a reduced display copy
// of the event. The conversion decides which events the user sees at all and how much of tool
// arguments and results reaches the front end; hashes, internal ids, raw payloads and the
// model's reasoning stay behind. Used live (each record the turn appends) and for a chat's
// history (consecutive pieces of assistant text joined).
#include "bramble/core/event.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::core {

struct UiRecord {
  std::int64_t seq = 0;
  std::string ts;        // RFC 3339 UTC with "Z", as stored
  nlohmann::json event;  // the display copy, with its "type"
  bool operator==(const UiRecord&) const = default;
};

// The compact JSON body {"seq":…,"ts":…,"event":{…}}, members in that order.
std::string write_ui_record(const UiRecord& record);
// A JSON array of bodies ("[]" when empty).
std::string write_ui_records(std::span<const UiRecord> records);

// The e-mail draft card the mail component makes for an approval (kind, resolved, args), or
// none when the approval is not one of its drafts.
using EmailDraftCard = std::function<std::optional<nlohmann::json>(
    std::string_view kind, const nlohmann::json& resolved, const std::optional<nlohmann::json>& args)>;

// The record's UI record; none for the kinds the front end never sees.
std::optional<UiRecord> ui_record(const EventRecord& record, const EmailDraftCard& email_draft = {});

// The UI records of a chat's stored records, consecutive assistant texts joined into one that
// carries the seq of its last piece and the time of its first.
std::vector<UiRecord> ui_chat(std::span<const EventRecord> records, const EmailDraftCard& email_draft = {});

// The text itself when it has at most `n` characters, else its first `n` characters and "…".
std::string prefix(std::string_view text, std::size_t n);

// A reduced copy of `value` within `budget` (shared by the whole value, lowered as the copy
// grows): texts cut to 240 characters, scalars of an object before its nested members, and
// whatever comes after the budget ran out dropped.
nlohmann::json clip(const nlohmann::json& value, std::uint64_t& budget);

// The display copy of a question: its card in JSON form, or the older-version note.
nlohmann::json question_display(std::string_view call_id, const std::optional<CardPayload>& card, bool tainted);

// The approval display copy with the Word-edit part ("docx", for edit_docx with args) and the
// e-mail draft part ("email", when `email_draft` makes one from a resolved value) added.
void tap_cards(nlohmann::json& display, std::string_view kind, const std::optional<nlohmann::json>& resolved,
               const std::optional<nlohmann::json>& args, bool tainted, const EmailDraftCard& email_draft);

}  // namespace bramble::core
