/*
 * Sends diagnostics to one process-wide sink or, when none is set, writes each one to standard
 * error as a single-line JSON object. set_diagnostic_sink and diagnose share one mutex, and
 * diagnose calls the sink while holding it, so a sink that calls either function would lock that
 * non-recursive mutex again.
 */
#include "bramble/store/diagnostics.hpp"

#include <bramble/core/json_text.hpp>

#include <cstdio>
#include <mutex>

namespace bramble::store {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

DiagnosticSink& installed_sink() {
  static DiagnosticSink sink;
  return sink;
}

const char* level_text(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::info: return "info";
    case DiagnosticLevel::warning: return "warn";
    case DiagnosticLevel::error: return "error";
  }
  return "info";
}

// Field values are always written as JSON strings, after the fixed keys and in vector order, e.g.
// {"level":"warn","target":"t","message":"m","n":"1"}; a name given twice appears twice.
void write_stderr(const Diagnostic& diagnostic) {
  std::string line = "{\"level\":";
  core::append_json_string(line, level_text(diagnostic.level));
  line += ",\"target\":";
  core::append_json_string(line, diagnostic.target);
  line += ",\"message\":";
  core::append_json_string(line, diagnostic.message);
  for (const auto& [name, value] : diagnostic.fields) {
    line += ',';
    core::append_json_string(line, name);
    line += ':';
    core::append_json_string(line, value);
  }
  line += "}\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

// Returns the sink it replaces; installing an empty sink sends later diagnostics back to standard
// error.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(installed_sink(), std::move(sink));
}

void diagnose(DiagnosticLevel level, std::string_view target, std::string_view message,
              std::vector<std::pair<std::string, std::string>> fields) {
  Diagnostic diagnostic{level, std::string(target), std::string(message), std::move(fields)};
  std::lock_guard lock(sink_mutex());
  if (installed_sink()) {
    installed_sink()(diagnostic);
  } else {
    write_stderr(diagnostic);
  }
}

}  // namespace bramble::store
