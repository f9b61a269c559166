#pragma once
// Pictures in model requests. The projected messages name their pictures by project path;
// before each request the loop loads the newest of them on the blocking pool and puts their
// base64 text into the request, at most 20 and within a size budget, and replaces every
// picture it does not send by a short note for the model.
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/core/model.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

namespace bramble::core {

inline constexpr std::size_t kMaxImagesPerRequest = 20;
inline constexpr std::string_view kNoImageLoader = "images can't be shown in this app";

// Fills the request's image parts that carry no data yet, newest first, and gives the base64
// characters attached (0 when there is no such part). Without a loader every such part becomes
// a could-not-be-shown note. An error only when the loading job did not finish; the request is
// left as it was then.
std::expected<std::uint64_t, Failure> attach_images(ModelRequest& request, const std::filesystem::path& root,
                                                    const std::vector<LinkedFolder>& linked,
                                                    const std::shared_ptr<ImageLoader>& loader,
                                                    std::uint64_t budget);

}  // namespace bramble::core
