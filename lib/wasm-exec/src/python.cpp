// The Python engine interface's helpers and the replay engine.
#include "bramble/wasm_exec/python.hpp"

#include "bramble/core/sha256.hpp"

namespace bramble::wasm_exec {

// The texts are fixed and don't read the configured limits; a value outside the enum gives an
// empty view.
std::string_view display(LimitKind kind) {
  switch (kind) {
    case LimitKind::Deadline: return "30s wall-clock deadline";
    case LimitKind::Fuel: return "fuel budget";
    case LimitKind::Memory: return "512MB memory cap";
    case LimitKind::OutputFile: return "20MB per-output-file cap";
    case LimitKind::Output: return "1MB stdout+stderr cap";
  }
  return "";
}

// Inputs are hashed in list order, so the same files in another order give another key; with no
// inputs only the code is framed.
std::string execution_key(std::string_view code, const std::vector<NamedFile>& inputs) {
  // Each name is framed by zero bytes and followed by a fixed-size digest, so no two input
  // lists run together into the same bytes.
  std::string material(code);
  for (const auto& [name, bytes] : inputs) {
    material.push_back('\0');
    material += name;
    material.push_back('\0');
    const auto digest = core::sha256_bytes(bytes);
    material.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return core::sha256_hex(material);
}

bool valid_guest_name(std::string_view name) {
  // A leading dot is refused, which also rules out "." and ".." and a clash with the ".runtime"
  // folder the engine places beside the inputs; '/' is not allowed, so a name is one path
  // component.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<ReplayEngine> ReplayEngine::make() { return std::make_shared<ReplayEngine>(); }

std::expected<ExecResult, Error> ReplayEngine::execute(std::string_view code,
                                                       const std::vector<NamedFile>& inputs) const {
  // Only an exact execution_key match is answered, with a copy of the recorded result.
  auto it = recorded_.find(execution_key(code, inputs));
  if (it != recorded_.end()) return it->second;
  return std::unexpected(
      Error::make("not-recorded", "replay sessions are offline and only return recorded executions"));
}

ExitStatus status_of(const RunOutcome& o) {
  switch (o.end) {
    case RunOutcome::End::Returned: return Finished{};
    case RunOutcome::End::ProcExit:
      // A zero exit counts as finished even when the memory cap was hit.
      if (o.exit_code == 0) return Finished{};
      if (o.memory_cap_hit) return Limit{LimitKind::Memory};
      return Exit{o.exit_code};
    case RunOutcome::End::Deadline: return Limit{LimitKind::Deadline};
    case RunOutcome::End::Fuel: return Limit{LimitKind::Fuel};
    case RunOutcome::End::Trap:
    case RunOutcome::End::Failure:
      // A trap or failure after the cap was hit is reported as the memory limit rather than as the
      // trap.
      if (o.memory_cap_hit) return Limit{LimitKind::Memory};
      return Trap{o.trap};
  }
  // Reached only for a value outside the enum.
  return Trap{o.trap};
}

}  // namespace bramble::wasm_exec
