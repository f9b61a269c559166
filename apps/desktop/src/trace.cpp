/*
 * Forwards GLib warnings and errors, and the program's own trace events, to one receiver that
 * turns them into warning lines of the app log. install stores that receiver once and points
 * GLib's structured log writer at glib_writer. glib_writer maps the GLib level, pulls the domain,
 * file and line fields, calls Locations::on_event, and then still hands the message to GLib's
 * default writer. event and event_at do nothing until install has run and only pass on levels that
 * Locations::interested accepts.
 */
#include "bramble/desktop/trace.hpp"

#include <glib.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>

namespace bramble::desktop::diagnostics::trace {
namespace {

// Set by the first install only; exchange makes every later call return false and leave the stored
// receiver in place.
std::atomic<bool> installed{false};
std::optional<Locations> receiver;

// GLib marks a NUL-terminated value with a negative length, so that case is measured by strlen; a
// null value gives an empty view.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  if (field.length < 0) return static_cast<const char*>(field.value);
  return {static_cast<const char*>(field.value), static_cast<std::size_t>(field.length)};
}

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                             gpointer) {
  // GLib's ERROR and CRITICAL are errors, WARNING a warning; the rest is below our interest.
  std::optional<Level> ours;
  // GLib levels are bit flags, so masking also catches flags combined with others such as
  // G_LOG_FLAG_FATAL.
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    ours = Level::error;
  } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
    ours = Level::warn;
  }
  if (ours && receiver) {
    // Target used when the message carries no GLIB_DOMAIN field.
    std::string_view target = "tidemark";
    std::string_view file;
    std::uint32_t line = 0;
    for (gsize i = 0; i < count; ++i) {
      std::string_view key = fields[i].key;
      if (key == "GLIB_DOMAIN") {
        target = field_text(fields[i]);
      } else if (key == "CODE_FILE") {
        file = field_text(fields[i]);
      } else if (key == "CODE_LINE") {
        auto text = field_text(fields[i]);
        // from_chars leaves line at 0 when the text is not a number; a field of "12" gives 12.
        std::from_chars(text.data(), text.data() + text.size(), line);
      }
    }
    receiver->on_event(*ours, target, file, line);
  }
  // Standard error keeps GLib's usual output.
  return g_log_writer_default(level, fields, count, nullptr);
}

}  // namespace

void Locations::on_event(Level level, std::string_view target, std::string_view file,
                         std::uint32_t line) const {
  if (!interested(level)) return;
  // An empty file becomes "unknown", so a GLib message without CODE_FILE is located as
  // "unknown:0".
  auto location = log::Code::location(file.empty() ? std::string_view("unknown") : file, line);
  auto entry = log::Line::warning(level == Level::error ? "error" : "warn", target, location);
  // Without a log of its own the entry goes to the process-wide log through log::record.
  if (log_) {
    log_->append(entry);
  } else {
    log::record(entry);
  }
}

bool install(Locations fresh) {
  if (installed.exchange(true)) return false;
  receiver = std::move(fresh);
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
  return true;
}

void event(Level level, std::string_view target, std::source_location where) {
  event_at(level, target, where.file_name(), where.line());
}

void event_at(Level level, std::string_view target, std::string_view file, std::uint32_t line) {
  // The level check comes first, so uninteresting events never touch the receiver.
  if (!Locations::interested(level) || !installed.load() || !receiver) return;
  receiver->on_event(level, target, file, line);
}

}  // namespace bramble::desktop::diagnostics::trace
