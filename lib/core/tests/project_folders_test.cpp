// Project paths on a real temporary tree: escapes, the internal folder, linked folders, and
// atomic writes that never follow a link out of the project.
#include "bramble/core/atomic_file.hpp"
#include "bramble/core/project_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sys/stat.h>

namespace bramble::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads in binary mode so the bytes come back exactly as written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first, because ofstream does not create them.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The fixture builds a project root under a fresh temporary folder. The root holds a notes file, a
// .tidemark internal folder and a real "Docs" folder whose name clashes with a linked folder. Next
// to the root sit an outside folder with secret.txt and the targets of two linked folders: Docs,
// which is writable, and Archive, which is read-only.
class ProjectTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the folder name keep separate runs from sharing a tree.
    top_ = fs::temp_directory_path() / ("bramble-core-" + std::to_string(rd()) + std::to_string(rd()));
    root_ = top_ / "project";
    outside_ = top_ / "outside";
    docs_ = top_ / "docs-folder";
    archive_ = top_ / "archive-folder";
    touch(root_ / "notes" / "plan.md");
    touch(root_ / "report.docx");
    touch(root_ / ".tidemark" / "project.json");
    touch(root_ / "Docs" / "shadowed.txt");
    touch(outside_ / "secret.txt");
    touch(docs_ / "report.docx");
    touch(archive_ / "old.txt");
    // The three links point to a file outside the project, to the outside folder and to the
    // internal folder. They check that resolution follows each link to its target before it
    // decides.
    fs::create_symlink(outside_ / "secret.txt", root_ / "leak.txt");
    fs::create_symlink(outside_, root_ / "outlink");
    fs::create_symlink(root_ / ".tidemark", root_ / "settings-link");
    folders_ = {LinkedFolder{"Docs", docs_, true}, LinkedFolder{"Archive", archive_, false}};
  }
  // Removes the outside and linked folders along with the project.
  void TearDown() override { fs::remove_all(top_); }

  // Built fresh on each call, so a test that changes folders_ first sees its change.
  ProjectFolders project() const { return ProjectFolders(root_, folders_); }
  // Resolves links and "..", which is the form read_path returns.
  fs::path canon(const fs::path& p) const { return fs::canonical(p); }

  fs::path top_, root_, outside_, docs_, archive_;
  std::vector<LinkedFolder> folders_;
};

// Paths that climb out with "..", absolute paths outside the root and links leading outside all
// give escapes_project. The internal folder is refused in any letter case, at any depth, through a
// link or by an absolute path. A missing file gives io.
TEST_F(ProjectTree, ReadPathRefusals) {
  struct Case {
    fs::path path;
    std::string code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"../outside/secret.txt", "escapes_project", "path escapes project"},
      {outside_ / "secret.txt", "escapes_project", "path escapes project"},
      {"leak.txt", "escapes_project", "path escapes project"},
      {"outlink/secret.txt", "escapes_project", "path escapes project"},
      {".tidemark/project.json", "internal", "Tidemark internal files are not reachable"},
      {"notes/.TideMark/x", "internal", "Tidemark internal files are not reachable"},
      {"settings-link/project.json", "internal", "Tidemark internal files are not reachable"},
      {root_ / ".tidemark" / "project.json", "internal", "Tidemark internal files are not reachable"},
      {"missing.txt", "io", ""},
  };
  auto p = project();
  for (const auto& c : cases) {
    auto r = p.read_path(c.path);
    ASSERT_FALSE(r.has_value()) << c.path << " gave " << *r;
    EXPECT_EQ(r.error().code, c.code) << c.path;
    // The io message comes from the operating system, so only its code and errc are checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.path;
    }
  }
  EXPECT_EQ(p.read_path("missing.txt").error().fs, std::errc::no_such_file_or_directory);
}

TEST_F(ProjectTree, ReadPathResolves) {
  auto p = project();
  // ".." is resolved, an empty path means the root itself, and a leading "./" is accepted.
  EXPECT_EQ(p.read_path("notes/../report.docx"), canon(root_ / "report.docx"));
  EXPECT_EQ(p.read_path(""), canon(root_));
  EXPECT_EQ(p.read_path("./notes/plan.md"), canon(root_ / "notes/plan.md"));
  // The name always means the linked folder; names are compared exactly.
  EXPECT_EQ(p.read_path("Docs/report.docx"), canon(docs_ / "report.docx"));
  // Docs/shadowed.txt exists only in the root's own Docs folder, so this fails. A linked folder
  // named lowercase "docs" does not match "Docs", which lets the real folder be reached.
  EXPECT_FALSE(p.read_path("Docs/shadowed.txt").has_value());
  ProjectFolders lower(root_, {LinkedFolder{"docs", docs_, true}});
  EXPECT_EQ(lower.read_path("Docs/shadowed.txt"), canon(root_ / "Docs/shadowed.txt"));
}

