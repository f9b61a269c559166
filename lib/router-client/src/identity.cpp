/*
 * Builds the "<version> <os>-<arch>" identity from the version macro supplied by the build and
 * from predefined compiler macros of the build's target, which are checked in order with "unknown"
 * as the last resort.
 */
#include "bramble/router_client/router_client.hpp"

// The version comes from the build; the system and processor are those this build targets.
#ifndef BRAMBLE_VERSION
#error "BRAMBLE_VERSION must name the program version"
#endif

namespace bramble::router_client {
namespace {

constexpr const char* operating_system() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

constexpr const char* architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

// The static local is built once, even with concurrent first calls, and lives for the whole
// program, so the returned reference never dangles.
const std::string& client_identity() {
  static const std::string identity =
      std::string(BRAMBLE_VERSION) + " " + operating_system() + "-" + architecture();
  return identity;
}

}  // namespace bramble::router_client
