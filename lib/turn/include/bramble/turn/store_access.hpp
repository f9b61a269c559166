#pragma once
// What a turn needs of the application's store slot: the open store and the project-memory key,
// each opened on first use, or the sentence that says why they can't be had.
#include <bramble/keys/install_key.hpp>
#include <bramble/store/store.hpp>

#include <expected>
#include <memory>
#include <string>

namespace bramble::turn {

class StoreAccess {
 public:
  virtual ~StoreAccess() = default;
  virtual std::expected<std::shared_ptr<store::SqliteStore>, std::string> get() = 0;
  virtual std::expected<keys::MemoryKey, std::string> memory_key() = 0;
};

}  // namespace bramble::turn