TEST_F(ProjectTree, WritePath) {
  auto p = project();
  // write_path creates the missing parent folders and returns their canonical path plus the file
  // name, but it does not create the file.
  auto created = p.write_path("new/dir/file.txt");
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(*created, canon(root_ / "new/dir") / "file.txt");
  EXPECT_TRUE(fs::is_directory(root_ / "new/dir"));
  EXPECT_FALSE(fs::exists(*created));

  EXPECT_EQ(p.write_path("Docs/sub/x.txt"), canon(docs_) / "sub" / "x.txt");
  EXPECT_EQ(p.write_path("notes/../top.txt"), canon(root_) / "top.txt");

  struct Case {
    fs::path path;
    std::string code;
    std::string message;
  };
  // The refusals are: writes into a read-only linked folder, the linked folder itself with no file
  // name, and ".." after a missing folder, which is unsafe. An empty path counts as an escape, and
  // so do outside paths and links. The internal folder is refused in any case or through a link,
  // and a path ending in ".." has no file name.
  std::vector<Case> cases = {
      {"Archive/x.txt", "read_only", "Archive is read-only in this project; save the file in the project's own folder instead"},
      {"Docs", "name_a_file", "name a file inside Docs"},
      {"missing/../x.txt", "unsafe_relative_path", "unsafe relative path"},
      {"", "escapes_project", "path escapes project"},
      {"../outside/new.txt", "escapes_project", "path escapes project"},
      {"outlink/new.txt", "escapes_project", "path escapes project"},
      {"leak.txt", "escapes_project", "path escapes project"},
      {".TIDEMARK/x.txt", "internal", "Tidemark internal files are not reachable"},
      {"settings-link/new.json", "internal", "Tidemark internal files are not reachable"},
      {"notes/..", "missing_file_name", "missing file name"},
  };
  for (const auto& c : cases) {
    auto r = p.write_path(c.path);
    ASSERT_FALSE(r.has_value()) << c.path << " gave " << *r;
    EXPECT_EQ(r.error().code, c.code) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
  }
  // The refused write through outlink left nothing in the outside folder.
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
}

// A link whose target does not exist passes write_path. The atomic write then replaces the link
// itself with a regular file and never creates the target outside.
TEST_F(ProjectTree, DanglingLinkIsReplacedNotFollowed) {
  fs::create_symlink(outside_ / "planted.txt", root_ / "dangling.txt");
  auto p = project();
  auto target = p.write_path("dangling.txt");
  ASSERT_TRUE(target.has_value()) << target.error().message;
  ASSERT_TRUE(write_file_atomically(*target, "mine").has_value());
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
  EXPECT_FALSE(fs::is_symlink(root_ / "dangling.txt"));
  EXPECT_EQ(slurp(root_ / "dangling.txt"), "mine");
}

TEST_F(ProjectTree, AtomicWrites) {
  fs::path file = root_ / "notes" / "plan.md";
  ASSERT_TRUE(write_file_atomically(file, "new text").has_value());
  EXPECT_EQ(slurp(file), "new text");
  // IfExists::refuse fails with file_exists and leaves the old text in place.
  auto refused = write_file_atomically(file, "other", {.if_exists = IfExists::refuse, .mode = std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(file), "new text");
  fs::path fresh = root_ / "notes" / "fresh.txt";
  // mode sets the permissions of the new file. Masking with perms::all compares only the
  // permission bits.
  ASSERT_TRUE(write_file_atomically(fresh, "f", {.if_exists = IfExists::refuse, .mode = fs::perms(0600), .sync = true}).has_value());
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0600));
  // No temporary file is left behind, also after a failure.
  EXPECT_FALSE(write_file_atomically(root_ / "no-such-dir" / "x", "y").has_value());
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(root_ / "notes")) {
    (void)e;
    ++entries;
  }
  // notes holds only plan.md and fresh.txt, so none of the three writes left a temporary file
  // behind.
  EXPECT_EQ(entries, 2u);
}

