/*
 * A registry, under a mutex, of event listeners, each with an id, an event name, a page label and
 * a channel. Emitting sends {"event", "id", "payload"} to every live listener that matches, and
 * listeners whose page is gone are pruned on each send.
 */
#include "bramble/desktop/events.hpp"

#include <algorithm>

namespace bramble::desktop {

std::uint64_t Events::listen(std::string event, std::string label, Channel handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(label), std::move(handler)});
  return id;
}

// Removes a listener only when both the event and the id match.
void Events::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void Events::emit(std::string_view event, const nlohmann::json& payload) {
  send(event, nullptr, payload);
}

// Reaches only listeners whose label equals the given one.
void Events::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::string target(label);
  send(event, &target, payload);
}

// A null label means listeners of every label receive the event.
void Events::send(std::string_view event, const std::string* label, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  // Listeners of pages that are gone (reloaded or closed) are dropped on the way.
  std::erase_if(listeners_, [](const Listener& l) { return !l.channel.page_alive(); });
  for (const auto& listener : listeners_) {
    if (listener.event != event) continue;
    if (label != nullptr && listener.label != *label) continue;
    listener.channel.send({{"event", event}, {"id", listener.id}, {"payload", payload}});
  }
}

}  // namespace bramble::desktop
