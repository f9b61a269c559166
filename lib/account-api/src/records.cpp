/*
 * Reads account-service reply bodies into records, and writes records and update requests as
 * compact JSON. Reading runs strict::parse, then read_record, then one read_*_value function per
 * record. Each of those functions feeds its keys through a Fields object that keeps the first
 * fault, so the record passes or fails as a whole. Writing goes through Writer, which appends
 * key/value pairs to one object and nests inner objects as ready-made JSON. Each enum has one name
 * table that both parsing and to_string index by the enum's value.
 */
#include "bramble/account_api/records.hpp"

#include "bramble/account_api/strict_json.hpp"
#include "bramble/core/json_text.hpp"

#include <array>

namespace bramble::account_api {
namespace {

using strict::Value;

// Linear exact-match search in which the matching index becomes the enum value. For example,
// "member" sits at index 1 of kRole and gives Role::Member; "Member" gives none.
template <class E, std::size_t N>
std::optional<E> parse_enum(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Each table's order must match its enum's declaration order, because to_string indexes it and
// parse_enum casts the index back.
constexpr std::array<std::string_view, 1> kCurrency = {"AUD"};
constexpr std::array<std::string_view, 2> kAccountKind = {"individual", "organisation"};
constexpr std::array<std::string_view, 2> kAccountStatus = {"active", "suspended"};
constexpr std::array<std::string_view, 2> kRole = {"admin", "member"};
constexpr std::array<std::string_view, 2> kMemberStatus = {"active", "removed"};
constexpr std::array<std::string_view, 2> kLimitScope = {"account", "member"};

// Reads the listed keys of one object. Any fault (a listed key twice, a required key missing
// or null, a wrong type) marks the whole record refused.
class Fields {
 public:
  // ok_ starts false for a non-object, so every later lookup returns null and the record is
  // refused.
  explicit Fields(const Value& value) : reader_(value), ok_(value.kind == Value::Kind::object) {}

  // ObjectReader sets the duplicate flag inside find, so it is checked here at the end. A listed
  // key that appears twice refuses the record even when its first value was fine. Keys that are
  // never looked up may repeat freely.
  bool ok() const { return ok_ && !reader_.duplicate(); }
  void fail() { ok_ = false; }

  // The member when present and not null.
  const Value* optional(std::string_view key) {
    // After the first fault no more keys are looked up, so later fields keep their defaults; the
    // record is refused anyway.
    const Value* v = ok_ ? reader_.find(key) : nullptr;
    return v && !v->is_null() ? v : nullptr;
  }
  // A key that is missing, null, or looked up after an earlier fault all count as a failure.
  const Value* required(std::string_view key) {
    const Value* v = optional(key);
    if (!v) ok_ = false;
    return v;
  }

  void text(std::string_view key, std::string& out) {
    if (const Value* v = required(key)) read_text(*v, out);
  }
  void optional_text(std::string_view key, std::optional<std::string>& out) {
    // The optional is emplaced before the type check, so a non-string value leaves it holding an
    // empty string. ok_ turns false in that case, so the record is refused.
    if (const Value* v = optional(key)) read_text(*v, out.emplace());
  }
  template <class E, std::size_t N>
  void enumeration(std::string_view key, E& out, const std::array<std::string_view, N>& names) {
    // A non-string value, or a string that is not in the table, fails and leaves out at its
    // default.
    const Value* v = required(key);
    if (!v) return;
    std::optional<E> parsed;
    if (v->kind == Value::Kind::string) parsed = parse_enum<E>(v->string, names);
    if (parsed) {
      out = *parsed;
    } else {
      ok_ = false;
    }
  }
  void money(std::string_view key, Money& out) {
    if (const Value* v = required(key)) read_money(*v, out);
  }
  void optional_money(std::string_view key, std::optional<Money>& out) {
    // Missing or null leaves out empty. Any other value must be a whole Money object.
    if (const Value* v = optional(key)) read_money(*v, out.emplace());
  }
  template <class T, class Read>
  void list(std::string_view key, std::vector<T>& out, Read read, bool missing_is_empty = false) {
    // missing_is_empty chooses the lookup. When false, a missing or null key refuses the record.
    // When true, a missing key means an empty list and null still refuses.
    const Value* v = missing_is_empty ? optional_not_missing(key) : required(key);
    if (!v) return;
    if (v->kind != Value::Kind::array) {
      ok_ = false;
      return;
    }
    for (const Value& item : v->items) {
      // Each element starts value-initialised, so fields its reader never reaches keep their
      // declared defaults.
      T element{};
      // Stops at the first bad element. Elements already read stay in out, but the record is
      // refused.
      if (!read(item, element)) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(element));
    }
  }

 private:
  // Missing reads as absent, null is refused.
  const Value* optional_not_missing(std::string_view key) {
    const Value* v = ok_ ? reader_.find(key) : nullptr;
    if (v && v->is_null()) {
      ok_ = false;
      return nullptr;
    }
    return v;
  }
  void read_text(const Value& v, std::string& out) {
    if (v.kind != Value::Kind::string) {
      ok_ = false;
      return;
    }
    out = v.string;
  }
  // Declared here and defined after read_money_value, because it calls that free function.
  void read_money(const Value& v, Money& out);

  strict::ObjectReader reader_;
  bool ok_;
};

// micros must be a whole number written without fraction or exponent that fits int64. For example,
// {"micros":1500000,"currency":"AUD"} reads as 1.5 AUD, while 1.5e6 or "aud" refuses. After a bad
// micros value, the currency lookup returns nothing, because ok_ is already false.
bool read_money_value(const Value& value, Money& out) {
  Fields f(value);
  const Value* micros = f.required("micros");
  if (micros) {
    if (auto n = micros->as_int64()) {
      out.micros = *n;
    } else {
      f.fail();
    }
  }
  f.enumeration("currency", out.currency, kCurrency);
  return f.ok();
}

void Fields::read_money(const Value& v, Money& out) {
  // Turns a fault inside the nested object into a fault of the enclosing record.
  if (!read_money_value(v, out)) ok_ = false;
}

bool read_effective_limit(const Value& value, EffectiveLimit& out) {
  Fields f(value);
  f.enumeration("scope", out.scope, kLimitScope);
  f.money("limit", out.limit);
  f.money("remaining", out.remaining);
  return f.ok();
}

bool read_admin(const Value& value, AdminContact& out) {
  Fields f(value);
  f.text("email", out.email);
  return f.ok();
}

bool read_pending_invite(const Value& value, PendingInvite& out) {
  Fields f(value);
  f.text("account_id", out.account_id);
  f.text("organisation", out.organisation);
  f.text("invited_by", out.invited_by);
  f.text("expires_at", out.expires_at);
  return f.ok();
}

bool read_member_value(const Value& value, Member& out) {
  Fields f(value);
  f.text("sub", out.sub);
  f.text("email", out.email);
  f.enumeration("role", out.role, kRole);
  f.enumeration("status", out.status, kMemberStatus);
  f.money("spend", out.spend);
  f.optional_money("monthly_limit", out.monthly_limit);
  return f.ok();
}

bool read_invite_value(const Value& value, Invite& out) {
  Fields f(value);
  f.text("email", out.email);
  f.text("invited_by", out.invited_by);
  f.text("created_at", out.created_at);
  f.text("expires_at", out.expires_at);
  return f.ok();
}

bool read_me_value(const Value& value, Me& out) {
  Fields f(value);
  f.text("sub", out.sub);
  f.text("email", out.email);
  f.text("account_id", out.account_id);
  f.enumeration("account_kind", out.account_kind, kAccountKind);
  f.text("account_name", out.account_name);
  f.enumeration("account_status", out.account_status, kAccountStatus);
  f.enumeration("role", out.role, kRole);
  f.enumeration("status", out.status, kMemberStatus);
  f.text("period", out.period);
  f.optional_text("period_start", out.period_start);
  f.optional_text("period_end", out.period_end);
  f.money("spend", out.spend);
  f.money("account_spend", out.account_spend);
  f.optional_money("account_limit", out.account_limit);
  f.optional_money("member_limit", out.member_limit);
  f.optional_money("limit_ceiling", out.limit_ceiling);
  // Absent or null leaves effective_limit empty. The value is emplaced before it is read, so a
  // malformed object still fails the whole Me.
  if (const Value* v = f.optional("effective_limit")) {
    if (!read_effective_limit(*v, out.effective_limit.emplace())) f.fail();
  }
  f.list("admins", out.admins, read_admin);
  // Only invites may be missing here, and it then reads as an empty list. The "admins" key is
  // required.
  f.list("invites", out.invites, read_pending_invite, /*missing_is_empty=*/true);
  return f.ok();
}

bool read_members_view_value(const Value& value, MembersView& out) {
  Fields f(value);
  f.text("period", out.period);
  f.list("members", out.members, read_member_value);
  f.list("invites", out.invites, read_invite_value);
  return f.ok();
}

template <class T, class Read>
std::expected<T, RecordError> read_record(std::string_view body, Read read, const char* name) {
  auto value = strict::parse(body);
  if (!value) return std::unexpected(RecordError{"the reply is not one JSON value"});
  T record{};
  if (!read(*value, record)) return std::unexpected(RecordError{std::string("the reply is not a ") + name});
  return record;
}

// Writes one object, inserting the commas.
class Writer {
 public:
  // out_ starts as "{", so a size above 1 means a member has already been written, which is
  // exactly when a comma must come first.
  Writer() { out_ = "{"; }
  Writer& raw(std::string_view key, std::string_view json) {
    if (out_.size() > 1) out_ += ',';
    core::append_json_string(out_, key);
    out_ += ':';
    // json is appended verbatim, so callers must pass text that is already valid JSON.
    out_ += json;
    return *this;
  }
  Writer& text(std::string_view key, std::string_view value) { return raw(key, core::json_string(value)); }
  Writer& money(std::string_view key, const std::optional<Money>& value) {
    // A plain Money converts to an engaged optional here, so required and optional amounts share
    // this path. None is written as null.
    return raw(key, value ? to_json(*value) : "null");
  }
  template <class T>
  Writer& list(std::string_view key, const std::vector<T>& items) {
    std::string json = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) json += ',';
      // Overload resolution picks the element writer. AdminContact and PendingInvite have no
      // public to_json, so they are written here.
      json += write(items[i]);
    }
    json += ']';
    return raw(key, json);
  }
  // Moves out_ away, so done must be the last call on a Writer.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  static std::string write(const AdminContact& v) { return Writer().text("email", v.email).done(); }
  static std::string write(const PendingInvite& v) {
    return Writer()
        .text("account_id", v.account_id)
        .text("organisation", v.organisation)
        .text("invited_by", v.invited_by)
        .text("expires_at", v.expires_at)
        .done();
  }
  static std::string write(const Member& v) { return to_json(v); }
  static std::string write(const Invite& v) { return to_json(v); }

