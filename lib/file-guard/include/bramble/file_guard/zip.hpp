// The strict ZIP reader for the container of Word, Excel and PowerPoint files: one disk,
// stored or deflated entries, no encryption and a layout with nothing hidden in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/file_guard/error.hpp"

namespace bramble::file_guard {

struct Entry {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

class Archive {
 public:
  static constexpr std::uint64_t kMaxEntries = 5000;
  static constexpr std::size_t kMaxNameBytes = 1024;
  static constexpr std::uint64_t kMaxEntrySize = 134'217'728;
  static constexpr std::uint64_t kMaxTotalSize = 402'653'184;
  static constexpr std::uint64_t kRatioCheckedAbove = 1'048'576;
  static constexpr std::uint64_t kMaxRatio = 250;

  // Checks the whole archive; `data` is borrowed and must outlive the Archive.
  static Result<Archive> open(std::string_view data);

  // The first entry whose name equals `name` with ASCII letters folded, or none.
  const Entry* find(std::string_view name) const;

  // The entry's contents, inflated and verified against its size and CRC-32.
  Result<std::string> read(const Entry& entry) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view data() const { return data_; }

 private:
  std::vector<Entry> entries_;
  std::string_view data_;
};

}  // namespace bramble::file_guard
