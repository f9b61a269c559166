// Connected accounts in the key-value table: the one-time conversion of the older Google entry,
// unreadable lists, identity without letter case, labels and unknown accounts.
#include <bramble/store/connections.hpp>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

// Builds a test account: the id serves as account id and as the start of the email, with no label,
// scope "mail", enabled true.
ConnectedAccount account(std::string provider, std::string id) {
  return ConnectedAccount{std::move(provider), id, id + "@example.com", std::nullopt, {"mail"},
                          "2026-01-01T00:00:00+00:00", true};
}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override { store_ = must(SqliteStore::open(dir_.path() / "events.db", database_key())); }
  TempDir dir_;
  std::shared_ptr<SqliteStore> store_;
};

// The legacy Google row becomes one account whose email is also its account id, with no scopes.
// The unknown "extra" field is ignored. The legacy key is deleted and the new list is written in
// its place.
TEST_F(Accounts, OlderGoogleEntryIsConvertedOnce) {
  EXPECT_TRUE(must(store_->connected_accounts()).empty());
  EXPECT_EQ(must(store_->kv_get(connections::kKey)), std::nullopt) << "nothing is written without either key";

  must(store_->kv_set(connections::kLegacyGoogleKey,
                      R"({"email":"me@gmail.com","connected_at":"2025-06-01T08:00:00+00:00","extra":1})"));
  auto accounts = must(store_->connected_accounts());
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0], (ConnectedAccount{"google", "me@gmail.com", "me@gmail.com", std::nullopt, {},
                                           "2025-06-01T08:00:00+00:00", true}));
  EXPECT_EQ(must(store_->kv_get(connections::kLegacyGoogleKey)), std::nullopt);
  EXPECT_EQ(must(store_->kv_get(connections::kKey)),
            std::optional<std::string>("[{\"provider\":\"google\",\"account_id\":\"me@gmail.com\",\"email\":\"me@gmail."
                                       "com\",\"label\":null,\"scopes\":[],\"connected_at\":\"2025-06-01T08:00:00+00:"
                                       "00\",\"enabled\":true}]"));

  // A legacy row without an email cannot be read. It is dropped with a diagnostic, and an empty
  // list "[]" is written in its place.
  TempDir other;
  auto second = must(SqliteStore::open(other.path() / "events.db", database_key()));
  must(second->kv_set(connections::kLegacyGoogleKey, "{\"scopes\":[]}"));
  CapturedDiagnostics diagnostics;
  EXPECT_TRUE(must(second->connected_accounts()).empty());
  EXPECT_EQ(diagnostics.count("the old Google connection row is unreadable; dropping it"), 1u);
  EXPECT_EQ(must(second->kv_get(connections::kLegacyGoogleKey)), std::nullopt);
  EXPECT_EQ(must(second->kv_get(connections::kKey)), std::optional<std::string>("[]"));
}

TEST_F(Accounts, UnreadableListIsEmptyWithANoticeUntilTheNextChange) {
  // Three unreadable forms: text that is not JSON, an entry with no email, and a duplicated
  // "provider" key. Each read gives an empty list and a diagnostic, and leaves the stored text as
  // it is.
  for (const std::string text : {"not json", R"([{"provider":"google","account_id":"a","connected_at":"t"}])",
                                 R"([{"provider":"google","provider":"x","account_id":"a","email":"e","connected_at":"t"}])"}) {
    SCOPED_TRACE(text);
    must(store_->kv_set(connections::kKey, text));
    CapturedDiagnostics diagnostics;
    EXPECT_TRUE(must(store_->connected_accounts()).empty());
    EXPECT_EQ(diagnostics.count("the connected accounts list is unreadable; treating it as empty"), 1u);
    EXPECT_EQ(must(store_->kv_get(connections::kKey)), std::optional(text)) << "the text stays in place";
  }
  // Three unreadable reads still record only one notice.
  auto notices = must(store_->notices());
  ASSERT_EQ(notices.size(), 1u) << "an unseen connections_reset is recorded once";
  EXPECT_EQ(notices[0].kind, notices::AppNoticeKind::connections_reset);

  // The first change writes a fresh list over the unreadable text.
  must(store_->upsert_connected_account(account("google", "a")));
  EXPECT_EQ(must(store_->connected_accounts()), std::vector{account("google", "a")});
}

// Within one provider, account ids match without regard to letter case. A match is replaced at its
// existing place, so "FIRST" takes position 0.
TEST_F(Accounts, IdentityIgnoresLetterCaseAndKeepsPlaces) {
  must(store_->upsert_connected_account(account("google", "First")));
  must(store_->upsert_connected_account(account("microsoft", "first")));
  must(store_->upsert_connected_account(account("google", "second")));
  auto replacement = account("google", "FIRST");
  replacement.email = "new@example.com";
  must(store_->upsert_connected_account(replacement));
  auto accounts = must(store_->connected_accounts());
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0], replacement) << "replaced in place";
  EXPECT_EQ(accounts[1].provider, "microsoft") << "the provider is compared exactly";

  // "Second" matches the stored "second", and the removed account is returned. A repeat removal
  // finds nothing.
  auto removed = must(store_->remove_connected_account("google", "Second"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->account_id, "second");
  EXPECT_EQ(must(store_->remove_connected_account("google", "second")), std::nullopt);
  EXPECT_EQ(must(store_->connected_accounts()).size(), 2u);
}

TEST_F(Accounts, LabelsAndUnknownAccounts) {
  must(store_->upsert_connected_account(account("google", "a")));
  // The label loses its white space, including the tab and U+0085, leaving "Workmail".
  auto changed = must(store_->update_connected_account("google", "A", "  Work\tmail\u0085 ", false));
  EXPECT_EQ(changed.label, std::optional<std::string>("Workmail"));
  EXPECT_FALSE(changed.enabled);
  // An absent label keeps the old one, and an absent enabled flag keeps the old flag.
  changed = must(store_->update_connected_account("google", "a", std::nullopt, true));
  EXPECT_EQ(changed.label, std::optional<std::string>("Workmail")) << "a label not given is kept";
  EXPECT_TRUE(changed.enabled);
  // A label of only white space clears it.
  changed = must(store_->update_connected_account("google", "a", " \n", std::nullopt));
  EXPECT_EQ(changed.label, std::nullopt);
  EXPECT_TRUE(must(store_->update_connected_account("google", "a", std::string(40, 'x'), std::nullopt)).label);

  // A rejected update, whether too long at 41 characters or for an unknown account, leaves the
  // stored list byte-identical.
  const std::string before = *must(store_->kv_get(connections::kKey));
  auto too_long = store_->update_connected_account("google", "a", std::string(41, 'x'), std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "a label can be at most 40 characters");
  auto unknown = store_->update_connected_account("google", "nobody", "x", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "nobody is not connected");
  EXPECT_EQ(*must(store_->kv_get(connections::kKey)), before);
}

}  // namespace
}  // namespace bramble::store::testing
