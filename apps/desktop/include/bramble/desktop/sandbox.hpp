#pragma once
// What the program does to confine its own process, as `security_status` reports it.
#include <string>

namespace bramble::desktop {

struct SandboxCaps {
  bool filesystem_read = false;
  bool filesystem_write = false;
  bool network_allowlist = false;
  bool subprocess_isolation = false;
  std::string detail;
};
// Compact JSON with the members in declared order.
std::string to_json_text(const SandboxCaps& caps);

struct PlatformSandbox {
  static SandboxCaps capabilities();
};

}  // namespace bramble::desktop
