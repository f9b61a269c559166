#pragma once
// Named events to the front end. A page listens with "plugin:event|listen" and a channel; each
// event reaches it on that channel as {"event", "id", "payload"}.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bramble/desktop/command.hpp"

namespace bramble::desktop {

class Events {
 public:
  // Gives the listener's id.
  std::uint64_t listen(std::string event, std::string label, Channel handler);
  void unlisten(std::string_view event, std::uint64_t id);
  // To every listening page.
  void emit(std::string_view event, const nlohmann::json& payload);
  // To the pages of the window with that label ("main").
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::string label;
    Channel channel;
  };
  void send(std::string_view event, const std::string* label, const nlohmann::json& payload);

  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Listener> listeners_;
};

}  // namespace bramble::desktop
