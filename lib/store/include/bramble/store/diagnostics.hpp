#pragma once
// The store reports its diagnostic events through the program's one diagnostics channel.
#include <bramble/core/diagnostics.hpp>

namespace bramble::store {

using core::diagnose;
using core::Diagnostic;
using core::DiagnosticLevel;
using core::DiagnosticSink;
using core::set_diagnostic_sink;

}  // namespace bramble::store
