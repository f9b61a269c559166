#pragma once
// The front end's files, compiled into the program as a table of (path, bytes).
#include <cstddef>
#include <span>
#include <string_view>

namespace bramble::desktop::assets {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js", ...
  const unsigned char* data;
  std::size_t size;
};

// The whole table (generated at build time from apps/desktop/frontend).
std::span<const Asset> table();

// The asset for a request path; an unknown path gives "/index.html". The query and fragment
// are not part of the path.
const Asset& lookup(std::string_view path);

// The content type by the file's extension.
std::string_view content_type(std::string_view path);

}  // namespace bramble::desktop::assets
