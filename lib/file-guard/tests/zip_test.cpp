#include "bramble/file_guard/zip.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "inflate.hpp"

namespace {

using bramble::file_guard::Archive;
using fixtures::ZipEntry;
using fixtures::ZipOptions;

std::string open_error(const std::string& bytes) {
  auto archive = Archive::open(bytes);
  return archive ? std::string("opened") : archive.error().message;
}

const std::vector<ZipEntry> kTwoEntries = {{"a.txt", "hello hello hello"}, {"b/c.txt", "world", false}};

TEST(ZipReader, OpensAPlainArchiveAndReadsItsEntries) {
  const std::string bytes = fixtures::zip(kTwoEntries);
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_EQ(*archive->read(archive->entries()[0]), "hello hello hello");
  EXPECT_EQ(*archive->read(archive->entries()[1]), "world");
  EXPECT_EQ(archive->find("A.TXT"), &archive->entries()[0]);
  EXPECT_EQ(archive->find("b/c.txt2"), nullptr);
}

TEST(ZipReader, ToleratesAtMostTwoLineEndBytesAfterTheEnd) {
  const struct {
    std::string trailer;
    std::string comment;
    const char* expected;
  } cases[] = {
      {"\r\n", "", "opened"},
      {"\n\n", "", "opened"},
      {"\r", "", "opened"},
      {"\n\n\n", "", "the ZIP archive is truncated or has data after its end"},
      {"", "note\n", "the ZIP archive is truncated or has data after its end"},
      {"x", "", "the ZIP archive is truncated or has data after its end"},
  };
  for (const auto& c : cases) {
    ZipOptions options;
    options.trailer = c.trailer;
    options.comment = c.comment;
    EXPECT_EQ(open_error(fixtures::zip(kTwoEntries, options)), c.expected) << testing::PrintToString(c.trailer);
  }
}

TEST(ZipReader, RefusesTruncatedEmptyAndOverfullArchives) {
  EXPECT_EQ(open_error(std::string(21, '\0')), "the ZIP archive is truncated");
  EXPECT_EQ(open_error(fixtures::zip({})), "the ZIP archive is empty");
  // An end record that declares 5001 entries is refused before any record is read.
  std::string declared = fixtures::zip({});
  declared[8] = declared[10] = static_cast<char>(5001 & 0xFF);
  declared[9] = declared[11] = static_cast<char>(5001 >> 8);
  EXPECT_EQ(open_error(declared), "the ZIP archive has more than 5000 entries");
}

TEST(ZipReader, AcceptsFiveThousandEntries) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back({"f" + std::to_string(i), "", false});
  EXPECT_EQ(open_error(fixtures::zip(entries)), "opened");
}

