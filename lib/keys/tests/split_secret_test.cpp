// Split keychain secrets over the in-memory keychain.
#include <bramble/keys/split_secret.hpp>

#include <gtest/gtest.h>

#include <bramble/core/diagnostics.hpp>

#include <map>
#include <string>

namespace bramble::keys::split {
namespace {

using Op = MemoryEntries::Op;
using Contents = std::map<std::string, std::string, std::less<>>;

const std::string kEmoji = "\U0001F30A";  // outside the Basic Multilingual Plane: 2 UTF-16 units

// Builds n characters cycling through 26 consecutive character codes from `first`, so ascii(3) is
// "abc" and ascii(28) ends in "ab". With the default start each character is one byte and one
// UTF-16 unit.
std::string ascii(std::size_t n, char first = 'a') {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(first + i % 26);
  return text;
}

// Concatenates n copies of piece, so repeated(kEmoji, 2) is four UTF-16 units.
std::string repeated(const std::string& piece, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += piece;
  return text;
}

// Stored entries of a value written into an empty keychain.
Contents stored_form(std::string_view value) {
  MemoryEntries entries;
  // A failed write is recorded as a test failure here, and the contents are returned regardless.
  EXPECT_TRUE(write(entries, "A", value).has_value());
  return entries.contents();
}

// Captures every diagnostic emitted while it lives. The constructor installs a sink that appends
// each message with its fields to seen, and the destructor installs an empty sink. The lambda
// holds this, so the object must stay where it was built.
struct Warnings {
  std::vector<std::pair<std::string, std::vector<Field>>> seen;
  Warnings() {
    bramble::core::set_diagnostic_sink([this](const bramble::core::Diagnostic& d) {
      seen.emplace_back(d.message, d.fields);
    });
  }
  ~Warnings() { bramble::core::set_diagnostic_sink({}); }
};

TEST(Split, CutsByUtf16UnitsWithoutCuttingCharacters) {
  // Maps a value to the UTF-16 length of each chunk that split returns. An empty value still
  // yields one empty chunk.
  const auto sizes = [](std::string_view text) {
    std::vector<std::size_t> units;
    for (const auto& chunk : split(text)) units.push_back(utf16_length(chunk));
    return units;
  };
  EXPECT_EQ(sizes(""), std::vector<std::size_t>{0});
  // The first chunk holds at most 1266 units and each later one at most 1280, so 3000 units split
  // as 1266 + 1280 + 454.
  EXPECT_EQ(sizes(ascii(1266)), std::vector<std::size_t>{1266});
  EXPECT_EQ(sizes(ascii(1281)), (std::vector<std::size_t>{1266, 15}));
  EXPECT_EQ(sizes(ascii(3000)), (std::vector<std::size_t>{1266, 1280, 454}));
  // 2000 emoji are 4000 units, split as 1266 + 1280 + 1280 + 174. Each count is even because no
  // chunk ends inside a surrogate pair.
  EXPECT_EQ(sizes(repeated(kEmoji, 2000)), (std::vector<std::size_t>{1266, 1280, 1280, 174}));
  // 1265 units then a 2-unit character: it moves whole to the next chunk.
  const auto boundary = split(ascii(1265) + kEmoji + "z");
  ASSERT_EQ(boundary.size(), 2u);
  EXPECT_EQ(boundary[0], ascii(1265));
  EXPECT_EQ(boundary[1], kEmoji + "z");
  // 633 emoji fill the first chunk's 1266 units exactly, and 640 fill a 1280-unit chunk.
  EXPECT_EQ(split(repeated(kEmoji, 2000))[0], repeated(kEmoji, 633));
  EXPECT_EQ(split(repeated(kEmoji, 2000))[1], repeated(kEmoji, 640));
  // Characters of 1, 2, 3 and 4 UTF-8 bytes count as 1, 1, 1 and 2 UTF-16 units, 5 in total.
  EXPECT_EQ(utf16_length("a\u00e9\u20ac" + kEmoji), 5u);
  // A part's account is the main account, then "#", then the part index.
  EXPECT_EQ(part_account("me@example.com", 12), "me@example.com#12");
}

TEST(Write, StoresTheDocumentedForms) {
  const std::string long_value = ascii(3000);
  // Values of up to 1280 units are stored unchanged in the main entry, with no header.
  EXPECT_EQ(stored_form(ascii(1280)), (Contents{{"A", ascii(1280)}}));
  // 1280 two-byte characters are 2560 bytes but only 1280 units, so the limit counts UTF-16 units,
  // not bytes.
  EXPECT_EQ(stored_form(repeated("\u00e9", 1280)), (Contents{{"A", repeated("\u00e9", 1280)}}));
  // A split value keeps a "tm-parts:<count>:" header and the first chunk in the main entry, and
  // the rest in A#1, A#2 and so on. The count includes the main entry.
  EXPECT_EQ(stored_form(ascii(1281)), (Contents{{"A", "tm-parts:2:" + ascii(1281).substr(0, 1266)},
                                                {"A#1", ascii(1281).substr(1266)}}));
  EXPECT_EQ(stored_form(long_value), (Contents{{"A", "tm-parts:3:" + long_value.substr(0, 1266)},
                                               {"A#1", long_value.substr(1266, 1280)},
                                               {"A#2", long_value.substr(2546)}}));
  // A short value that itself starts with "tm-parts:" still gets a header with count 1, so reading
  // never takes its text for a header.
  EXPECT_EQ(stored_form("tm-parts:short"), (Contents{{"A", "tm-parts:1:tm-parts:short"}}));
  // The empty value is stored as an empty main entry.
  EXPECT_EQ(stored_form(""), (Contents{{"A", ""}}));
}

TEST(Write, ReadsBackEveryForm) {
  MemoryEntries entries;
  // Each value is written over the previous one in the same keychain, so every round also checks
  // reading after an overwrite of a different shape.
  for (const std::string& value : {std::string(), std::string("short"), ascii(1280), ascii(1281), ascii(3000),
                                   repeated(kEmoji, 700) + "tail", ascii(1265) + kEmoji + ascii(2000),
                                   std::string("tm-parts:2:looks like a header"), "tm-parts:" + ascii(5000)}) {
    ASSERT_TRUE(write(entries, "A", value).has_value());
    auto read_back = read(entries, "A");
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(*read_back, value);
  }
}

TEST(Write, RemovesPartsTheNewValueNoLongerCounts) {
  MemoryEntries entries;
  ASSERT_TRUE(write(entries, "A", ascii(4000)).has_value());  // 4 chunks
  ASSERT_EQ(entries.contents().size(), 4u);
  // Clearing the log leaves only the second write's calls for the check below.
  entries.clear_calls();
  ASSERT_TRUE(write(entries, "A", ascii(2000, 'b')).has_value());  // 2 chunks
  EXPECT_EQ(entries.contents(), (Contents{{"A", "tm-parts:2:" + ascii(2000, 'b').substr(0, 1266)},
                                          {"A#1", ascii(2000, 'b').substr(1266)}}));
  // Parts #2 and #3 go after the main entry; the deletion stops at #4, which never existed.
  const auto calls = entries.calls();
  // The last five calls: parts are set before the main entry, then stale parts are removed upward
  // until a remove finds nothing.
  const std::vector<MemoryEntries::Call> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (std::vector<MemoryEntries::Call>{{Op::set, "A#1"}, {Op::set, "A"}, {Op::remove, "A#2"},
                                                    {Op::remove, "A#3"}, {Op::remove, "A#4"}}));

