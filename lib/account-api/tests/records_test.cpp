/*
 * Checks how account records are read from and written to JSON, and parts of the strict parser
 * they rely on. The tests read a reply, then compare to_json's output with the input text byte for
 * byte. That tests key order, compact spacing and the rule for each optional key. They also test
 * what readers refuse: a wrong type, a repeated listed key, an unknown enum word, a currency other
 * than AUD, micros that are not plain integers within int64, and trailing text. Request bodies
 * must encode three limit states: cleared writes null, unchanged leaves the key out, and a Money
 * value writes an object.
 */
#include "bramble/account_api/records.hpp"
#include "bramble/account_api/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bramble::account_api {
namespace {

// A complete Me reply; tests splice one member in or out with `me_with`.
constexpr const char* kMeMembers =
    R"("sub":"u-1","email":"ann@example.com","account_id":"acc-1","account_kind":"organisation",)"
    R"("account_name":"Harbour Ltd","account_status":"active","role":"admin","status":"active",)"
    R"("period":"2026-12","spend":{"micros":1500000,"currency":"AUD"},)"
    R"("account_spend":{"micros":2500000,"currency":"AUD"},"account_limit":null,)"
    R"("member_limit":{"micros":5000000,"currency":"AUD"},"limit_ceiling":null,)"
    R"("effective_limit":{"scope":"member","limit":{"micros":5000000,"currency":"AUD"},)"
    R"("remaining":{"micros":-20,"currency":"AUD"}},"admins":[{"email":"boss@example.com"}])";

// extra must begin with a comma, since kMeMembers ends on a member with none; an empty extra gives
// the complete reply.
std::string me_with(const std::string& extra) { return std::string("{") + kMeMembers + extra + "}"; }

TEST(MeRecord, ReadsAndWritesBackInDeclaredOrder) {
  auto me = read_me(me_with(R"(,"invites":[{"account_id":"o-2","organisation":"Dock","invited_by":"x@y.z",)"
                            R"("expires_at":"2027-01-01T00:00:00Z"}])"));
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->account_kind, AccountKind::Organisation);
  ASSERT_TRUE(me->effective_limit);
  EXPECT_EQ(me->effective_limit->remaining.micros, -20);
  EXPECT_FALSE(me->account_limit);
  ASSERT_EQ(me->invites.size(), 1u);
  // A byte-for-byte comparison, so the writer must keep the declared key order, write no spaces
  // and write a negative remaining of -20 unchanged.
  EXPECT_EQ(to_json(*me),
            std::string("{") + kMeMembers +
                R"(,"invites":[{"account_id":"o-2","organisation":"Dock","invited_by":"x@y.z",)"
                R"("expires_at":"2027-01-01T00:00:00Z"}]})");
}

TEST(MeRecord, OptionalKeysReadAsNoneAndWriteBackByTheirOwnRule) {
  // A missing "invites" is an empty list; a null or missing "period_start" is left out when
  // written, while a missing "account_limit" comes back as null.
  std::string body = std::string("{") + kMeMembers + R"(,"period_start":null})";
  // The trailing comma is erased too, so the object stays valid JSON.
  const auto at = body.find(R"("account_limit":null,)");
  body.erase(at, std::string(R"("account_limit":null,)").size());
  auto me = read_me(body);
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_TRUE(me->invites.empty());
  EXPECT_FALSE(me->period_start);
  const std::string written = to_json(*me);
  EXPECT_EQ(written.find("period_start"), std::string::npos);
  EXPECT_NE(written.find(R"("account_limit":null,)"), std::string::npos);
  EXPECT_NE(written.find(R"("invites":[])"), std::string::npos);

  auto with_start = read_me(me_with(R"(,"period_start":"2026-12-03T00:00:00Z","period_end":"2027-01-03T00:00:00Z")"));
  ASSERT_TRUE(with_start);
  // period_start, when present, is written straight after "period".
  EXPECT_NE(to_json(*with_start).find(R"("period":"2026-12","period_start":"2026-12-03T00:00:00Z","period_end")"),
            std::string::npos);
}

TEST(MeRecord, UnlistedKeysAreSkippedWhateverTheyHoldAndHoweverOften) {
  // Unlisted keys may repeat and may hold nested duplicate keys; only the listed keys are checked
  // for repeats.
  auto me = read_me(me_with(R"(,"extra":{"deep":[1,{"a":{"a":1,"a":2}}]},"extra":[null],"future":true)"));
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->sub, "u-1");
}

