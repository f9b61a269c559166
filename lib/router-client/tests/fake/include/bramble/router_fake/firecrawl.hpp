#pragma once
// Replies of the router's two web endpoints ("/v1/firecrawl/search" and "/v1/firecrawl/scrape"),
// which pass Firecrawl's answers through, for scripting a RouterFake.
#include "bramble/router_fake/router_fake.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace bramble::router_fake::firecrawl {

// {"success":true,"data":{"web":hits}}
Reply search(nlohmann::json hits);
// A page read that ended on `final_url` (the read address, or where the site redirected):
// {"success":true,"data":{"markdown":..,"metadata":{"title":..,"url":final_url,"sourceURL":final_url}}}
Reply page(std::string markdown, std::string title, std::string final_url);
// A page of `chars` characters (cycling through the letters a to z).
Reply long_page(std::size_t chars, std::string final_url);
// Firecrawl's own failure: {"success":false,"error":error}.
Reply failure(std::string error = "boom", int status = 200);
// The JSON body of a received request (null when it is not JSON).
nlohmann::json body(const Received& request);

}  // namespace bramble::router_fake::firecrawl
