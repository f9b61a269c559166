#pragma once
// The chat checks and records shared by the chat commands: whether a chat is a project's, the
// user's answers to a question card and decisions on approval cards.
#include <bramble/core/interfaces.hpp>
#include <bramble/store/store.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::turn {

inline constexpr std::string_view kChatNotFound = "Chat could not be found";
inline constexpr std::string_view kAlreadyAnswered = "This question is already answered.";
inline constexpr std::string_view kNoSuchQuestion = "This chat has no such question.";
inline constexpr std::string_view kOlderQuestion =
    "This question was asked in an older version of Tidemark and can't be answered.";
inline constexpr std::string_view kNoOpenApproval = "This chat has no open approval with that id.";

// Success when the chat's first event is a session_started of the project.
std::expected<void, std::string> owned_chat(store::SqliteStore& store, const core::Uuid& session,
                                            const core::Uuid& project);

// Checks the answers against the question's card and appends question_answered.
std::expected<void, std::string> record_answer(core::SessionStore& store, const core::Uuid& session,
                                               std::string_view question_id, const nlohmann::json& answers);

// Appends approval_resolved (by "desktop-user", no note, the choice only when approved) for an
// approval the chat asked for and has not answered yet, in a chat of the project.
std::expected<void, std::string> resolve_approval(store::SqliteStore& store, const core::Uuid& session,
                                                  const core::Uuid& project, std::string_view approval_id,
                                                  bool approved, const std::optional<nlohmann::json>& choice);

}  // namespace bramble::turn
