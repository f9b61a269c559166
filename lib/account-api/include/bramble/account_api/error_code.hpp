#pragma once
// The error codes and error body with which the account service and its router answer a
// refused or failed request: {"error": {"code": "...", "message": "..."}}.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bramble::account_api {

// The codes in their declaration order. On the wire and on screen a code is only its string.
enum class ErrorCode : std::uint8_t {
  Unauthenticated,
  Removed,
  Suspended,
  LimitReached,
  ModelNotAllowed,
  TooManyStreams,
  UpstreamError,
  Forbidden,
  NotFound,
  BadRequest,
  EmailHasAccount,
  InviteExists,
  LastAdmin,
  AlreadyOrganisation,
  SignupClosed,
  AlreadyMember,
  TooManyInvites,
  CantJoin,
  ModelUnavailable,
  TooManyReports,
  Internal,
  Unknown,  // any string this version does not know
};

// The code's wire string, which is also its display text ("unknown" for Unknown).
std::string_view to_string(ErrorCode code);

// Reads a code from its wire string, byte for byte: no trimming, no case folding. Any other
// text, the empty text included, reads as Unknown. Never fails.
ErrorCode parse_error_code(std::string_view text);

struct ApiError {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
};

struct ErrorBody {
  ApiError error;
};

// Why a body is not an ErrorBody. Nobody shows it to a user.
struct DecodeError {
  std::string code = "not_error_body";
  std::string message;
};

// Reads a reply body as an ErrorBody. Exactly one JSON object; unlisted keys are skipped at
// either level whatever they hold; a listed key given twice, missing, null or of the wrong type
// refuses the body; after the object only white space may follow.
std::expected<ErrorBody, DecodeError> read_error_body(std::string_view body);

// The message used when a refused reply carries no ErrorBody:
// "Tidemark's servers returned an error (<status>)."
std::string fallback_message(std::uint16_t status);

}  // namespace bramble::account_api
