// The file guard's entry points: the in-process check `inspect`, the content sniff, the
// checker interface and the checker module's reply format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bramble/file_guard/error.hpp"
#include "bramble/file_guard/images.hpp"
#include "bramble/file_guard/kind.hpp"

namespace bramble::file_guard {

inline constexpr std::uint64_t kMaxInspectBytes = 20'971'520;
inline constexpr std::size_t kMaxGuestReply = 65'536;

// What the first bytes of a file say it is.
struct Sniffed {
  struct Known {
    Kind kind;
  };
  struct Zip {};
  struct Other {
    std::string description;  // "a Windows program", ...
  };
  struct Plain {};
  std::variant<Known, Zip, Other, Plain> verdict;
};

Sniffed sniff(std::string_view bytes);

// Checks `bytes` as a file of `kind` in the calling process.
Result<Report> inspect(Kind kind, std::string_view bytes);

// The checker of outside files. Implementations may be called from several threads at once.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual Result<Report> inspect(Kind kind, std::string_view bytes) = 0;
  virtual Result<images::PreparedImage> prepare_image(std::string_view bytes) = 0;
};

// The checker module's answer for a kind: {"accepted": report} or {"refused": reason}.
std::string write_guest_reply(const Result<Report>& result);
Result<Report> parse_guest_reply(std::string_view output, Kind kind, std::uint64_t length);

}  // namespace bramble::file_guard
