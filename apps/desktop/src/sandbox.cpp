/*
 * Reports every sandbox capability as off, with a reason text.
 */
#include "bramble/desktop/sandbox.hpp"

namespace bramble::desktop {

core::SandboxCaps PlatformSandbox::capabilities() {
  return {false, false, false, false, "Not applied: this build does not confine the app's own process"};
}

}  // namespace bramble::desktop