  // A value short enough for one entry also removes the remaining A#1.
  ASSERT_TRUE(write(entries, "A", "short").has_value());
  EXPECT_EQ(entries.contents(), (Contents{{"A", "short"}}));
}

TEST(Read, ParsesTheMainEntry) {
  // Each main entry is read beside a part A#1 holding "+part1". The count includes the main entry,
  // so count 2 appends A#1, while counts 0 and 1 read only the main entry's text. A leading '+' on
  // the count is accepted.
  const struct {
    std::string main_entry;
    std::optional<std::string> value;  // nullopt: malformed
  } cases[] = {
      {"plain value", "plain value"},
      {"tm-parts:2:ab", "ab+part1"},
      {"tm-parts:+2:ab", "ab+part1"},
      {"tm-parts:0:ab", "ab"},
      {"tm-parts:1:ab:cd", "ab:cd"},
      {"tm-parts:x:ab", std::nullopt},
      {"tm-parts:2x:ab", std::nullopt},
      {"tm-parts:-1:ab", std::nullopt},
      {"tm-parts::ab", std::nullopt},
      {"tm-parts:+:ab", std::nullopt},
      {"tm-parts:2", std::nullopt},
      {"tm-parts:99999999999999999999999:ab", std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryEntries entries;
    entries.put("A", c.main_entry);
    entries.put("A#1", "+part1");
    auto result = read(entries, "A");
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << c.main_entry;
      EXPECT_EQ(*result, c.value) << c.main_entry;
    } else {
      // A count that is not all digits, is negative, empty or too large to parse, or lacks its
      // closing colon, gives malformed_entry with a message naming the account.
      ASSERT_FALSE(result.has_value()) << c.main_entry;
      EXPECT_EQ(result.error().code, codes::malformed_entry);
      EXPECT_EQ(result.error().message, "the keychain entry for A is malformed");
    }
  }
}

TEST(Read, MissingValueOrPartReadsAsNothing) {
  MemoryEntries entries;
  // An account with no entry reads as an empty optional, not as an error.
  EXPECT_EQ(read(entries, "A").value(), std::nullopt);

  Warnings warnings;
  ASSERT_TRUE(write(entries, "A", ascii(3000)).has_value());
  // Removing A#1 of a three-part value leaves a gap. The read then gives nothing and emits one
  // warning naming the missing index and the total count.
  ASSERT_TRUE(entries.remove("A#1").value());
  EXPECT_EQ(read(entries, "A").value(), std::nullopt);
  ASSERT_EQ(warnings.seen.size(), 1u);
  EXPECT_EQ(warnings.seen[0].first, "a part of a split keychain secret is missing");
  EXPECT_EQ(warnings.seen[0].second, (std::vector<Field>{{"index", "1"}, {"count", "3"}}));
}

TEST(Read, PassesKeychainErrorsOn) {
  MemoryEntries entries;
  ASSERT_TRUE(write(entries, "A", ascii(3000)).has_value());
  // A failing get on the main entry, or on the last part A#2, reaches the caller as the keychain's
  // error. heal first clears the previous round's failure.
  for (const std::string account : {"A", "A#2"}) {
    entries.heal();
    entries.fail(Op::get, account);
    auto result = read(entries, "A");
    ASSERT_FALSE(result.has_value()) << account;
    EXPECT_EQ(result.error(), MemoryEntries::unavailable_error());
  }
}

TEST(DeleteParts, StopsAtTheFirstGap) {
  MemoryEntries entries;
  // A#2 is missing, so A#3 lies past the first gap.
  entries.put("A", "tm-parts:4:x");
  entries.put("A#1", "1");
  entries.put("A#3", "3");
  // The callers' delete: the main entry, then parts from 1.
  ASSERT_TRUE(entries.remove("A").value());
  // Removing from index 1 deletes A#1, finds A#2 absent and stops, so A#3 survives.
  ASSERT_TRUE(delete_parts(entries, "A", 1).has_value());
  EXPECT_EQ(entries.contents(), (Contents{{"A#3", "3"}}));

  MemoryEntries empty;
  ASSERT_TRUE(delete_parts(empty, "A", 1).has_value());
  // On an empty keychain exactly one remove is tried.
  EXPECT_EQ(empty.calls(), (std::vector<MemoryEntries::Call>{{Op::remove, "A#1"}}));

  // Starting at 3, the failing remove of A#3 is returned as the call's error.
  entries.fail(Op::remove, "A#3");
  EXPECT_EQ(delete_parts(entries, "A", 3).error(), MemoryEntries::unavailable_error());
}

// A write that stops part way over an earlier split value used to leave the old main entry
// counting a mix of new and old parts, which read back as a wrong secret with no error.
TEST(InterruptedWrite, NeverReadsAsASplicedSecret) {
  const std::string old_value = ascii(4000, 'a');  // 4 chunks
  const std::string new_value = ascii(3000, 'n');  // 3 chunks
  MemoryEntries entries;
  ASSERT_TRUE(write(entries, "A", old_value).has_value());
  // The write fails while setting part A#2, part way through replacing four chunks with three. The
  // healed keychain must then read as nothing rather than as chunks of both values joined.
  entries.fail(Op::set, "A#2");
  ASSERT_FALSE(write(entries, "A", new_value).has_value());
  entries.heal();
  EXPECT_EQ(read(entries, "A").value(), std::nullopt);
  // The next write mends it.
  ASSERT_TRUE(write(entries, "A", new_value).has_value());
  EXPECT_EQ(read(entries, "A").value(), new_value);
}

// For every ordered pair of different shapes, the n-th keychain call of the overwrite is made to
// fail, for n = 1, 2 and so on until a write completes. After each failure the read must give the
// old value, the new one or nothing, and never an error.
TEST(InterruptedWrite, AnyFailingCallLeavesTheOldValueTheNewOneOrNothing) {
  const std::string shapes[] = {"short", ascii(1281, 'c'), ascii(3000, 'd'), ascii(5200, 'e'),
                                repeated(kEmoji, 1500), "tm-parts:tiny"};
  for (const auto& old_value : shapes) {
    for (const auto& new_value : shapes) {
      if (new_value == old_value) continue;
      // There is no fixed bound: the loop ends only when a write succeeds with fewer calls than n.
      for (std::size_t n = 1;; ++n) {
        MemoryEntries entries;
        ASSERT_TRUE(write(entries, "A", old_value).has_value());
        entries.clear_calls();
        entries.fail_call(n);
        const bool written = write(entries, "A", new_value).has_value();
        const std::size_t calls = entries.calls().size();
        entries.heal();
        auto result = read(entries, "A");
        ASSERT_TRUE(result.has_value());
        const bool sound = *result == old_value || *result == new_value || !result->has_value();
        EXPECT_TRUE(sound) << "old " << old_value.size() << " bytes, new " << new_value.size()
                           << " bytes, failing call " << n << " read " << (result->value_or("")).size() << " bytes";
        if (written) {
          EXPECT_EQ(*result, new_value);
          // A successful write made fewer than n calls, so every failure point for this pair has
          // now been tried.
          EXPECT_LT(calls, n);  // the failure was never reached
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace bramble::keys::split