TEST(MeRecord, RefusesBadValuesDuplicatesAndTrailingText) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Replaces the first occurrence only; "1500000" first occurs in "spend", so that member is the
  // one altered.
  auto replaced = [](std::string from, std::string to) {
    std::string body = me_with("");
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  // 9223372036854775808 is INT64_MAX plus one. "sub twice" appends a second "sub" after the
  // complete reply.
  const Case cases[] = {
      {"no admins", replaced(R"(,"admins":[{"email":"boss@example.com"}])", "")},
      {"admins null", replaced(R"("admins":[{"email":"boss@example.com"}])", R"("admins":null)")},
      {"invites null", me_with(R"(,"invites":null)")},
      {"role Admin", replaced(R"("role":"admin")", R"("role":"Admin")")},
      {"organization", replaced(R"("organisation")", R"("organization")")},
      {"status unknown", replaced(R"("account_status":"active")", R"("account_status":"frozen")")},
      {"fraction micros", replaced("1500000", "1.5")},
      {"exponent micros", replaced("1500000", "1e6")},
      {"string micros", replaced("1500000", "\"1500000\"")},
      {"micros too big", replaced("1500000", "9223372036854775808")},
      {"other currency", replaced(R"("micros":1500000,"currency":"AUD")", R"("micros":1500000,"currency":"USD")")},
      {"sub twice", me_with(R"(,"sub":"u-2")")},
      {"sub not text", replaced(R"("sub":"u-1")", R"("sub":7)")},
      {"sub null", replaced(R"("sub":"u-1")", R"("sub":null)")},
      {"bad admin", replaced(R"({"email":"boss@example.com"})", R"({"mail":"boss@example.com"})")},
      {"trailing text", me_with("") + " x"},
      {"two values", me_with("") + me_with("")},
      {"not an object", "[]"},
      {"empty", ""},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_me(c.body)) << c.name;
  // White space after the object is the only trailing text accepted.
  EXPECT_TRUE(read_me(me_with("") + " \n\t ")) << "white space after the object";
}

TEST(MembersAndInvites, ReadAndWriteBack) {
  const std::string member = R"({"sub":"m-1","email":"m@example.com","role":"member","status":"removed",)"
                             R"("spend":{"micros":0,"currency":"AUD"},"monthly_limit":null})";
  const std::string invite = R"({"email":"new@example.com","invited_by":"ann@example.com",)"
                             R"("created_at":"2026-12-01T00:00:00Z","expires_at":"2026-12-08T00:00:00Z"})";
  const std::string view = R"({"period":"2026-12","members":[)" + member + "],\"invites\":[" + invite + "]}";
  auto read = read_members_view(view);
  ASSERT_TRUE(read);
  // The view is built by plain concatenation, so the writer must reproduce that exact text.
  EXPECT_EQ(to_json(*read), view);

  // A member without "monthly_limit" has no own limit and is written with null.
  std::string no_limit = member;
  no_limit.erase(no_limit.find(R"(,"monthly_limit":null)"), std::string(R"(,"monthly_limit":null)").size());
  auto m = read_member(no_limit);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->monthly_limit);
  // Leaving the key out reads as no limit and is written back as null, giving the original text.
  EXPECT_EQ(to_json(*m), member);
  ASSERT_TRUE(read_invite(invite));
  // An invite with only "email" lacks its required keys and is refused.
  EXPECT_FALSE(read_invite(R"({"email":"a@b.c"})"));
  // One bad element refuses the whole list.
  EXPECT_FALSE(read_members_view(R"({"period":"2026-12","members":[)" + member + R"(,{}],"invites":[]})"));
}

TEST(RequestBodies, ThreeStateLimitsAndLeftOutKeys) {
  // LimitCleared writes null, while a default request leaves every key out and gives "{}".
  EXPECT_EQ(to_json(UpdateMemberRequest{Role::Admin, LimitCleared{}}), R"({"role":"admin","monthly_limit":null})");
  EXPECT_EQ(to_json(UpdateMemberRequest{}), "{}");
  EXPECT_EQ(to_json(UpdateOrgRequest{std::nullopt, Money{12'500'000}}),
            R"({"monthly_limit":{"micros":12500000,"currency":"AUD"}})");
  // LimitUnchanged leaves "monthly_limit" out entirely. The embedded quotes are escaped.
  EXPECT_EQ(to_json(UpdateOrgRequest{"Dock \"Co\"", LimitUnchanged{}}), R"({"name":"Dock \"Co\""})");
  EXPECT_EQ(to_json(InviteRequest{"a@b.c"}), R"({"email":"a@b.c"})");
  // Non-ASCII text is expected back exactly as given.
  EXPECT_EQ(to_json(CreateOrgRequest{"Ünïcode"}), R"({"name":"Ünïcode"})");
  // A Money built from micros alone writes AUD as its currency, and negative micros are kept.
  EXPECT_EQ(to_json(Money{-5}), R"({"micros":-5,"currency":"AUD"})");
}

TEST(StrictJson, KeepsDuplicatesAndRefusesDeepNesting) {
  // The parser accepts duplicate keys; refusing them is left to readers through duplicate().
  auto value = strict::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(value);
  strict::ObjectReader reader(*value);
  ASSERT_NE(reader.find("a"), nullptr);
  EXPECT_TRUE(reader.duplicate());
  // One level past kMaxDepth fails, while exactly kMaxDepth parses.
  EXPECT_FALSE(strict::parse(std::string(strict::kMaxDepth + 1, '[') + std::string(strict::kMaxDepth + 1, ']')));
  EXPECT_TRUE(strict::parse(std::string(strict::kMaxDepth, '[') + std::string(strict::kMaxDepth, ']')));
  EXPECT_EQ(strict::parse("9223372036854775807")->as_int64(), INT64_MAX);
  EXPECT_FALSE(strict::parse("9223372036854775808")->as_int64());
  EXPECT_EQ(strict::parse("-9223372036854775808")->as_int64(), INT64_MIN);
}

}  // namespace
}  // namespace bramble::account_api
