#pragma once
// The webview's own schemes: "tidemark" serves the front end's compiled-in assets with the
// content security policy as a header; "tmdash" serves dashboard previews from the registry.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "bramble/desktop/dashboards.hpp"

namespace bramble::desktop::schemes {

// What the app scheme answers for one path (also for tests without a webview).
struct AssetAnswer {
  std::string_view content_type;
  const unsigned char* data;
  std::size_t size;
  std::map<std::string, std::string> headers;
};
AssetAnswer answer_asset_request(std::string_view path);

// Registers both schemes on the context. `dashboards` gives the registry (null while set-up has
// not registered it: the preview scheme then answers as for an unknown token).
void register_schemes(WebKitWebContext* context,
                      std::function<std::shared_ptr<Dashboards>()> dashboards);

}  // namespace bramble::desktop::schemes
