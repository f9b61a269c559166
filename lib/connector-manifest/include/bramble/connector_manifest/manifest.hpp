#pragma once
// The remote tool-server tools the program knows by name (today the Notion connector's), and
// what the policy hooks and the dashboard refresh ask of them. Lookups are by the model-facing
// name, exact and case-sensitive; an unknown name gets the neutral answer.
#include <span>
#include <string_view>

namespace bramble::connector_manifest {

enum class Effect : unsigned char {
  Read = 0,   // returns outside content
  Write = 1,  // changes something outside
  Send = 2,   // sends data out
};

struct Tool {
  std::string_view name;
  std::span<const Effect> effects;
  std::span<const std::string_view> egress_fields;  // arguments whose text leaves the machine
  bool offered = false;                             // offered to the model
  bool replayable = false;                          // may be a recipe step
};

// The whole table, in its fixed order.
std::span<const Tool> tools();
// The row of that name, or null.
const Tool* find(std::string_view name);

std::span<const std::string_view> egress_fields(std::string_view name);
bool is_untrusted_source(std::string_view name);  // lists Read
bool is_exfil_capable(std::string_view name);     // lists Write or Send
bool is_recipe_step(std::string_view name);       // offered, replayable, neither Write nor Send

}  // namespace bramble::connector_manifest