TEST_F(ProjectTree, RootsAndProjectPaths) {
  // Gone points at a folder that is never created.
  folders_.push_back(LinkedFolder{"Gone", top_ / "removed", true});
  auto p = project();
  auto roots = p.roots();
  // There are four candidates (the root and three linked folders), but only three roots come back.
  // The root comes first with no name, followed by Docs.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], (Root{canon(root_), std::nullopt}));
  EXPECT_EQ(roots[1], (Root{canon(docs_), "Docs"}));
  auto gone = p.read_path("Gone/x.txt");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "the folder Gone can't be found; it may have been moved, renamed or disconnected");
  // project_path maps an absolute path to its display form. A path under a linked folder starts
  // with the folder's name, the root gives an empty string, and a path outside everything gives
  // nullopt.
  EXPECT_EQ(p.project_path(docs_ / "report.docx"), "Docs/report.docx");
  EXPECT_EQ(p.project_path(docs_), "Docs");
  EXPECT_EQ(p.project_path(root_), "");
  EXPECT_EQ(p.project_path(root_ / "notes" / "plan.md"), "notes/plan.md");
  EXPECT_EQ(p.project_path(outside_ / "secret.txt"), std::nullopt);
  // A linked folder inside the root is shown under its name.
  ProjectFolders inner(root_, {LinkedFolder{"N", root_ / "notes", true}});
  // The linked folder's name wins over the path through the root.
  EXPECT_EQ(inner.project_path(root_ / "notes" / "plan.md"), "N/plan.md");

  // shows hides the internal folder, the link to it and the link that leads outside, and keeps
  // ordinary folders.
  auto guard = p.internal_guard();
  ASSERT_TRUE(guard.internal.has_value());
  EXPECT_TRUE(guard.shows(canon(root_), root_ / "notes"));
  EXPECT_FALSE(guard.shows(canon(root_), root_ / ".tidemark"));
  EXPECT_FALSE(guard.shows(canon(root_), root_ / "settings-link"));
  EXPECT_FALSE(guard.shows(canon(root_), root_ / "outlink"));
  // split separates the linked folder's canonical base from the path inside it.
  auto split = p.split("Docs/a/b.txt");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->base, canon(docs_));
  EXPECT_EQ(split->rest, fs::path("a/b.txt"));
}

TEST(ProjectFiles, SegmentsAndArguments) {
  using project_files::Segment;
  using T = Segment::Type;
  // Empty segments and "." segments after the first are dropped, while a leading "." stays as
  // current. A leading "/" becomes root and ".." becomes parent, and a trailing slash adds
  // nothing.
  EXPECT_EQ(project_files::segments("./a//b/./c/"), (std::vector<Segment>{{T::current, "."}, {T::normal, "a"}, {T::normal, "b"}, {T::normal, "c"}}));
  EXPECT_EQ(project_files::segments("/x/../y"), (std::vector<Segment>{{T::root, "/"}, {T::normal, "x"}, {T::parent, ".."}, {T::normal, "y"}}));
  EXPECT_TRUE(project_files::segments("").empty());

  auto args = json{{"path", "a/./b"}, {"n", 1}};
  // rel accepts an inner "." and an empty path. It refuses a leading "./", any "..", absolute
  // paths and a bare "..". A member that is absent or not a string gives "missing" followed by the
  // member's name.
  EXPECT_EQ(project_files::rel(args, "path"), fs::path("a/./b"));
  EXPECT_EQ(project_files::rel(json{{"path", ""}}, "path"), fs::path(""));
  for (const char* bad : {"./a", "a/../b", "/etc/passwd", ".."})
    EXPECT_EQ(project_files::rel(json{{"path", bad}}, "path").error().message, "unsafe relative path") << bad;
  EXPECT_EQ(project_files::rel(args, "file").error().message, "missing file");
  EXPECT_EQ(project_files::rel(args, "n").error().message, "missing n");

  // Only the exact-case .DS_Store is hidden from users.
  EXPECT_FALSE(project_files::is_user_visible_project_file("sub/.DS_Store"));
  EXPECT_TRUE(project_files::is_user_visible_project_file("sub/.ds_store"));
  // .tidemark matches in any case, but only as a whole segment, so ".tidemarks" is not internal.
  EXPECT_TRUE(project_files::is_internal("a/.TIDEMARK/b"));
  EXPECT_FALSE(project_files::is_internal("a/.tidemarks"));
  // Backslashes become slashes, and a byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(project_files::display_path(fs::path("a\\b/\xFF" "c")), "a/b/\xEF\xBF\xBD" "c");
}

TEST(LinkedFolderJson, ReadAndWrite) {
  LinkedFolder folder{"Docs", "/Users/a/Docs", true};
  // Writing uses the order name, path, writable. Reading accepts any member order, extra members
  // and the array form, and a missing writable is named in the error.
  EXPECT_EQ(write_linked_folder(folder), R"({"name":"Docs","path":"/Users/a/Docs","writable":true})");
  EXPECT_EQ(linked_folder_from_json(json::parse(R"({"writable":true,"path":"/Users/a/Docs","name":"Docs","x":1})")), folder);
  EXPECT_EQ(linked_folder_from_json(json::parse(R"(["Docs","/Users/a/Docs",true])")), folder);
  EXPECT_EQ(linked_folder_from_json(json::parse(R"({"name":"Docs","path":"/p"})")).error().member, "writable");
  EXPECT_FALSE(linked_folder_from_json(json::parse(R"("Docs")")).has_value());
  // A path that is not valid UTF-8 cannot be written as JSON.
  EXPECT_FALSE(write_linked_folder(LinkedFolder{"X", fs::path("/p/\xFF"), false}).has_value());
}

}  // namespace
}  // namespace bramble::core
