/*
 * Checks an in-memory ZIP archive strictly before any entry is read, then serves entry lookup and
 * extraction from the same bytes. open finds the end record and, when fields are all ones, the
 * zip64 record. It walks the central directory, checking each entry's name, method, flags, sizes
 * and compression ratio. It then checks that the local headers sit back to back from offset 0 up
 * to the directory. Any failure returns a refusal with a readable message rather than a partial
 * archive. find and read rely on the names, offsets and sizes that open has already checked.
 */
#include "bramble/file_guard/zip.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "inflate.hpp"
#include "unicode.hpp"

namespace bramble::file_guard {
namespace {

// Little-endian signatures of the end record, the zip64 locator and zip64 end record, the central
// and local headers, and the optional data descriptor.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

constexpr const char* kTruncated = "the ZIP archive is truncated";
constexpr const char* kSeveralDisks = "the ZIP archive spans several disks";
constexpr const char* kMissingZip64 = "the ZIP archive is missing its zip64 record";
constexpr const char* kDirectoryMalformed = "the ZIP archive's directory is malformed";
constexpr const char* kMalformedEntry = "the ZIP archive has a malformed entry";
constexpr const char* kBadName = "the ZIP archive has an entry name that could reach outside its folder";
constexpr const char* kHidden = "the ZIP archive has data hidden between its entries";

// Bounds-checked little-endian reads; every offset sum is checked for overflow.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::uint64_t size() const { return data_.size(); }
  // Written as length <= size - offset so that no sum is formed. With size 100 and offset 90, a
  // length of 20 fails because 20 > 10. An offset past the end fails before the subtraction could
  // wrap.
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  // Assembles width bytes with the byte at the highest address most significant. The bytes 50 4B
  // 03 04 give 0x04034b50, the local header signature.
  std::uint64_t get(std::uint64_t offset, int width) const {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data_[offset + i]);
    return value;
  }
  std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(get(offset, 2)); }
  std::uint32_t u32(std::uint64_t offset) const { return static_cast<std::uint32_t>(get(offset, 4)); }
  std::uint64_t u64(std::uint64_t offset) const { return get(offset, 8); }
  std::string_view slice(std::uint64_t offset, std::uint64_t length) const { return data_.substr(offset, length); }

 private:
  std::string_view data_;
};

// Returns true when a + b wrapped around 64 bits; sum then holds the wrapped value, and callers
// refuse instead of using it.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

