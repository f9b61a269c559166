# Writes the SHA-256 of the built module into a header; rewritten only when it changes.
file(SHA256 ${MODULE} digest)
set(text "// Generated from the built file-guard.wasm. Do not edit.\n#pragma once\n\nnamespace bramble::file_guard {\ninline constexpr const char* kGuardModuleSha256 = \"${digest}\";\n}\n")
if(EXISTS ${HEADER})
  file(READ ${HEADER} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${HEADER} "${text}")
endif()
