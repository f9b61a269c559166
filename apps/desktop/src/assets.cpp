/*
 * Serves the web assets compiled into the app. lookup maps a request path to an entry of the asset
 * table and falls back to the index page. content_type picks a media type from the path's
 * extension.
 */
#include "bramble/desktop/assets.hpp"

#include <cstdlib>

namespace bramble::desktop::assets {

const Asset& lookup(std::string_view path) {
  // Drops any query or fragment, so "/app.js?v=2#top" matches the entry "/app.js".
  path = path.substr(0, path.find_first_of("?#"));
  // An empty or root path, and any path not in the table, resolves to the index page.
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* index = nullptr;
  for (const Asset& asset : table()) {
    if (asset.path == path) return asset;
    if (asset.path == "/index.html") index = &asset;
  }
  if (index == nullptr) std::abort();  // the build always carries the page
  return *index;
}

std::string_view content_type(std::string_view path) {
  // Only the text after the last dot counts, so "a.min.js" gives "js". A path with no dot, or an
  // unlisted or differently cased extension, gets the octet-stream type.
  auto dot = path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (extension == "html") return "text/html";
  if (extension == "js" || extension == "mjs") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "json") return "application/json";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "png") return "image/png";
  if (extension == "woff2") return "font/woff2";
  if (extension == "ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace bramble::desktop::assets
