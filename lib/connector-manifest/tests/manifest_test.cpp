/*
 * Checks the table's classification by collecting the names each predicate accepts and comparing
 * them with expected sets. It then checks each row's egress fields, and that near-miss names get
 * the neutral answer from every lookup.
 */
#include "bramble/connector_manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cm = bramble::connector_manifest;

namespace {

// A set makes the comparison independent of table order.
std::set<std::string> names_where(bool (*question)(std::string_view)) {
  std::set<std::string> out;
  for (const auto& tool : cm::tools())
    if (question(tool.name)) out.emplace(tool.name);
  return out;
}

TEST(ConnectorManifest, ClassifiesTheNotionTools) {
  EXPECT_EQ(names_where(cm::is_recipe_step), (std::set<std::string>{"notion_search", "notion_fetch", "notion_get_comments"}));
  EXPECT_EQ(names_where(cm::is_untrusted_source),
            (std::set<std::string>{"notion_search", "notion_fetch", "notion_get_comments", "notion_get_users",
                                   "notion_get_self", "notion_get_teams"}));
  EXPECT_EQ(names_where(cm::is_exfil_capable),
            (std::set<std::string>{"notion_create_pages", "notion_update_page", "notion_move_pages",
                                   "notion_duplicate_page", "notion_create_database", "notion_update_database",
                                   "notion_create_comment"}));
  // Only notion_search may carry egress fields, so a field added to any other row fails here.
  for (const auto& tool : cm::tools()) {
    const auto fields = cm::egress_fields(tool.name);
    if (tool.name == "notion_search") {
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0], "query");
    } else {
      EXPECT_TRUE(fields.empty()) << tool.name;
    }
  }
}

TEST(ConnectorManifest, OtherNamesAndOtherCaseAreUnknown) {
  // The cases are other letter case, a trailing space, a name outside the table, and the empty
  // name.
  for (std::string_view name : {"Notion_Search", "notion_search ", "read_file", ""}) {
    EXPECT_FALSE(cm::is_untrusted_source(name)) << name;
    EXPECT_FALSE(cm::is_exfil_capable(name)) << name;
    EXPECT_FALSE(cm::is_recipe_step(name)) << name;
    EXPECT_TRUE(cm::egress_fields(name).empty()) << name;
    EXPECT_EQ(cm::find(name), nullptr) << name;
  }
}

}  // namespace
