/*
 * Maps project paths to canonical filesystem paths and back. A project path is relative, and its
 * first segment may name a linked folder. Paths are split into lexical Segments; locate picks the
 * linked folder or the project root, base_of canonicalizes that base, and read_path, write_path
 * and split resolve the rest of the path. InternalGuard refuses canonical paths that leave their
 * base or reach an internal name or the internal folder, and Root turns a real path back into a
 * project path. The file also converts linked folders to and from JSON and renders paths as lossy
 * UTF-8 for display.
 */
#include "bramble/core/project_folders.hpp"

#include "bramble/core/json_text.hpp"

namespace bramble::core {
namespace fs = std::filesystem;
using project_files::Segment;
using project_files::segments;

namespace {

constexpr std::string_view kEscapes = "path escapes project";
constexpr std::string_view kInternal = "Tidemark internal files are not reachable";

PathError escapes() { return PathError{"escapes_project", std::string(kEscapes), {}}; }
PathError internal_error() { return PathError{"internal", std::string(kInternal), {}}; }
PathError io(std::error_code ec) { return PathError{"io", ec.message(), ec}; }

std::vector<Segment> segments_of(const fs::path& p) { return segments(p.native()); }

// Whether `p` lies under `base` (or is `base`), segment by segment.
bool under(const std::vector<Segment>& p, const std::vector<Segment>& base) {
  // Compares whole segments, so /a/bc is not under /a/b; equal lists count as under.
  if (p.size() < base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (p[i] != base[i]) return false;
  return true;
}
bool under(const fs::path& p, const fs::path& base) { return under(segments_of(p), segments_of(base)); }

// A root segment resets the text to "/", and the other segments are joined with "/". Example:
// root, "a", "b" gives "/a/b", and "a", ".." gives "a/..".
fs::path build(std::span<const Segment> segs) {
  std::string text;
  for (const Segment& s : segs) {
    if (s.type == Segment::Type::root) {
      text = "/";
      continue;
    }
    if (!text.empty() && text.back() != '/') text.push_back('/');
    text += s.text;
  }
  return fs::path(text);
}

// The segments of `p` below `base`; `p` must lie under it.
std::vector<Segment> below(const fs::path& p, const fs::path& base) {
  auto ps = segments_of(p);
  auto bs = segments_of(base);
  // The min keeps the start inside the vector when p has fewer segments than base.
  return std::vector<Segment>(ps.begin() + static_cast<std::ptrdiff_t>(std::min(bs.size(), ps.size())), ps.end());
}

// Only normal segments are tested, so the root, "." and ".." never match.
bool any_internal(const std::vector<Segment>& segs) {
  for (const Segment& s : segs)
    if (s.type == Segment::Type::normal && project_files::is_internal_name(s.text)) return true;
  return false;
}

// Resolves symlinks, "." and ".."; the path must exist, otherwise the error code is returned.
std::expected<fs::path, std::error_code> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::unexpected(ec);
  return c;
}

// Appends a valid UTF-8 sequence, or U+FFFD for each maximal invalid part.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < bytes.size(); ++j) {
      auto c = static_cast<unsigned char>(bytes[i + j]);
      // Only the second byte uses the narrowed bounds; later bytes take the plain 80 to BF range.
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      // j counts the lead byte and the continuation bytes that passed, so that whole prefix
      // becomes one U+FFFD. Example: E2 82 41 yields U+FFFD then "A", because 41 breaks the
      // sequence after one good continuation byte. A sequence cut off at the end is handled the
      // same way.
      out += "\xEF\xBF\xBD";
      i += j;
    }
  }
  return out;
}

// Valid input comes back from lossy_utf8 unchanged.
bool valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

}  // namespace

Failure PathError::to_failure() const {
  Failure f(code, message);
  // An io error already carries the system message, so only other codes get it attached as a
  // separate io cause.
  if (fs && code != "io") f.cause = std::make_shared<const Failure>("io", fs.message());
  return f;
}

// ----- project_files -------------------------------------------------------------------------

namespace project_files {

// Splits on "/" only. Repeated slashes and empty parts vanish, "." is kept only as the first
// segment of a relative path, and ".." is always kept. Example: "./a//../b" gives current, a,
// parent, b, and "/x/./y" gives root, x, y.
std::vector<Segment> segments(std::string_view path) {
  std::vector<Segment> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back(Segment{Segment::Type::root, "/"});
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = true;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty()) {
      if (part == ".") {
        if (first && out.empty()) out.push_back(Segment{Segment::Type::current, "."});
      } else if (part == "..") {
        out.push_back(Segment{Segment::Type::parent, ".."});
      } else {
        out.push_back(Segment{Segment::Type::normal, std::string(part)});
      }
    }
    first = false;
    i = end + 1;
  }
  return out;
}