  std::string out_;
};

// The caller must have ruled out LimitUnchanged first. Otherwise std::get<Money> throws
// bad_variant_access.
std::string limit_json(const LimitChange& change) {
  if (std::holds_alternative<LimitCleared>(change)) return "null";
  return to_json(std::get<Money>(change));
}

}  // namespace

// Indexes the table unchecked, so the value must be one of the declared enumerators.
std::string_view to_string(Currency v) { return kCurrency[static_cast<std::size_t>(v)]; }
std::string_view to_string(AccountKind v) { return kAccountKind[static_cast<std::size_t>(v)]; }
std::string_view to_string(AccountStatus v) { return kAccountStatus[static_cast<std::size_t>(v)]; }
std::string_view to_string(Role v) { return kRole[static_cast<std::size_t>(v)]; }
std::string_view to_string(MemberStatus v) { return kMemberStatus[static_cast<std::size_t>(v)]; }
std::string_view to_string(LimitScope v) { return kLimitScope[static_cast<std::size_t>(v)]; }

std::optional<Currency> parse_currency(std::string_view t) { return parse_enum<Currency>(t, kCurrency); }
std::optional<AccountKind> parse_account_kind(std::string_view t) { return parse_enum<AccountKind>(t, kAccountKind); }
std::optional<AccountStatus> parse_account_status(std::string_view t) {
  return parse_enum<AccountStatus>(t, kAccountStatus);
}
std::optional<Role> parse_role(std::string_view t) { return parse_enum<Role>(t, kRole); }
std::optional<MemberStatus> parse_member_status(std::string_view t) {
  return parse_enum<MemberStatus>(t, kMemberStatus);
}
std::optional<LimitScope> parse_limit_scope(std::string_view t) { return parse_enum<LimitScope>(t, kLimitScope); }

