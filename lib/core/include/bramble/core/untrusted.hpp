#pragma once
// Outside content (files, web pages, mail, tool-server results, program output) reaches the
// model only between untrusted-data markers, so that it can tell data from instructions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::core {

using MarkerAttributes = std::vector<std::pair<std::string, std::string>>;

// "<untrusted-{kind} name="value"...>\n{content}\n</untrusted-{kind}>". The kind and attribute
// names are the program's own words; attribute values and the content come from outside and
// are cleaned so that they cannot open or close a marker.
std::string untrusted(std::string_view kind, const MarkerAttributes& attributes, std::string_view content);

// Replaces the "<" of every marker look-alike ("<untrusted", "< / UNTRUSTED", ...) by "‹".
std::string neutralise(std::string_view text);

}  // namespace bramble::core
