#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it when the
// test is done. Header only, for every component's tests (target bramble_test_support).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bramble::test_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bramble-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bramble::test_support
