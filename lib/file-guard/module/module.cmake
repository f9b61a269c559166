# Builds "file-guard.wasm" from the check sources with clang-19 for wasm32-wasi, as a separate
# CMake project, and makes its SHA-256 available to the host as a generated header.
include(ExternalProject)

set(FILE_GUARD_MODULE_DIR ${CMAKE_CURRENT_BINARY_DIR}/module)
set(FILE_GUARD_MODULE ${FILE_GUARD_MODULE_DIR}/file-guard.wasm)
add_custom_target(file_guard_unicode_tables DEPENDS ${FILE_GUARD_UNICODE_TABLES})
ExternalProject_Add(file_guard_module
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/module
  BINARY_DIR ${FILE_GUARD_MODULE_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/module/wasm32-wasi.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DUNICODE_TABLES=${FILE_GUARD_UNICODE_TABLES}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS file_guard_unicode_tables
  BUILD_BYPRODUCTS ${FILE_GUARD_MODULE}
                   ${FILE_GUARD_MODULE_DIR}/guard-loop.wasm
                   ${FILE_GUARD_MODULE_DIR}/guard-exit_one.wasm
                   ${FILE_GUARD_MODULE_DIR}/guard-flood.wasm)

# The digest of the module the build produced, for the manifest entry GUARD_ARTIFACT.
set(FILE_GUARD_DIGEST_HEADER ${FILE_GUARD_GENERATED}/bramble/file_guard/guard_digest.hpp)
add_custom_command(
  OUTPUT ${FILE_GUARD_DIGEST_HEADER}
  COMMAND ${CMAKE_COMMAND} -DMODULE=${FILE_GUARD_MODULE} -DHEADER=${FILE_GUARD_DIGEST_HEADER}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/module/digest.cmake
  DEPENDS file_guard_module ${FILE_GUARD_MODULE} ${CMAKE_CURRENT_SOURCE_DIR}/module/digest.cmake
  COMMENT "Recording the file guard module's SHA-256"
  VERBATIM)
add_custom_target(file_guard_digest DEPENDS ${FILE_GUARD_DIGEST_HEADER})