// Folds only ASCII A to Z in the segment before comparing with kInternalName, so a differently
// cased segment matches only letters that kInternalName holds in lower case.
bool is_internal_name(std::string_view segment) {
  if (segment.size() != kInternalName.size()) return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kInternalName[i]) return false;
  }
  return true;
}

bool is_internal(const fs::path& path) { return any_internal(segments_of(path)); }

std::expected<void, PathError> reject_internal(const fs::path& path) {
  if (is_internal(path)) return std::unexpected(internal_error());
  return {};
}

// Invalid UTF-8 becomes U+FFFD and backslashes become forward slashes, so the text is meant for
// display, not for reopening the file.
std::string display_path(const fs::path& path) {
  std::string text = lossy_utf8(path.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Accepts only a string whose segments are all normal: an absolute path, or "." or ".." anywhere
// in it, is refused.
std::expected<fs::path, PathError> rel(const nlohmann::json& args, std::string_view name) {
  auto it = args.is_object() ? args.find(std::string(name)) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string())
    return std::unexpected(PathError{"missing_argument", "missing " + std::string(name), {}});
  const std::string& text = it->get_ref<const std::string&>();
  for (const Segment& s : segments(text))
    if (s.type != Segment::Type::normal) return std::unexpected(PathError{"unsafe_relative_path", "unsafe relative path", {}});
  return fs::path(text);
}

bool is_user_visible_project_file(const fs::path& path) {
  auto segs = segments_of(path);
  // Only a final .DS_Store name is hidden.
  return segs.empty() || segs.back().type != Segment::Type::normal || segs.back().text != ".DS_Store";
}

}  // namespace project_files

// ----- LinkedFolder --------------------------------------------------------------------------

std::expected<std::string, PathError> write_linked_folder(const LinkedFolder& folder) {
  // append_json_string copies bytes of 0x80 and above without checking them, so a path that is not
  // valid UTF-8 is refused before writing.
  if (!valid_utf8(folder.path.native()))
    return std::unexpected(PathError{"invalid_path", "path contains invalid UTF-8 characters", {}});
  std::string out = "{\"name\":";
  append_json_string(out, folder.name);
  out += ",\"path\":";
  append_json_string(out, folder.path.native());
  out += ",\"writable\":";
  out += folder.writable ? "true" : "false";
  out.push_back('}');
  return out;
}

