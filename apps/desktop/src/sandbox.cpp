#include "bramble/desktop/sandbox.hpp"

#include "bramble/core/json_text.hpp"

namespace bramble::desktop {

std::string to_json_text(const SandboxCaps& caps) {
  auto flag = [](bool on) { return on ? "true" : "false"; };
  std::string text = "{\"filesystem_read\":";
  text += flag(caps.filesystem_read);
  text += ",\"filesystem_write\":";
  text += flag(caps.filesystem_write);
  text += ",\"network_allowlist\":";
  text += flag(caps.network_allowlist);
  text += ",\"subprocess_isolation\":";
  text += flag(caps.subprocess_isolation);
  text += ",\"detail\":";
  core::append_json_string(text, caps.detail);
  text += '}';
  return text;
}

SandboxCaps PlatformSandbox::capabilities() {
  return {false, false, false, false, "Not applied: this build does not confine the app's own process"};
}

}  // namespace bramble::desktop
