#pragma once
// What a command handler works with: its JSON arguments read key by key (with the sentences the
// front end knows for a missing or mistyped key), per-call channels, the calling page, the
// managed singletons and the application handle.
#include <atomic>
#include <cstdint>
#include <expected>
#include "bramble/desktop/text_format.hpp"
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bramble/desktop/state.hpp"

namespace bramble::desktop {

// A command's error value: a sentence (a JSON string) for nearly every command, an object
// {code, message} for the account commands.
struct CommandError {
  nlohmann::json value;
};
inline CommandError sentence(std::string text) { return {nlohmann::json(std::move(text))}; }

// A reply or channel message of raw bytes instead of JSON.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
// JSON already written, for records whose members keep a declared order.
struct JsonText {
  std::string text;
};
using CommandValue = std::variant<nlohmann::json, JsonText, RawBytes>;
using CommandResult = std::expected<CommandValue, CommandError>;
using ChannelMessage = std::variant<nlohmann::json, RawBytes>;

// Runs jobs on the GTK main thread, in the order posted.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> job) = 0;
};

// A page's table of resources by id (a staged update, downloaded bytes), freed by
// "plugin:resources|close" or with the page.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<void> resource);
  template <class T>
  std::shared_ptr<T> get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto found = resources_.find(id);
    return found == resources_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }
  bool close(std::uint32_t id);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<void>> resources_;
};

// One load of the front end in a webview: the end that channel messages are delivered to.
class Page {
 public:
  virtual ~Page() = default;
  // The window's label ("main").
  virtual const std::string& label() const = 0;
  // On the main thread; messages of one channel carry consecutive indexes from 0.
  virtual void deliver(std::uint64_t channel, std::uint64_t index, const ChannelMessage& message) = 0;
  ResourceTable& resources() { return resources_; }

 private:
  ResourceTable resources_;
};

// A per-call channel created by the front end and passed as an argument. Messages reach the
// page in the order sent, also after the command has replied; sending fails once the page is gone.
class Channel {
 public:
  Channel(std::weak_ptr<Page> page, MainThread& main, std::uint64_t id);

  bool send(nlohmann::json message) const { return send_message(std::move(message)); }
  bool send_bytes(std::vector<std::uint8_t> bytes) const { return send_message(RawBytes{std::move(bytes)}); }
  std::uint64_t id() const { return core_->id; }
  // How many messages were sent so far.
  std::uint64_t sent() const { return core_->next.load(); }
  bool page_alive() const { return !core_->page.expired(); }

 private:
  bool send_message(ChannelMessage message) const;
  struct Core {
    std::weak_ptr<Page> page;
    MainThread* main;
    std::uint64_t id;
    std::mutex order;
    std::atomic<std::uint64_t> next{0};
  };
  std::shared_ptr<Core> core_;
};

class AppHandle;

// The arguments of one call and what the framework supplies to its handler.
class Invocation {
 public:
  Invocation(std::string command, nlohmann::json args, std::weak_ptr<Page> page, MainThread& main,
             const State& state, AppHandle* app);

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }

  // A required key: missing gives "invalid args `key` for command `name`: command name missing
  // required key key"; a value of the wrong type gives the same start and the reader's error.
  // Supported: std::string, bool, std::int64_t, std::uint32_t, std::uint64_t, std::size_t
  // (as usize), std::vector<std::string>, nlohmann::json (any value).
  template <class T>
  std::expected<T, CommandError> get(std::string_view key) const;
  // An optional key: absent or null gives none.
  template <class T>
  std::expected<std::optional<T>, CommandError> get_optional(std::string_view key) const;
  // A channel argument; remembered so that the reply comes after the messages sent before it.
  std::expected<Channel, CommandError> channel(std::string_view key);
  // A managed singleton; the missing-state sentence names the parameter and the command.
  template <class T>
  std::expected<std::shared_ptr<T>, CommandError> state(std::string_view parameter) const {
    if (auto value = state_->get<T>()) return value;
    return std::unexpected(missing_state(parameter));
  }

  // The calling page (null once it is gone) and the application (null in tests without one).
  std::shared_ptr<Page> page() const { return page_.lock(); }
  AppHandle* app() const { return app_; }
  const std::vector<Channel>& channels() const { return channels_; }

  CommandError invalid_args(std::string_view key, std::string_view reason) const;
  CommandError missing_key(std::string_view key) const;
  CommandError missing_state(std::string_view parameter) const;

 private:
  const nlohmann::json* find(std::string_view key) const;

  std::string command_;
  nlohmann::json args_;
  std::weak_ptr<Page> page_;
  MainThread* main_;
  const State* state_;
  AppHandle* app_;
  std::vector<Channel> channels_;
};

// Conversion of one argument value; the error is the JSON reader's sentence.
namespace args {
std::string describe(const nlohmann::json& value);  // "string \"x\"", "integer `5`", "null", ...
std::expected<std::string, std::string> read_string(const nlohmann::json& value);
std::expected<bool, std::string> read_bool(const nlohmann::json& value);
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& value);
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value,
                                                        std::uint64_t max, std::string_view name);
std::expected<std::vector<std::string>, std::string> read_strings(const nlohmann::json& value);
}  // namespace args

template <class T>
std::expected<T, CommandError> Invocation::get(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return std::unexpected(missing_key(key));
  std::expected<T, std::string> read = [&]() -> std::expected<T, std::string> {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return *value;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return args::read_string(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
      return args::read_bool(*value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return args::read_i64(*value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      auto n = args::read_unsigned(*value, UINT32_MAX, "u32");
      if (!n) return std::unexpected(n.error());
      return static_cast<std::uint32_t>(*n);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return args::read_unsigned(*value, UINT64_MAX, "usize");
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return args::read_strings(*value);
    } else {
      static_assert(sizeof(T) == 0, "unsupported argument type");
    }
  }();
  if (!read) return std::unexpected(invalid_args(key, read.error()));
  return std::move(*read);
}

template <class T>
std::expected<std::optional<T>, CommandError> Invocation::get_optional(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read = get<T>(key);
  if (!read) return std::unexpected(read.error());
  return std::optional<T>(std::move(*read));
}

}  // namespace bramble::desktop
