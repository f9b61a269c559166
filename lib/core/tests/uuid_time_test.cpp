/*
 * Tests reading and writing UUID text and RFC 3339 times.
 */
#include "bramble/core/time.hpp"
#include "bramble/core/uuid.hpp"

#include <gtest/gtest.h>

namespace bramble::core {
namespace {

using namespace std::chrono;

TEST(UuidText, CommonFormsReadAndLowerHyphenatedWrites) {
  const std::string canonical = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // Upper case, no hyphens, braces and the urn:uuid: prefix all read as the same value, which
  // writes back in lower case with hyphens.
  for (const char* form : {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                           "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
                           "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id.has_value()) << form;
    EXPECT_EQ(id->to_string(), canonical);
  }
  for (const char* bad : {"", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c_4b5a_6978_8796_a5b4c3d2e1f0",
                          "gf1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  Uuid a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  // Index 14 is the version digit, which is 4 for random UUIDs.
  EXPECT_EQ(a.to_string()[14], '4');
}

TEST(Rfc3339, FewestFractionDigitsAndAnyOffset) {
  // 19:26:06 UTC; each parse below reaches this instant from a different offset.
  UtcTime base = sys_days{2026y / 12 / 15} + 19h + 26min + 6s;
  EXPECT_EQ(format_utc_z(base), "2026-12-15T19:26:06Z");
  // Fractions use the fewest digits in groups of three: milliseconds, microseconds or nanoseconds.
  EXPECT_EQ(format_utc_z(base + 120ms), "2026-12-15T19:26:06.120Z");
  EXPECT_EQ(format_utc_z(base + 1234us), "2026-12-15T19:26:06.001234Z");
  EXPECT_EQ(format_utc_z(base + 7ns), "2026-12-15T19:26:06.000000007Z");
  EXPECT_EQ(format_utc_offset(base + 5ms), "2026-12-15T19:26:06.005+00:00");
  // format_utc_seconds drops the fraction.
  EXPECT_EQ(format_utc_seconds(base + 5ms), "2026-12-15T19:26:06Z");

  EXPECT_EQ(parse_rfc3339("2026-12-16T06:26:06+11:00"), base);
  EXPECT_EQ(parse_rfc3339("2026-12-15t14:56:06.5-04:30"), base + 500ms);
  // A lower-case z and a space separator are accepted, and the tenth fraction digit is dropped,
  // not rounded.
  EXPECT_EQ(parse_rfc3339("2026-12-15 19:26:06.1234567891z"), base + 123456789ns);
  for (const char* bad : {"2026-12-15", "2026-12-15T19:26:06", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
                          "2026-12-15T19:26:06.Z", "2026-12-15T19:26:06+1100", "2026-12-15T19:26:06Zjunk"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

}  // namespace
}  // namespace bramble::core