std::expected<Me, RecordError> read_me(std::string_view body) { return read_record<Me>(body, read_me_value, "Me"); }
std::expected<MembersView, RecordError> read_members_view(std::string_view body) {
  return read_record<MembersView>(body, read_members_view_value, "MembersView");
}
std::expected<Invite, RecordError> read_invite(std::string_view body) {
  return read_record<Invite>(body, read_invite_value, "Invite");
}
std::expected<Member, RecordError> read_member(std::string_view body) {
  return read_record<Member>(body, read_member_value, "Member");
}

// micros is written as a plain integer, for example {"micros":-250000,"currency":"AUD"}.
std::string to_json(const Money& v) {
  return Writer().raw("micros", std::to_string(v.micros)).text("currency", to_string(v.currency)).done();
}

// Keys follow declaration order. period_start and period_end are left out when none, while the
// optional amounts and effective_limit are written as null.
std::string to_json(const Me& v) {
  Writer w;
  w.text("sub", v.sub)
      .text("email", v.email)
      .text("account_id", v.account_id)
      .text("account_kind", to_string(v.account_kind))
      .text("account_name", v.account_name)
      .text("account_status", to_string(v.account_status))
      .text("role", to_string(v.role))
      .text("status", to_string(v.status))
      .text("period", v.period);
  if (v.period_start) w.text("period_start", *v.period_start);
  if (v.period_end) w.text("period_end", *v.period_end);
  w.money("spend", v.spend)
      .money("account_spend", v.account_spend)
      .money("account_limit", v.account_limit)
      .money("member_limit", v.member_limit)
      .money("limit_ceiling", v.limit_ceiling);
  if (v.effective_limit) {
    const auto& e = *v.effective_limit;
    w.raw("effective_limit", Writer()
                                 .text("scope", to_string(e.scope))
                                 .money("limit", e.limit)
                                 .money("remaining", e.remaining)
                                 .done());
  } else {
    w.raw("effective_limit", "null");
  }
  return w.list("admins", v.admins).list("invites", v.invites).done();
}