// Refuses a name that is empty, over the length limit or absolute, or that holds NUL, ':',
// backslash, or a C0 or C1 control character. After one trailing slash is dropped, each
// slash-separated component must be non-empty and neither "." nor "..". So "a//b", "./a" and
// "a/../b" are refused, while the folder entry "word/" passes.
bool name_could_escape(std::string_view name) {
  if (name.empty() || name.size() > Archive::kMaxNameBytes || name.front() == '/') return true;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Decodes by code point, so multi-byte UTF-8 is judged as characters rather than bytes; open
    // has already refused names that are not valid UTF-8.
    const char32_t c = unicode::next(name, pos);
    if (c == 0 || c == ':' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  std::string_view path = name;
  if (path.back() == '/') path.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

// Each step returns at its first problem, so an Archive is only produced once every later check
// has also passed.
Result<Archive> Archive::open(std::string_view data) {
  const Bytes bytes(data);
  // 1. Up to two trailing CR or LF bytes are tolerated after the end record.
  std::uint64_t length = data.size();
  // A file ending in the end record plus "\r\n" is judged as if those two bytes were absent. Three
  // trailing newlines leave one in place, and the search below then fails.
  for (int i = 0; i < 2 && length > 0 && (data[length - 1] == '\r' || data[length - 1] == '\n'); ++i) --length;
  // 22 bytes is the size of an end record with an empty comment.
  if (length < 22) return refuse(kTruncated);

  // 3. The end record whose comment runs exactly to the (shortened) end.
  std::optional<std::uint64_t> end_offset;
  // k is the candidate comment length, capped at 65535 because the length field is 16 bits. A
  // candidate matches only if its stored comment length equals k, so a 5-byte comment needs the
  // record at length - 27. Counting k up from 0 picks the match nearest the end.
  const std::uint64_t reach = std::min<std::uint64_t>(65'535, length - 22);
  for (std::uint64_t k = 0; k <= reach; ++k) {
    const std::uint64_t at = length - 22 - k;
    if (bytes.u32(at) == kEndSignature && bytes.u16(at + 20) == k) {
      end_offset = at;
      break;
    }
  }
  if (!end_offset) return refuse("the ZIP archive is truncated or has data after its end");
  const std::uint64_t eocd = *end_offset;
  // Both disk-number fields must be zero; a single-disk archive is the only kind accepted.
  if (bytes.u16(eocd + 4) != 0 || bytes.u16(eocd + 6) != 0) return refuse(kSeveralDisks);

  std::uint64_t disk_entries = bytes.u16(eocd + 8);
  std::uint64_t total_entries = bytes.u16(eocd + 10);
  std::uint64_t directory_size = bytes.u32(eocd + 12);
  std::uint64_t directory_offset = bytes.u32(eocd + 16);
  // Where the directory must stop: the end record, or the zip64 record once one is used.
  std::uint64_t directory_end = eocd;

  // 5. Zip64 values replace the all-ones fields.
  if (disk_entries == 0xFFFF || total_entries == 0xFFFF || directory_size == 0xFFFFFFFF ||
      directory_offset == 0xFFFFFFFF) {
    // Any all-ones field sends the reader to the zip64 end record, located through a 20-byte
    // locator placed immediately before the end record.
    if (eocd < 20 || bytes.u32(eocd - 20) != kZip64LocatorSignature) return refuse(kMissingZip64);
    const std::uint64_t locator = eocd - 20;
    // The locator must name disk 0 for the zip64 record and a total of one disk.
    if (bytes.u32(locator + 4) != 0 || bytes.u32(locator + 16) != 1) return refuse(kSeveralDisks);
    const std::uint64_t record = bytes.u64(locator + 8);
    if (!bytes.has(record, 4) || bytes.u32(record) != kZip64EndSignature) return refuse(kMissingZip64);
    if (!bytes.has(record, 12)) return refuse("the ZIP archive has data after its end");
    std::uint64_t record_end = 0;
    // The zip64 size field counts the bytes after the record's first 12, so the record must end
    // exactly at the locator. With size 44, a record at offset R ends at R + 56.
    if (add_overflows(record, 12, record_end) || add_overflows(record_end, bytes.u64(record + 4), record_end) ||
        record_end != locator) {
      return refuse("the ZIP archive has data after its end");
    }
    // 56 bytes covers the fixed fields up to the directory offset stored at +48.
    if (!bytes.has(record, 56)) return refuse(kTruncated);
    if (bytes.u32(record + 16) != 0 || bytes.u32(record + 20) != 0) return refuse("the ZIP archive has data after its end");
    disk_entries = bytes.u64(record + 24);
    total_entries = bytes.u64(record + 32);
    directory_size = bytes.u64(record + 40);
    directory_offset = bytes.u64(record + 48);
    // From here the directory must end at the zip64 record instead of the end record.
    directory_end = record;
  }
  if (disk_entries != total_entries) return refuse(kSeveralDisks);
  if (total_entries > kMaxEntries) return refuse("the ZIP archive has more than 5000 entries");
  std::uint64_t declared_end = 0;
  // The declared directory must end exactly where the end structures begin, leaving no room for
  // bytes between them.
  if (add_overflows(directory_offset, directory_size, declared_end) || declared_end != directory_end) {
    return refuse("the ZIP archive has data between its directory and its end");
  }

  // 9. The central directory.
  Archive archive;
  archive.data_ = data;
  archive.entries_.reserve(total_entries);
  // Holds lowercased names, so two entries differing only in case count as duplicates.
  std::unordered_set<std::string> seen;
  seen.reserve(total_entries);
  std::uint64_t total_size = 0;
  // Records are read back to back from the declared directory start; each step advances past the
  // record's name, extra field and comment.
  std::uint64_t pos = directory_offset;
  for (std::uint64_t i = 0; i < total_entries; ++i) {
    if (!bytes.has(pos, 4) || bytes.u32(pos) != kCentralSignature) return refuse(kDirectoryMalformed);
    if (!bytes.has(pos, 46)) return refuse(kTruncated);
    Entry entry;
    entry.flags = bytes.u16(pos + 8);
    entry.method = bytes.u16(pos + 10);
    entry.crc32 = bytes.u32(pos + 16);
    entry.compressed_size = bytes.u32(pos + 20);
    entry.size = bytes.u32(pos + 24);
    const std::uint64_t name_length = bytes.u16(pos + 28);
    const std::uint64_t extra_length = bytes.u16(pos + 30);
    const std::uint64_t comment_length = bytes.u16(pos + 32);
    std::uint64_t disk_start = bytes.u16(pos + 34);
    entry.header_offset = bytes.u32(pos + 42);
    if (!bytes.has(pos + 46, name_length + extra_length)) return refuse(kTruncated);
    const std::string_view name = bytes.slice(pos + 46, name_length);
    const std::uint64_t extra_at = pos + 46 + name_length;

    if (entry.size == 0xFFFFFFFF || entry.compressed_size == 0xFFFFFFFF || entry.header_offset == 0xFFFFFFFF ||
        disk_start == 0xFFFF) {
      // The zip64 extended-information block supplies the values that hold all ones.
      std::uint64_t at = 0;
      bool found = false;
      if (extra_length < 4) return refuse(kMalformedEntry);
      // Walks the extra field's id/size blocks, where block id 1 holds the zip64 values. Those
      // values appear only for fields that were all ones, in this order: size, compressed size,
      // header offset, then a 4-byte disk number. If only the header offset is all ones, it is the
      // block's first 8 bytes.
      while (at + 4 <= extra_length) {
        const std::uint16_t id = bytes.u16(extra_at + at);
        const std::uint64_t block_size = bytes.u16(extra_at + at + 2);
        // A block whose declared size runs past the extra field is refused rather than read.
        if (at + 4 + block_size > extra_length) return refuse(kMalformedEntry);
        if (id == 1) {
          std::uint64_t value_at = extra_at + at + 4;
          std::uint64_t left = block_size;
          const auto take = [&](std::uint64_t& field) {
            if (left < 8) return false;
            field = bytes.u64(value_at);
            value_at += 8;
            left -= 8;
            return true;
          };
          if (entry.size == 0xFFFFFFFF && !take(entry.size)) return refuse(kMalformedEntry);
          if (entry.compressed_size == 0xFFFFFFFF && !take(entry.compressed_size)) return refuse(kMalformedEntry);
          if (entry.header_offset == 0xFFFFFFFF && !take(entry.header_offset)) return refuse(kMalformedEntry);
          if (disk_start == 0xFFFF) {
            if (left < 4) return refuse(kMalformedEntry);
            disk_start = bytes.u32(value_at);
          }
          found = true;
          break;
        }
        at += 4 + block_size;
      }
      if (!found) return refuse(kMalformedEntry);
    }
    const std::uint64_t record_end = extra_at + extra_length + comment_length;
    // A record's comment may not run into the end structures that follow the directory.
    if (record_end > directory_end) return refuse(kDirectoryMalformed);
    if (!unicode::is_valid_utf8(name)) return refuse("the ZIP archive has an entry name that is not text");
    if (name_could_escape(name)) return refuse(kBadName);
    if (disk_start != 0) return refuse(kSeveralDisks);
    // Bit 0 marks an encrypted entry and bit 6 strong encryption; either refuses the whole
    // archive.
    if ((entry.flags & 0x0001) != 0 || (entry.flags & 0x0040) != 0) return refuse("the ZIP archive is encrypted");
    // Only stored (0) and deflate (8) are accepted, and a stored entry's two sizes must agree.
    if (entry.method == 0) {
      if (entry.compressed_size != entry.size) return refuse(kMalformedEntry);
    } else if (entry.method != 8) {
      return refuse("the ZIP archive uses a compression method Office does not");
    }
    if (!seen.insert(unicode::to_lower(name)).second) return refuse("the ZIP archive names the same entry twice");
    if (entry.size > kMaxEntrySize) return refuse("an entry expands to more than 128 MB");
    // Only entries above a size threshold face the ratio test, so small, highly compressible parts
    // still pass. The divisor is at least 1, so a zero compressed size cannot divide by zero.
    if (entry.size > kRatioCheckedAbove && entry.size / std::max<std::uint64_t>(entry.compressed_size, 1) > kMaxRatio) {
      return refuse("an entry is compressed more than real documents are (a zip bomb)");
    }
    // The running total of declared uncompressed sizes is checked after every entry.
    total_size += entry.size;
    if (total_size > kMaxTotalSize) return refuse("the archive expands to more than 384 MB");
    entry.name = std::string(name);
    archive.entries_.push_back(std::move(entry));
    pos = record_end;
  }
  // The records must fill the declared directory exactly, with nothing left over.
  if (pos != directory_end) return refuse(kDirectoryMalformed);
  if (archive.entries_.empty()) return refuse("the ZIP archive is empty");

  // 12. Local headers, back to back from offset 0 up to the directory.
  std::vector<std::size_t> order(archive.entries_.size());
  // Visiting entries by header offset lets the loop require each local header to start where the
  // previous entry ended, beginning at 0. Two entries sharing an offset are refused, because the
  // cursor has already moved past the first.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return archive.entries_[a].header_offset < archive.entries_[b].header_offset;
  });
  std::uint64_t cursor = 0;
  for (std::size_t index : order) {
    Entry& entry = archive.entries_[index];
    if (entry.header_offset != cursor) return refuse(kHidden);
    if (!bytes.has(cursor, 4) || bytes.u32(cursor) != kLocalSignature) return refuse("the ZIP archive's entries are malformed");
    if (!bytes.has(cursor, 30)) return refuse(kTruncated);
    // Only the low flag byte is read, since the three compared bits all lie in it.
    const std::uint8_t local_flags = static_cast<std::uint8_t>(data[cursor + 6]);
    const std::uint16_t local_method = bytes.u16(cursor + 8);
    const std::uint64_t local_name_length = bytes.u16(cursor + 26);
    const std::uint64_t local_extra_length = bytes.u16(cursor + 28);
    constexpr std::uint16_t kCompared = 0x0001 | 0x0008 | 0x0040;
    // The local name must match the directory name byte for byte, case included, and the method
    // and compared flag bits must agree.
    if (!bytes.has(cursor + 30, local_name_length) || local_name_length != entry.name.size() ||
        bytes.slice(cursor + 30, local_name_length) != entry.name || local_method != entry.method ||
        (local_flags & kCompared) != (entry.flags & kCompared)) {
      return refuse("an entry's header disagrees with the ZIP archive's directory");
    }
    // Data begins after the local extra field, whose length may differ from the directory's extra
    // field.
    entry.data_offset = cursor + 30 + local_name_length + local_extra_length;
    std::uint64_t data_end = 0;
    // Entry data must end at or before the directory start.
    if (add_overflows(entry.data_offset, entry.compressed_size, data_end) || data_end > directory_offset) {
      return refuse(kTruncated);
    }
    cursor = data_end;
    // With bit 3 set, a data descriptor follows the data: an optional signature, then either
    // 32-bit sizes (12 bytes) or 64-bit sizes (20 bytes). The short form is tried first, and the
    // chosen form must repeat the directory's CRC and sizes exactly.
    if ((entry.flags & 0x0008) != 0) {
      if (bytes.has(cursor, 4) && bytes.u32(cursor) == kDescriptorSignature) cursor += 4;
      const bool short_fits = cursor + 12 <= directory_offset;
      const bool long_fits = cursor + 20 <= directory_offset;
      if (short_fits && !bytes.has(cursor, 12)) return refuse(kTruncated);
      if (short_fits && bytes.u32(cursor) == entry.crc32 && bytes.u32(cursor + 4) == entry.compressed_size &&
          bytes.u32(cursor + 8) == entry.size) {
        cursor += 12;
      } else if (long_fits && bytes.has(cursor, 20) && bytes.u32(cursor) == entry.crc32 &&
                 bytes.u64(cursor + 4) == entry.compressed_size && bytes.u64(cursor + 12) == entry.size) {
        cursor += 20;
      } else {
        return refuse("an entry's data descriptor disagrees with the ZIP archive's directory");
      }
    }
  }
  // The last entry, including any descriptor, must end exactly where the directory starts.
  if (cursor != directory_offset) return refuse(kHidden);
  return archive;
}

// A linear scan with ASCII case-insensitive comparison that returns the first match, or nullptr if
// none matches.
const Entry* Archive::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (unicode::iequals_ascii(entry.name, name)) return &entry;
  }
  return nullptr;
}

// Relies on open having checked that data_offset + compressed_size lies within the data. Stored
// entries are copied, and deflated ones are inflated with the declared size passed in. Either way,
// the result must have exactly the declared size and CRC-32.
Result<std::string> Archive::read(const Entry& entry) const {
  const std::string_view stored = data_.substr(entry.data_offset, entry.compressed_size);
  std::string out;
  if (entry.method == 0) {
    out.assign(stored);
  } else {
    out.reserve(entry.size);
    if (inflate_raw(stored, entry.size, out) != InflateStatus::ok) {
      return refuse("an entry in the ZIP archive is corrupt or larger than it says");
    }
  }
  if (out.size() != entry.size || crc32(out) != entry.crc32) return refuse("an entry in the ZIP archive is corrupt");
  return out;
}

}  // namespace bramble::file_guard
