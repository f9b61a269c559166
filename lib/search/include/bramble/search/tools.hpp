#pragma once
// The web research tools: web_search and read_web_page through the account's router to
// Firecrawl, and request_web_research, offered in their place while web research is off.
#include "bramble/search/web.hpp"

#include <bramble/core/interfaces.hpp>

#include <memory>
#include <vector>

namespace bramble::search {

inline constexpr std::string_view kWebResearchOff =
    "Web research is off, so nothing was sent to Firecrawl. The user can turn it on in Settings, under Connections.";

class WebSearch final : public core::Tool {
 public:
  explicit WebSearch(Web web) : web_(std::move(web)) {}
  core::ToolSpec spec() const override;
  core::ToolPolicy policy() const override { return core::ToolPolicy::Read; }
  std::expected<core::ToolResult, core::Failure> call(const core::ToolCtx& ctx, nlohmann::json args,
                                                      std::stop_token stop) override;

 private:
  Web web_;
};

class ReadWebPage final : public core::Tool {
 public:
  explicit ReadWebPage(Web web) : web_(std::move(web)) {}
  core::ToolSpec spec() const override;
  core::ToolPolicy policy() const override { return core::ToolPolicy::Read; }
  std::expected<core::ToolResult, core::Failure> call(const core::ToolCtx& ctx, nlohmann::json args,
                                                      std::stop_token stop) override;

 private:
  Web web_;
};

class RequestWebResearch final : public core::Tool {
 public:
  core::ToolSpec spec() const override;
  core::ToolPolicy policy() const override { return core::ToolPolicy::Ask; }
  std::expected<core::ToolResult, core::Failure> call(const core::ToolCtx& ctx, nlohmann::json args,
                                                      std::stop_token stop) override;
};

// Asks the switch once: off gives no tools; on gives web_search and read_web_page, in that
// order, each with its own Web.
std::vector<std::shared_ptr<core::Tool>> web_tools(std::shared_ptr<router_client::RouterAccess> access, Switch on,
                                                   std::shared_ptr<core::SessionStore> store);
// What a turn offers for the web: web_tools when web research is on, otherwise
// request_web_research alone.
std::vector<std::shared_ptr<core::Tool>> web_research_tools(std::shared_ptr<router_client::RouterAccess> access,
                                                            Switch on, std::shared_ptr<core::SessionStore> store);

}  // namespace bramble::search
