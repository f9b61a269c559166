#pragma once
// The plain-text rendering of a card, shown where the front end cannot draw the card itself.
#include <string>
#include <vector>

#include "bramble/ui_components/card.hpp"

namespace bramble::ui_components::fallback {

// The blocks of the components in order, separated by one blank line.
std::string write(const std::vector<card::Component>& components);
// The block of one component.
std::string block(const card::Component& component);

}  // namespace bramble::ui_components::fallback
