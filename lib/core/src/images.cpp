/*
 * Fills in image parts of a model request that have no data yet. attach_images collects them from
 * the newest message and last part backward, loads them on the blocking worker pool through
 * load_all, and then writes each result back by its indices. Images that load get their data.
 * Images skipped for the byte budget or the per-request count, and images that fail to load, are
 * replaced by text parts that say why. The return value is the number of base64 characters
 * attached.
 */
#include "bramble/core/images.hpp"

#include "bramble/core/concurrency.hpp"

#include <exception>
#include <string>
#include <variant>

namespace bramble::core {
namespace {

// Message and part indices let the result be written back after the job. Parts are replaced in
// place and never removed, so the indices stay valid.
struct Position {
  std::size_t message;
  std::size_t part;
  std::string path;
  std::optional<std::string> sha256;
};

struct Skipped {};
struct FailedImage {
  std::string message;
};
using Slot = std::variant<ImageData, Skipped, FailedImage>;

// Slots run parallel to positions, one per position in the same order. Used sums the base64 length
// of the images loaded.
struct Loaded {
  std::vector<Slot> slots;
  std::uint64_t used = 0;
};

Loaded load_all(const std::vector<Position>& positions, const ProjectFolders& project,
                const std::shared_ptr<ImageLoader>& loader, std::uint64_t budget) {
  Loaded out;
  bool over_budget = false;
  std::size_t loaded = 0;
  for (const auto& position : positions) {
    // Positions run newest first, so the count limit and the budget keep the most recent images.
    // With a budget of 100, images of 60, 50 and 10 characters give loaded, skipped, skipped.
    if (over_budget || loaded >= kMaxImagesPerRequest) {
      out.slots.emplace_back(Skipped{});
      continue;
    }
    if (!loader) {
      out.slots.emplace_back(FailedImage{std::string(kNoImageLoader)});
      continue;
    }
    // A default stop_token can never be stopped, so each load runs to its end.
    auto image = loader->load(project, position.path, position.sha256, std::stop_token{});
    if (!image) {
      out.slots.emplace_back(FailedImage{image.error().chain_text()});
      continue;
    }
    if (out.used + image->base64.size() > budget) {
      // Once one picture does not fit, older ones are not sent either, even smaller ones.
      over_budget = true;
      out.slots.emplace_back(Skipped{});
      continue;
    }
    out.used += image->base64.size();
    ++loaded;
    out.slots.emplace_back(std::move(*image));
  }
  return out;
}

}  // namespace

std::expected<std::uint64_t, Failure> attach_images(ModelRequest& request, const std::filesystem::path& root,
                                                    const std::vector<LinkedFolder>& linked,
                                                    const std::shared_ptr<ImageLoader>& loader,
                                                    std::uint64_t budget) {
  std::vector<Position> positions;
  // Counting down with m-- > 0 visits index 0 and stops without wrapping the unsigned index.
  for (std::size_t m = request.messages.size(); m-- > 0;) {
    const auto& parts = request.messages[m].parts;
    for (std::size_t p = parts.size(); p-- > 0;) {
      if (auto* image = parts[p].get_if<MessagePart::Image>(); image && !image->data) {
        positions.push_back({m, p, image->path, image->sha256});
      }
    }
  }
  if (positions.empty()) return 0;

  // Everything the job needs is captured by value. The request itself is touched only after
  // job.get() returns.
  auto job = WorkerPool::blocking().submit(
      [positions, project = ProjectFolders(root, linked), loader, budget] { return load_all(positions, project, loader, budget); });
  Loaded loaded;
  // An exception from the job becomes an images_job failure. No part of the request has been
  // changed at that point.
  try {
    loaded = job.get();
  } catch (const std::exception& e) {
    return std::unexpected(Failure("images_job", std::string("the image job failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(Failure("images_job", "the image job stopped before it finished"));
  }

  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Position& position = positions[i];
    MessagePart& part = request.messages[position.message].parts[position.part];
    if (auto* data = std::get_if<ImageData>(&loaded.slots[i])) {
      part.get_if<MessagePart::Image>()->data = std::move(*data);
    } else if (std::holds_alternative<Skipped>(loaded.slots[i])) {
      part = MessagePart::Text{"[Image " + position.path +
                               " is not sent again, to keep the request within its size limit; call view_image with "
                               "this path to look at it again.]"};
    } else {
      part = MessagePart::Text{"[Image " + position.path + " could not be shown: " +
                               std::get<FailedImage>(loaded.slots[i]).message + "]"};
    }
  }
  return loaded.used;
}

}  // namespace bramble::core
