/*
 * Holds the connector tools in one constexpr table and answers each question through find, an
 * exact linear lookup. Every predicate starts from find, so a name that is absent or differs in
 * case or spacing gets null, then false or an empty span. The returned spans view static storage
 * and stay valid for the whole program. is_recipe_step goes through is_exfil_capable, so a row
 * that lists Write or Send is never a recipe step, whatever its flags.
 */
#include "bramble/connector_manifest/manifest.hpp"

#include <algorithm>
#include <array>

namespace bramble::connector_manifest {
namespace {

constexpr std::array kRead{Effect::Read};
constexpr std::array kWriteSend{Effect::Write, Effect::Send};
// The rows' spans view these static arrays, and a row given {} gets an empty span.
constexpr std::array<std::string_view, 1> kQuery{"query"};

constexpr std::array kTools{
    Tool{"notion_search", kRead, kQuery, true, true},
    Tool{"notion_fetch", kRead, {}, true, true},
    Tool{"notion_get_comments", kRead, {}, true, true},
    Tool{"notion_get_users", kRead, {}, false, false},
    Tool{"notion_get_self", kRead, {}, false, false},
    Tool{"notion_get_teams", kRead, {}, false, false},
    Tool{"notion_create_pages", kWriteSend, {}, false, false},
    Tool{"notion_update_page", kWriteSend, {}, false, false},
    Tool{"notion_move_pages", kWriteSend, {}, false, false},
    Tool{"notion_duplicate_page", kWriteSend, {}, false, false},
    Tool{"notion_create_database", kWriteSend, {}, false, false},
    Tool{"notion_update_database", kWriteSend, {}, false, false},
    Tool{"notion_create_comment", kWriteSend, {}, false, false},
};

bool lists(const Tool* tool, Effect effect) {
  // A null tool lists nothing, so callers can pass find's result without checking it.
  return tool && std::ranges::find(tool->effects, effect) != tool->effects.end();
}

}  // namespace

std::span<const Tool> tools() { return kTools; }

const Tool* find(std::string_view name) {
  auto it = std::ranges::find(kTools, name, &Tool::name);
  return it == kTools.end() ? nullptr : &*it;
}

std::span<const std::string_view> egress_fields(std::string_view name) {
  const Tool* tool = find(name);
  return tool ? tool->egress_fields : std::span<const std::string_view>{};
}

bool is_untrusted_source(std::string_view name) { return lists(find(name), Effect::Read); }

bool is_exfil_capable(std::string_view name) {
  const Tool* tool = find(name);
  return lists(tool, Effect::Write) || lists(tool, Effect::Send);
}

bool is_recipe_step(std::string_view name) {
  const Tool* tool = find(name);
  // notion_search is offered, replayable and lists only Read, so it gives true; notion_get_users
  // fails on offered.
  return tool && tool->offered && tool->replayable && !is_exfil_capable(name);
}

}  // namespace bramble::connector_manifest
