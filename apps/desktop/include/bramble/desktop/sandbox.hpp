#pragma once
// What the program does to confine its own process, as `security_status` reports it.
#include "bramble/core/model.hpp"

namespace bramble::desktop {

struct PlatformSandbox {
  static core::SandboxCaps capabilities();
};

}  // namespace bramble::desktop
