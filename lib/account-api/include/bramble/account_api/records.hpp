#pragma once
// The records the program and the account service exchange about the signed-in user, the
// account the user works on, its members, invitations and monthly spending limits. Replies are
// read strictly (a listed key twice, a wrong type or an unlisted enumeration string refuses the
// record; unlisted keys are skipped); records are written compactly with their keys in their
// declared order, and that text is what the front end receives.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bramble::account_api {

enum class Currency : std::uint8_t { Aud };
enum class AccountKind : std::uint8_t { Individual, Organisation };
enum class AccountStatus : std::uint8_t { Active, Suspended };
enum class Role : std::uint8_t { Admin, Member };
enum class MemberStatus : std::uint8_t { Active, Removed };
enum class LimitScope : std::uint8_t { Account, Member };

std::string_view to_string(Currency value);
std::string_view to_string(AccountKind value);
std::string_view to_string(AccountStatus value);
std::string_view to_string(Role value);
std::string_view to_string(MemberStatus value);
std::string_view to_string(LimitScope value);

// Each reads exactly one of the listed strings (case matters); none otherwise.
std::optional<Currency> parse_currency(std::string_view text);
std::optional<AccountKind> parse_account_kind(std::string_view text);
std::optional<AccountStatus> parse_account_status(std::string_view text);
std::optional<Role> parse_role(std::string_view text);
std::optional<MemberStatus> parse_member_status(std::string_view text);
std::optional<LimitScope> parse_limit_scope(std::string_view text);

// An amount in millionths of the currency unit.
struct Money {
  std::int64_t micros = 0;
  Currency currency = Currency::Aud;
  bool operator==(const Money&) const = default;
};

struct EffectiveLimit {
  LimitScope scope = LimitScope::Account;
  Money limit;
  Money remaining;
  bool operator==(const EffectiveLimit&) const = default;
};

struct AdminContact {
  std::string email;
  bool operator==(const AdminContact&) const = default;
};

struct PendingInvite {
  std::string account_id;
  std::string organisation;
  std::string invited_by;
  std::string expires_at;
  bool operator==(const PendingInvite&) const = default;
};

// The signed-in user's account view.
struct Me {
  std::string sub;
  std::string email;
  std::string account_id;
  AccountKind account_kind = AccountKind::Individual;
  std::string account_name;
  AccountStatus account_status = AccountStatus::Active;
  Role role = Role::Admin;
  MemberStatus status = MemberStatus::Active;
  std::string period;
  std::optional<std::string> period_start;  // left out of the JSON when none
  std::optional<std::string> period_end;    // left out of the JSON when none
  Money spend;
  Money account_spend;
  std::optional<Money> account_limit;  // null when none
  std::optional<Money> member_limit;
  std::optional<Money> limit_ceiling;
  std::optional<EffectiveLimit> effective_limit;
  std::vector<AdminContact> admins;
  std::vector<PendingInvite> invites;  // a missing key reads as an empty list
  bool operator==(const Me&) const = default;
};

struct Member {
  std::string sub;
  std::string email;
  Role role = Role::Member;
  MemberStatus status = MemberStatus::Active;
  Money spend;
  std::optional<Money> monthly_limit;  // null when none
  bool operator==(const Member&) const = default;
};

struct Invite {
  std::string email;
  std::string invited_by;
  std::string created_at;
  std::string expires_at;
  bool operator==(const Invite&) const = default;
};

struct MembersView {
  std::string period;
  std::vector<Member> members;
  std::vector<Invite> invites;
  bool operator==(const MembersView&) const = default;
};

// Why a reply did not read as its record. Nobody shows it to a user.
struct RecordError {
  std::string message;
};

// Each reads one reply body: exactly one JSON object, then only white space.
std::expected<Me, RecordError> read_me(std::string_view body);
std::expected<MembersView, RecordError> read_members_view(std::string_view body);
std::expected<Invite, RecordError> read_invite(std::string_view body);
std::expected<Member, RecordError> read_member(std::string_view body);

// Compact JSON, keys in declared order.
std::string to_json(const Money& value);
std::string to_json(const Me& value);
std::string to_json(const MembersView& value);
std::string to_json(const Invite& value);
std::string to_json(const Member& value);

// The three states of a monthly limit in an update request.
struct LimitUnchanged {
  bool operator==(const LimitUnchanged&) const = default;
};
struct LimitCleared {
  bool operator==(const LimitCleared&) const = default;
};
using LimitChange = std::variant<LimitUnchanged, LimitCleared, Money>;

struct InviteRequest {
  std::string email;
};
struct CreateOrgRequest {
  std::string name;
};
struct UpdateOrgRequest {
  std::optional<std::string> name;  // left out when none
  LimitChange monthly_limit;        // unchanged: left out; cleared: null; set: a Money
};
struct UpdateMemberRequest {
  std::optional<Role> role;  // left out when none
  LimitChange monthly_limit;
};

std::string to_json(const InviteRequest& value);
std::string to_json(const CreateOrgRequest& value);
std::string to_json(const UpdateOrgRequest& value);
std::string to_json(const UpdateMemberRequest& value);

}  // namespace bramble::account_api
