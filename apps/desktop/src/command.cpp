/*
 * Keeps the pieces a command handler works with while it runs. ResourceTable hands out numeric ids
 * for shared, type-erased resources under a mutex. Channel posts ordered messages to a page
 * through the main thread. Invocation wraps a command's JSON arguments, builds its error sentences
 * and records every channel it hands out, so that send counts can be reported afterwards. The args
 * helpers turn JSON values into typed results, or into error text that names the wrong type.
 */
#include "bramble/desktop/command.hpp"
#include "bramble/desktop/text_format.hpp"

namespace bramble::desktop {

// Ids come from a counter that only grows, so a closed id is not handed out again by this counter.
std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

// Returns false when the id was never added or was already closed.
bool ResourceTable::close(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return resources_.erase(id) > 0;
}

// All state sits in a shared Core, so copies of a Channel share one index counter, and posted jobs
// keep the Core alive after every Channel copy is gone.
Channel::Channel(std::weak_ptr<Page> page, MainThread& main, std::uint64_t id)
    : core_(std::make_shared<Core>()) {
  core_->page = std::move(page);
  core_->main = &main;
  core_->id = id;
}

// Returns false without using an index once the page is gone. A page that dies after this check
// still gets nothing, because the posted job locks the weak pointer again.
bool Channel::send_message(ChannelMessage message) const {
  if (core_->page.expired()) return false;
  // The index and the post are taken together so that posts leave in index order.
  std::lock_guard lock(core_->order);
  std::uint64_t index = core_->next.fetch_add(1);
  // The job holds the core and the message by value, so it stays valid however long the main
  // thread takes to run it.
  core_->main->post([core = core_, index, message = std::move(message)] {
    if (auto page = core->page.lock()) page->deliver(core->id, index, message);
  });
  return true;
}

// Arguments that are not a JSON object (null, an array, a string) become an empty object, so every
// later lookup simply misses.
Invocation::Invocation(std::string command, nlohmann::json args, std::weak_ptr<Page> page,
                       MainThread& main, const State& state, AppHandle* app)
    : command_(std::move(command)),
      args_(args.is_object() ? std::move(args) : nlohmann::json::object()),
      page_(std::move(page)),
      main_(&main),
      state_(&state),
      app_(app) {}

const nlohmann::json* Invocation::find(std::string_view key) const {
  auto found = args_.find(key);
  // The pointer refers into args_ and stays valid only while this Invocation and its args are
  // unchanged.
  return found == args_.end() ? nullptr : &*found;
}

CommandError Invocation::invalid_args(std::string_view key, std::string_view reason) const {
  return sentence(format_text("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

// Example: key "path" on command "open" gives "invalid args `path` for command `open`: command
// open missing required key path".
CommandError Invocation::missing_key(std::string_view key) const {
  return invalid_args(key, format_text("command {} missing required key {}", command_, key));
}

CommandError Invocation::missing_state(std::string_view parameter) const {
  return sentence(format_text(
      "state not managed for field `{}` on command `{}`: the value is not registered yet",
      parameter, command_));
}

// Expects an object whose channel marker key holds a non-negative integer id. A missing key gives
// missing_key, and any other shape, a negative id or a float gives invalid_args.
std::expected<Channel, CommandError> Invocation::channel(std::string_view key) {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return std::unexpected(missing_key(key));
  auto id = value->is_object() ? value->find("__tidemarkChannel") : value->end();
  // Unsigned integers pass as they are; signed ones pass only when they are zero or above.
  if (!value->is_object() || id == value->end() || !id->is_number_integer() ||
      (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
    return std::unexpected(invalid_args(
        key, format_text("invalid type: {}, expected a channel", args::describe(*value))));
  }
  Channel channel(page_, *main_, id->get<std::uint64_t>());
  // The stored copy shares its Core with the returned one, so sends through the returned channel
  // show up in the counts that are read from channels_.
  channels_.push_back(channel);
  return channel;
}

namespace args {

// Strings are shown JSON-quoted by dump, so "a" reads as string "a". The default branch covers the
// binary and discarded types.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return format_text("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return format_text("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return format_text("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return format_text("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

namespace {
std::string wrong_type(const nlohmann::json& value, std::string_view expected) {
  return format_text("invalid type: {}, expected {}", describe(value), expected);
}
}  // namespace

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
  return value.get<bool>();
}

// is_number_integer is also true for unsigned values, so the first branch takes only signed ones.
// An unsigned value above INT64_MAX, such as 9223372036854775808, gives "invalid value" rather
// than "invalid type".
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return std::unexpected(format_text("invalid value: integer `{}`, expected i64", n));
  }
  return std::unexpected(wrong_type(value, "i64"));
}

// name labels the target type in messages. With max 255 and name "u8", the value 300 gives
// "invalid value: integer `300`, expected u8". Negative integers also give "invalid value", and
// floats, strings and other types give "invalid type".
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value,
                                                        std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
    return std::unexpected(format_text("invalid value: integer `{}`, expected {}", n, name));
  }
  if (value.is_number_integer()) {
    return std::unexpected(
        format_text("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), name));
  }
  return std::unexpected(wrong_type(value, name));
}

// Stops at the first element that is not a string and returns its error. An empty array yields an
// empty vector.
std::expected<std::vector<std::string>, std::string> read_strings(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
  std::vector<std::string> items;
  for (const auto& item : value) {
    auto text = read_string(item);
    if (!text) return std::unexpected(text.error());
    items.push_back(std::move(*text));
  }
  return items;
}

}  // namespace args
}  // namespace bramble::desktop