std::string to_json(const MembersView& v) {
  return Writer().text("period", v.period).list("members", v.members).list("invites", v.invites).done();
}

std::string to_json(const Invite& v) {
  return Writer()
      .text("email", v.email)
      .text("invited_by", v.invited_by)
      .text("created_at", v.created_at)
      .text("expires_at", v.expires_at)
      .done();
}

std::string to_json(const Member& v) {
  return Writer()
      .text("sub", v.sub)
      .text("email", v.email)
      .text("role", to_string(v.role))
      .text("status", to_string(v.status))
      .money("spend", v.spend)
      .money("monthly_limit", v.monthly_limit)
      .done();
}

std::string to_json(const InviteRequest& v) { return Writer().text("email", v.email).done(); }
std::string to_json(const CreateOrgRequest& v) { return Writer().text("name", v.name).done(); }

// Only fields that change are written. A name of none with LimitCleared gives
// {"monthly_limit":null}; with both unchanged the result is {}.
std::string to_json(const UpdateOrgRequest& v) {
  Writer w;
  if (v.name) w.text("name", *v.name);
  if (!std::holds_alternative<LimitUnchanged>(v.monthly_limit)) w.raw("monthly_limit", limit_json(v.monthly_limit));
  return w.done();
}

// Same pattern as the organisation update, with the role written as its wire string, for example
// {"role":"admin"}.
std::string to_json(const UpdateMemberRequest& v) {
  Writer w;
  if (v.role) w.text("role", to_string(*v.role));
  if (!std::holds_alternative<LimitUnchanged>(v.monthly_limit)) w.raw("monthly_limit", limit_json(v.monthly_limit));
  return w.done();
}

}  // namespace bramble::account_api
