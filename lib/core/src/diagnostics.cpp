/*
 * Routes diagnostics to an installed sink, or, when none is set, writes each one to stderr as a
 * single JSON line. The sink sits behind a mutex: diagnose copies it under the lock and calls the
 * copy outside it, so a sink can run long or be replaced while in use.
 */
#include "bramble/core/diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

namespace bramble::core {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

DiagnosticSink& installed_sink() {
  static DiagnosticSink sink;
  return sink;
}

void write_to_stderr(const Diagnostic& d) {
  // Numeric levels other than error and warning print as "info".
  nlohmann::json line = {{"level", d.level == DiagnosticLevel::error     ? "error"
                                   : d.level == DiagnosticLevel::warning ? "warning"
                                                                         : "info"},
                         {"target", d.target},
                         {"message", d.message}};
  // Fields are added last, so a field named "message" or "level" replaces that key.
  for (const auto& [name, value] : d.fields) line[name] = value;
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  std::fprintf(stderr, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  std::lock_guard lock(sink_mutex());
  // Returns the previous sink so a caller can put it back; an empty sink restores stderr output.
  return std::exchange(installed_sink(), std::move(sink));
}

void diagnose(DiagnosticLevel level, std::string_view target, std::string_view message,
              std::vector<std::pair<std::string, std::string>> fields, std::source_location where) {
  Diagnostic diagnostic{level, std::string(target), std::string(message), std::move(fields), where.file_name(),
                        where.line()};
  DiagnosticSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = installed_sink();
  }
  if (sink) sink(diagnostic);
  else write_to_stderr(diagnostic);
}

}  // namespace bramble::core
