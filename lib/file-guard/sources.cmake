# Sources of the checks themselves, shared by the native library and the WASI module, so that
# both accept and refuse the same files. Paths are relative to lib/file-guard.
set(FILE_GUARD_CHECK_SOURCES
  src/base64.cpp
  src/helpers.cpp
  src/images.cpp
  src/inflate.cpp
  src/inspect.cpp
  src/ooxml_active.cpp
  src/ooxml_package.cpp
  src/ooxml_text.cpp
  src/pdf_check.cpp
  src/pdf_reader.cpp
  src/pdf_syntax.cpp
  src/pdf_text.cpp
  src/reply_writer.cpp
  src/stb_impl.cpp
  src/text_check.cpp
  src/unicode.cpp
  src/xml.cpp
  src/zip.cpp)