TEST(ZipReader, AppliesTheSizeRatioAndTotalLimitsToDeclaredSizes) {
  const auto entry = [](std::uint32_t size, std::size_t compressed) {
    ZipEntry e{"big.bin", ""};
    e.declared_size = size;
    e.stored_override = std::string(compressed, 'x');
    return e;
  };
  const struct {
    std::uint32_t size;
    std::size_t compressed;
    const char* expected;
  } cases[] = {
      {134'217'728, 536'871, "opened"},
      {134'217'729, 536'872, "an entry expands to more than 128 MB"},
      {1'048'576, 1, "opened"},
      {1'048'577, 4'178, "opened"},
      {1'048'577, 4'177, "an entry is compressed more than real documents are (a zip bomb)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(fixtures::zip({entry(c.size, c.compressed)})), c.expected) << c.size << " " << c.compressed;
  }
  std::vector<ZipEntry> many;
  for (int i = 0; i < 4; ++i) {
    ZipEntry e = entry(104'857'600, 420'000);
    e.name = "part" + std::to_string(i);
    many.push_back(e);
  }
  EXPECT_EQ(open_error(fixtures::zip(many)), "the archive expands to more than 384 MB");
}

TEST(ZipReader, RefusesNamesThatCouldReachOutsideOrRepeatAnotherName) {
  for (const char* name : {"../a", "a/../b", "a/./b", "a//b", "/a", "C:a", "a\\b", "", "a\x01"}) {
    EXPECT_EQ(open_error(fixtures::zip({{name, "x", false}})),
              "the ZIP archive has an entry name that could reach outside its folder")
        << name;
  }
  EXPECT_EQ(open_error(fixtures::zip({{"docProps/", "", false}, {"a", "x", false}})), "opened");
  EXPECT_EQ(open_error(fixtures::zip({{"a\xFF", "x", false}})), "the ZIP archive has an entry name that is not text");
  EXPECT_EQ(open_error(fixtures::zip({{"word/document.xml", "x"}, {"Word/Document.XML", "y"}})),
            "the ZIP archive names the same entry twice");
  // Full Unicode lower-casing: Greek capital and small sigma collide.
  EXPECT_EQ(open_error(fixtures::zip({{"\xCE\xA3.xml", "x"}, {"\xCF\x83.xml", "y"}})),
            "the ZIP archive names the same entry twice");
  EXPECT_EQ(open_error(fixtures::zip({{"a", "x", false}, {"a/", "", false}})), "opened");
}

TEST(ZipReader, RefusesBytesHiddenAroundTheEntries) {
  const char* hidden = "the ZIP archive has data hidden between its entries";
  ZipOptions stub;
  stub.prefix = "MZ self-extractor";
  ZipOptions gap;
  gap.gap = "x";
  ZipOptions before;
  before.before_directory = "x";
  for (const ZipOptions& options : {stub, gap, before}) EXPECT_EQ(open_error(fixtures::zip(kTwoEntries, options)), hidden);
}

TEST(ZipReader, RefusesMethodsAndEntriesOfficeNeverWrites) {
  ZipEntry stored{"a", "abc", false};
  stored.declared_size = 4;
  EXPECT_EQ(open_error(fixtures::zip({stored})), "the ZIP archive has a malformed entry");
  ZipEntry deflate64{"a", "abc"};
  deflate64.method_override = 9;
  EXPECT_EQ(open_error(fixtures::zip({deflate64})), "the ZIP archive uses a compression method Office does not");
  std::string encrypted = fixtures::zip({{"a", "abc", false}});
  const auto central = encrypted.find("PK\x01\x02");
  encrypted[central + 8] = 1;
  encrypted[6] = 1;
  EXPECT_EQ(open_error(encrypted), "the ZIP archive is encrypted");
  std::string renamed = fixtures::zip({{"abc", "abc", false}});
  renamed[30] = 'x';  // the local header's name
  EXPECT_EQ(open_error(renamed), "an entry's header disagrees with the ZIP archive's directory");
}

TEST(ZipReader, OpensStreamedEntriesInEveryDescriptorForm) {
  for (bool signature : {true, false}) {
    for (bool zip64 : {false, true}) {
      ZipEntry e{"streamed.xml", "<a>streamed</a>"};
      e.descriptor = true;
      e.descriptor_signature = signature;
      e.descriptor_zip64 = zip64;
      const std::string bytes = fixtures::zip({e, {"next", "n", false}});
      auto archive = Archive::open(bytes);
      ASSERT_TRUE(archive) << archive.error().message << " signature " << signature << " zip64 " << zip64;
      EXPECT_EQ(*archive->read(archive->entries()[0]), "<a>streamed</a>");
    }
  }
  ZipEntry wrong{"streamed.xml", "data"};
  wrong.descriptor = true;
  wrong.declared_crc = 1234;
  std::string bytes = fixtures::zip({wrong});
  // Make the descriptor disagree with the directory by changing its CRC field.
  const auto descriptor = bytes.find("PK\x07\x08");
  bytes[descriptor + 4] ^= 0x55;
  EXPECT_EQ(open_error(bytes), "an entry's data descriptor disagrees with the ZIP archive's directory");
}

TEST(ZipReader, OpensZip64Archives) {
  ZipOptions options;
  options.zip64 = true;
  EXPECT_EQ(open_error(fixtures::zip(kTwoEntries, options)), "opened");
  std::string broken = fixtures::zip(kTwoEntries, options);
  broken[broken.size() - 22 - 20] = 'X';  // the locator's signature
  EXPECT_EQ(open_error(broken), "the ZIP archive is missing its zip64 record");
}

TEST(ZipReader, ReadVerifiesTheInflatedSizeAndChecksum) {
  const std::string content(5000, 'a');
  const struct {
    std::uint32_t declared_size;
    std::optional<std::uint32_t> crc;
    const char* expected;
  } cases[] = {
      {4999, std::nullopt, "an entry in the ZIP archive is corrupt or larger than it says"},
      {5001, std::nullopt, "an entry in the ZIP archive is corrupt"},
      {5000, 42u, "an entry in the ZIP archive is corrupt"},
  };
  for (const auto& c : cases) {
    ZipEntry e{"a", content};
    e.declared_size = c.declared_size;
    e.declared_crc = c.crc;
    const std::string bytes = fixtures::zip({e});
    auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive);
    auto read = archive->read(archive->entries()[0]);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.expected);
  }
  ZipEntry corrupt{"a", "abc"};
  corrupt.stored_override = std::string("\xFF\xFF\xFF\xFF", 4);
  const std::string bytes = fixtures::zip({corrupt});
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->read(archive->entries()[0]).error().message, "an entry in the ZIP archive is corrupt or larger than it says");
}

}  // namespace

namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// zlib's output (dynamic Huffman and stored blocks), so the inflater meets what real writers produce.
TEST(Inflate, DecodesDynamicFixedAndStoredBlocksWithinTheCap) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "The quick brown fox " + std::to_string(i * i % 97) + " jumps over the lazy dog. ";
  const std::string dynamic = from_hex("b594d90d02310c445b7105885c8ed3c736c0b1dc105858aeeaa10084f43ef23fb2c6e337ee36bd5cc6ed622ff3a13e4eb2aa4f99ca6e3c9eaf52effd20b7afe0307bbf6459d713e97ec81d9347262fd08c32bd4f4c1fe0fc08fd2b8cc760fa01c603edc4ccf4d9433f705b988ec2f985d203e3cfb48ad07f827e0aa59f969dfe12ea1ffa49307f83b8417c3c6c97413f09c6e3216e469f217d6e304f07e71bc45f695de0bd02ccdf513e61bb601b0d9e2b437c329d1f1aeb1bef4bf3a4f7d2b6b4519a695b681bffb5fd03");
  std::string out;
  EXPECT_EQ(bramble::file_guard::inflate_raw(dynamic, text.size(), out), bramble::file_guard::InflateStatus::ok);
  EXPECT_EQ(out, text);
  out.clear();
  EXPECT_EQ(bramble::file_guard::inflate_raw(dynamic, text.size() - 1, out), bramble::file_guard::InflateStatus::over_cap);
  out.clear();
  EXPECT_EQ(bramble::file_guard::inflate_raw(from_hex("011c00e3ff73746f72656420626c6f636b20646174612030313233343536373839"), 100, out), bramble::file_guard::InflateStatus::ok);
  EXPECT_EQ(out, "stored block data 0123456789");
  // stb's compressor writes fixed-Huffman blocks.
  std::string varied;
  for (int i = 0; i < 200'000; ++i) varied.push_back(static_cast<char>((i * 31) ^ (i >> 7)));
  out.clear();
  EXPECT_EQ(bramble::file_guard::inflate_raw(fixtures::deflate(varied), varied.size(), out), bramble::file_guard::InflateStatus::ok);
  EXPECT_EQ(out, varied);
  out.clear();
  EXPECT_EQ(bramble::file_guard::inflate_raw(dynamic.substr(0, dynamic.size() / 2), text.size(), out),
            bramble::file_guard::InflateStatus::corrupt);
}

}  // namespace
