#pragma once
// The program's internal diagnostic events: a level, a target (the component), a message and
// named fields. Every component reports here; the desktop shell installs the sink that writes
// warnings and errors to the app log. Without a sink they go to standard error, one JSON line
// each.
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::core {

enum class DiagnosticLevel { info, warning, error };

struct Diagnostic {
  DiagnosticLevel level = DiagnosticLevel::info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // never secrets or message text
  std::string file;  // where in our code it was reported
  std::uint32_t line = 0;
};

using DiagnosticSink = std::function<void(const Diagnostic&)>;

// Installs the sink every later diagnostic goes to; an empty function restores standard error.
// Returns the sink that was installed before.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

void diagnose(DiagnosticLevel level, std::string_view target, std::string_view message,
              std::vector<std::pair<std::string, std::string>> fields = {},
              std::source_location where = std::source_location::current());

}  // namespace bramble::core
