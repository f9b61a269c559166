// Pictures attached to a request: newest first, at most 20, within the size budget.
#include "bramble/core/images.hpp"

#include "loop_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bramble::core::testing {
namespace {

using ::testing::ElementsAreArray;

// One user message per picture, oldest first: p0.png, p1.png, ...
ModelRequest request_with(int pictures) {
  // Each message holds a "look" text part and then an image part carrying only its path, with no
  // data yet, so the image is always the last part.
  ModelRequest request;
  for (int i = 0; i < pictures; ++i) {
    request.messages.push_back(Message{"user", {MessagePart::Text{"look"},
                                                MessagePart::Image{"p" + std::to_string(i) + ".png", std::nullopt, std::nullopt}}});
  }
  return request;
}

// What each picture place became: "sent", "skipped" or the could-not-be-shown note.
std::vector<std::string> places(const ModelRequest& request) {
  std::vector<std::string> out;
  for (const auto& message : request.messages) {
    // Only the last part is inspected, which request_with makes the picture; it is either still an
    // image or a text part put in its place.
    const MessagePart& part = message.parts.back();
    if (auto* image = part.get_if<MessagePart::Image>()) {
      // "bare" marks an image part left without data, as when it was never loaded.
      out.push_back(image->data ? "sent" : "bare");
    } else if (auto* text = part.get_if<MessagePart::Text>()) {
      // A text part with the "is not sent again" wording counts as skipped; any other note is kept
      // whole so a test can match its exact wording.
      out.push_back(text->text.find("is not sent again") != std::string::npos ? "skipped" : text->text);
    }
  }
  return out;
}

// Budgets are compared with the loaded sizes, counted in base64 characters. In the second case p3
// gives 2,000,000 and p2 brings the total to 4,000,000, within 4,500,000. p1 would make 6,000,000,
// so it is skipped, and so is p0 even though its 10 would fit.
TEST(AttachImagesTest, NewestFirstWithinTheBudget) {
  struct Case {
    std::string name;
    int pictures;
    std::map<std::string, std::size_t> sizes;
    std::uint64_t budget;
    std::vector<std::string> expected;
    std::uint64_t used;
  };
  // The third case: p2 has the default size of 100, and p1 would bring the total to 3100 > 3000,
  // so p1 and the older p0 are skipped and the total stays 100.
  const Case cases[] = {
      {"the newest alone is over the budget", 3, {{"p2.png", 5000}}, 4000, {"skipped", "skipped", "skipped"}, 0},
      {"two of 2,000,000 fit, the third and older do not", 4,
       {{"p0.png", 10}, {"p1.png", 2000000}, {"p2.png", 2000000}, {"p3.png", 2000000}}, 4500000,
       {"skipped", "skipped", "sent", "sent"}, 4000000},
      {"an older smaller one is skipped too once one did not fit", 3, {{"p1.png", 3000}}, 3000,
       {"skipped", "skipped", "sent"}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = std::make_shared<FakeImageLoader>();
    loader->sizes = c.sizes;
    ModelRequest request = request_with(c.pictures);
    // The second argument is the project folder and the last is the budget in characters. The
    // result holds the total size of the pictures attached by this call.
    auto used = attach_images(request, "/project", {}, loader, c.budget);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, c.used);
    EXPECT_THAT(places(request), ElementsAreArray(c.expected));
  }
}

// The total is 100, p2 alone. p0 already carries data, and p1 fails and gets a note. The loader
// saw p2 and then p1, newest first, and never p0.
TEST(AttachImagesTest, APictureThatCannotBeLoadedGetsANoteAndTheOthersStillGo) {
  auto loader = std::make_shared<FakeImageLoader>();
  loader->missing = {"p1.png"};
  ModelRequest request = request_with(3);
  // A part that already carries data is left alone and not counted.
  request.messages[0].parts.back() = MessagePart::Image{"p0.png", std::nullopt, ImageData{"image/png", "QUJD"}};
  auto used = attach_images(request, "/project", {}, loader, 4500000);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 100u);
  EXPECT_THAT(places(request),
              ElementsAreArray({"sent", "[Image p1.png could not be shown: could not read p1.png: the file is gone]", "sent"}));
  EXPECT_THAT(loader->loaded, ElementsAreArray({"p2.png", "p1.png"}));

  ModelRequest plain;
  plain.messages.push_back(Message{"user", {MessagePart::Text{"no pictures"}}});
  loader->loaded.clear();
  // A request with no image parts attaches nothing, totals 0 and never calls the loader.
  EXPECT_EQ(attach_images(plain, "/project", {}, loader, 4500000), 0u);
  EXPECT_TRUE(loader->loaded.empty());
}

}  // namespace
}  // namespace bramble::core::testing
