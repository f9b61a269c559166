#pragma once
// Diagnostic events of the store: a level, a target, a message and named fields. They go to a
// process-wide sink, standard error as one JSON line each unless a sink has been installed.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::store {

enum class DiagnosticLevel { info, warning, error };

struct Diagnostic {
  DiagnosticLevel level = DiagnosticLevel::info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using DiagnosticSink = std::function<void(const Diagnostic&)>;

// Installs the sink every later diagnostic goes to; an empty function restores standard error.
// Returns the sink that was installed before.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

void diagnose(DiagnosticLevel level, std::string_view target, std::string_view message,
              std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace bramble::store