// Follows the same shapes as the Fields decoding in model.cpp: an object read by key, or an array
// of exactly 3 elements in the order name, path, writable.
std::expected<LinkedFolder, DecodeError> linked_folder_from_json(const nlohmann::json& value) {
  auto fail = [](std::string code, std::string message, std::string member = {}) {
    return std::unexpected(DecodeError{std::move(code), std::move(message), std::nullopt, std::move(member)});
  };
  const nlohmann::json *name = nullptr, *path = nullptr, *writable = nullptr;
  if (value.is_object()) {
    auto find = [&](const char* key) -> const nlohmann::json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    name = find("name");
    path = find("path");
    writable = find("writable");
    if (!name) return fail("missing_member", "missing field `name`", "name");
    if (!path) return fail("missing_member", "missing field `path`", "path");
    if (!writable) return fail("missing_member", "missing field `writable`", "writable");
  } else if (value.is_array()) {
    if (value.size() < 3)
      return fail("invalid_length", "invalid length " + std::to_string(value.size()) + ", expected struct LinkedFolder with 3 elements");
    if (value.size() > 3)
      return fail("invalid_length", "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    name = &value[0];
    path = &value[1];
    writable = &value[2];
  } else {
    return fail("invalid_type", "invalid type: " + std::string(value.type_name()) + ", expected struct LinkedFolder");
  }
  if (!name->is_string()) return fail("invalid_type", "field `name`: expected a string", "name");
  if (!path->is_string()) return fail("invalid_type", "field `path`: expected a string", "path");
  if (!writable->is_boolean()) return fail("invalid_type", "field `writable`: expected a boolean", "writable");
  return LinkedFolder{name->get<std::string>(), fs::path(path->get<std::string>()), writable->get<bool>()};
}

// ----- Root and InternalGuard ----------------------------------------------------------------

std::optional<std::string> Root::project_path(const fs::path& real) const {
  // Example: with path /home/p and name docs, real /home/p/a/b gives "docs/a/b", and real equal to
  // path gives "docs". Without a name, the bare relative text is returned.
  if (!under(real, path)) return std::nullopt;
  std::string text = project_files::display_path(build(below(real, path)));
  if (!name) return text;
  return text.empty() ? *name : *name + "/" + text;
}

std::expected<void, PathError> InternalGuard::check(const fs::path& base, const fs::path& p) const {
  auto ps = segments_of(p);
  auto bs = segments_of(base);
  if (!under(ps, bs)) return std::unexpected(escapes());
  // Internal names are searched only below base, so the base's own segments may contain one.
  if (any_internal(std::vector<Segment>(ps.begin() + static_cast<std::ptrdiff_t>(bs.size()), ps.end())))
    return std::unexpected(internal_error());
  // The canonical internal folder is also refused by location, whatever names were used to reach
  // it.
  if (internal && under(ps, segments_of(*internal))) return std::unexpected(internal_error());
  return {};
}

bool InternalGuard::shows(const fs::path& base, const fs::path& p) const {
  auto segs = segments_of(p);
  // The name is checked before canonicalizing, so a link given the internal name is hidden even
  // when its target is allowed. A path that cannot be canonicalized is hidden too.
  if (!segs.empty() && segs.back().type == Segment::Type::normal && project_files::is_internal_name(segs.back().text))
    return false;
  auto c = canonical_path(p);
  if (!c) return false;
  return check(base, *c).has_value();
}

// ----- ProjectFolders ------------------------------------------------------------------------

ProjectFolders::ProjectFolders(fs::path root, std::vector<LinkedFolder> folders)
    : root_(std::move(root)), folders_(std::move(folders)) {}

ProjectFolders::Located ProjectFolders::locate(const fs::path& project_path) const {
  auto segs = segments_of(project_path);
  // A first segment equal to a linked folder's name always selects that folder, even if the root
  // holds an entry of that name. Otherwise the whole path stays relative to the root.
  if (!segs.empty() && segs.front().type == Segment::Type::normal) {
    for (const LinkedFolder& folder : folders_) {
      if (folder.name != segs.front().text) continue;
      return Located{&folder, build(std::span<const Segment>(segs).subspan(1))};
    }
  }
  return Located{nullptr, project_path};
}

std::expected<fs::path, PathError> ProjectFolders::base_of(const LinkedFolder* folder) const {
  if (folder) {
    auto c = canonical_path(folder->path);
    // A linked folder that no longer resolves gets an error naming it, while the root reports a
    // plain io error.
    if (!c)
      return std::unexpected(PathError{"folder_missing",
                                       "the folder " + folder->name +
                                           " can't be found; it may have been moved, renamed or disconnected",
                                       c.error()});
    return *c;
  }
  auto c = canonical_path(root_);
  if (!c) return std::unexpected(io(c.error()));
  return *c;
}

InternalGuard ProjectFolders::internal_guard() const {
  InternalGuard guard;
  // Left empty when the internal folder does not exist, leaving only the name checks.
  if (auto c = canonical_path(root_ / std::string(project_files::kInternalName))) guard.internal = *c;
  return guard;
}

std::expected<fs::path, PathError> ProjectFolders::read_path(const fs::path& project_path) const {
  Located loc = locate(project_path);
  // This lexical internal check runs before any filesystem access.
  if (project_files::is_internal(loc.rest)) return std::unexpected(internal_error());
  auto base = base_of(loc.folder);
  if (!base) return std::unexpected(base.error());
  auto c = canonical_path(*base / loc.rest);
  if (!c) return std::unexpected(io(c.error()));
  // Canonicalizing resolves links, so this catches a link inside the base that points outside it.
  if (!under(*c, *base)) return std::unexpected(escapes());
  if (auto checked = internal_guard().check(*base, *c); !checked) return std::unexpected(checked.error());
  return *c;
}

std::expected<fs::path, PathError> ProjectFolders::write_path(const fs::path& project_path) const {
  Located loc = locate(project_path);
  if (project_files::is_internal(loc.rest)) return std::unexpected(internal_error());
  fs::path base;
  if (loc.folder) {
    // A linked folder must be writable, and a path naming only the folder is refused; the root is
    // subject to neither rule.
    if (!loc.folder->writable)
      return std::unexpected(PathError{
          "read_only", loc.folder->name + " is read-only in this project; save the file in the project's own folder instead", {}});
    if (segments_of(loc.rest).empty())
      return std::unexpected(PathError{"name_a_file", "name a file inside " + loc.folder->name, {}});
  }
  auto found = base_of(loc.folder);
  if (!found) return std::unexpected(found.error());
  base = *found;

  auto target = segments_of(base / loc.rest);
  if (target.empty() || target.back().type != Segment::Type::normal)
    return std::unexpected(PathError{"missing_file_name", "missing file name", {}});
  // At least two segments are needed, so the file has a parent folder.
  if (target.size() < 2) return std::unexpected(PathError{"no_parent", "no parent", {}});
  const std::string file_name = target.back().text;
  std::span<const Segment> all(target);

  // The nearest ancestor that exists, walking up from the parent.
  std::size_t kept = target.size() - 1;
  // Starts at the parent and walks toward the root until a prefix exists. Example: base /p and
  // rest notes/a.txt with /p/notes missing: kept 3 tests /p/notes, and kept 2 finds /p, leaving
  // notes and a.txt still to create.
  for (;; --kept) {
    std::error_code ec;
    if (kept > 0 && fs::exists(fs::status(build(all.first(kept)), ec))) break;
    if (kept == 0) return std::unexpected(PathError{"no_parent", "no parent", {}});
  }
  auto rest = all.subspan(kept);
  // The segments that do not exist yet must be plain names, because canonical cannot resolve a
  // "..." or "." that lies beyond the existing ancestor.
  for (const Segment& s : rest)
    if (s.type != Segment::Type::normal) return std::unexpected(PathError{"unsafe_relative_path", "unsafe relative path", {}});

  auto ancestor = canonical_path(build(all.first(kept)));
  if (!ancestor) return std::unexpected(io(ancestor.error()));
  fs::path planned = *ancestor;
  for (const Segment& s : rest) planned /= s.text;
  // planned is the canonical ancestor plus the new names, so it is checked before anything is
  // created.
  if (!under(planned, base)) return std::unexpected(escapes());
  InternalGuard guard = internal_guard();
  if (auto checked = guard.check(base, planned); !checked) return std::unexpected(checked.error());

  // If the file already exists, its canonical form is checked as well. This catches a link at the
  // file name that leads outside the base or into the internal folder.
  if (auto existing = canonical_path(build(all)))
    if (auto checked = guard.check(base, *existing); !checked) return std::unexpected(checked.error());

  // Create only the folders just checked, below the canonical ancestor.
  fs::path parent = planned.parent_path();
  std::error_code ec;
  // create_directories leaves folders that already exist untouched.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io(ec));
  auto canonical_parent = canonical_path(parent);
  if (!canonical_parent) return std::unexpected(io(canonical_parent.error()));
  // The created folders are canonicalized again and rechecked.
  if (!under(*canonical_parent, base)) return std::unexpected(escapes());
  // The returned path has a canonical parent, but the file name itself is not resolved.
  fs::path result = *canonical_parent / file_name;
  if (auto checked = guard.check(base, result); !checked) return std::unexpected(checked.error());
  return result;
}

std::expected<ProjectFolders::Split, PathError> ProjectFolders::split(const fs::path& project_path) const {
  Located loc = locate(project_path);
  if (project_files::is_internal(loc.rest)) return std::unexpected(internal_error());
  auto base = base_of(loc.folder);
  if (!base) return std::unexpected(base.error());
  // Only the lexical internal check and the base lookup are done; the rest is returned without
  // canonicalizing.
  return Split{*base, loc.rest};
}

std::expected<Root, PathError> ProjectFolders::root_of(const fs::path& project_path) const {
  Located loc = locate(project_path);
  auto base = base_of(loc.folder);
  if (!base) return std::unexpected(base.error());
  return Root{*base, loc.folder ? std::optional<std::string>(loc.folder->name) : std::nullopt};
}

std::vector<Root> ProjectFolders::roots() const {
  std::vector<Root> out;
  // Roots that cannot be canonicalized are left out without an error.
  if (auto c = canonical_path(root_)) out.push_back(Root{*c, std::nullopt});
  for (const LinkedFolder& folder : folders_)
    if (auto c = canonical_path(folder.path)) out.push_back(Root{*c, folder.name});
  return out;
}

std::optional<std::string> ProjectFolders::project_path(const fs::path& real) const {
  auto c = canonical_path(real);
  if (!c) return std::nullopt;
  auto all = roots();
  // Named roots are tried before the project root, so a real path inside a linked folder that also
  // lies under the root comes back in linked-folder form.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].name)
      if (auto text = all[i].project_path(*c)) return text;
  for (const Root& r : all)
    if (!r.name)
      if (auto text = r.project_path(*c)) return text;
  return std::nullopt;
}

}  // namespace bramble::core
