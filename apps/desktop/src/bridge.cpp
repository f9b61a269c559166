/*
 * Connects a WebKit view's page to the native command dispatcher. When each load starts, the
 * bridge makes a fresh random secret and a new WebPage, and injects a top-frame script at document
 * start that defines the page-side API object and a delivery function. Page calls post a JSON
 * message carrying the secret through a script message handler that can reply. on_message checks
 * the secret, builds a Call bound to the current WebPage and passes it to the dispatcher. The
 * Call's reply callback serializes the answer back to the page. Channel messages flow the other
 * way through WebPage::deliver.
 */
#include "bramble/desktop/bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include "bramble/desktop/text_format.hpp"

#include "bramble/core/json_text.hpp"

using nlohmann::json;

namespace bramble::desktop {
namespace {

// Must match both the handler the bootstrap script posts to and the signal detail connected in the
// constructor.
constexpr const char* handler_name = "tidemark";

// The page side of the bridge. `@SECRET@` is replaced at each load.
constexpr std::string_view bootstrap_template = R"JS((() => {
  "use strict";
  const secret = "@SECRET@";
  const handler = window.webkit.messageHandlers.tidemark;
  const channels = new Map();
  let nextChannel = 1;
  const toBytes = (base64) => {
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
    return bytes;
  };
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      this.next = 0;
      this.pending = new Map();
      this.waiters = [];
      channels.set(this.id, this);
    }
    toJSON() { return { __tidemarkChannel: this.id }; }
    close() { channels.delete(this.id); }
  }
  const deliver = (id, index, message) => {
    const channel = channels.get(id);
    if (!channel) return;
    channel.pending.set(index, message);
    while (channel.pending.has(channel.next)) {
      const next = channel.pending.get(channel.next);
      channel.pending.delete(channel.next);
      channel.next += 1;
      try { channel.onmessage(next); } catch (error) { setTimeout(() => { throw error; }); }
    }
    channel.waiters = channel.waiters.filter((waiter) => {
      if (channel.next < waiter.count) return true;
      waiter.resolve();
      return false;
    });
  };
  const received = (id, count) => {
    const channel = channels.get(Number(id));
    if (!channel || channel.next >= count) return Promise.resolve();
    return new Promise((resolve) => channel.waiters.push({ count, resolve }));
  };
  const invoke = async (cmd, args = {}) => {
    const reply = JSON.parse(await handler.postMessage(JSON.stringify({ secret, cmd, args })));
    if (reply.channels) {
      await Promise.all(Object.entries(reply.channels).map(([id, count]) => received(id, count)));
    }
    if ("error" in reply) throw reply.error;
    if ("bytes" in reply) return toBytes(reply.bytes);
    return reply.value;
  };
  const listen = async (event, handle) => {
    const channel = new Channel((message) => handle(message));
    const eventId = await invoke("plugin:event|listen", { event, handler: channel });
    return async () => {
      channel.close();
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  };
  Object.defineProperty(window, "__TIDEMARK__", { value: Object.freeze({ invoke, listen, Channel }) });
  Object.defineProperty(window, "__TIDEMARK_DELIVER__", {
    value: (id, index, kind, message) => deliver(id, index, kind === "bytes" ? toBytes(message) : message),
  });
})();
)JS";

// Draws 32 bytes from OpenSSL's generator and writes them as 64 lowercase hex digits. If the draw
// fails, the process aborts instead of continuing without a secret.
std::string random_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string hex;
  for (unsigned char b : bytes) {
    const char digits[] = "0123456789abcdef";
    // High nibble first, so the byte 0xa5 becomes "a5".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // GLib allocates the encoded text; it is copied into a std::string before g_free releases it.
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  return text;
}

// A JsonText value is already serialized JSON and is sent verbatim. Any other value is dumped
// compactly, with invalid UTF-8 replaced instead of throwing.
std::string json_value_text(const CommandValue& value) {
  if (const auto* text = std::get_if<JsonText>(&value)) return text->text;
  return std::get<json>(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// One load of the page: the target of channel messages. Dropped at the next load, which ends
// the channels and event listeners of the old page.
class Bridge::WebPage final : public Page {
 public:
  // The weak pointer clears webview_ when the view is finalized. A page still held by a pending
  // Call then drops its deliveries instead of touching the freed view.
  WebPage(WebKitWebView* webview, std::string label) : webview_(webview), label_(std::move(label)) {
    g_object_add_weak_pointer(G_OBJECT(webview_), reinterpret_cast<gpointer*>(&webview_));
  }
  // The weak pointer is removed only while the view is alive; a finalized view has already cleared
  // the slot.
  ~WebPage() override {
    if (webview_ != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(webview_), reinterpret_cast<gpointer*>(&webview_));
    }
  }
  const std::string& label() const override { return label_; }
  void deliver(std::uint64_t channel, std::uint64_t index, const ChannelMessage& message) override {
    if (webview_ == nullptr) return;
    // Builds a call such as window.__TIDEMARK_DELIVER__(3, 0, "json", {...}). The page buffers
    // messages by index and hands them to onmessage strictly in index order.
    std::string script = format_text("window.__TIDEMARK_DELIVER__({}, {}, ", channel, index);
    if (const auto* bytes = std::get_if<RawBytes>(&message)) {
      script += "\"bytes\", \"" + base64(bytes->bytes) + "\")";
    } else {
      script += "\"json\", " +
                std::get<json>(message).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
    }
    // No callback is passed, so the script's result and any error it throws are discarded.
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  WebKitWebView* webview_;
  std::string label_;
};

// The constructor takes its own reference on the view's content manager, released in the
// destructor. It watches the view only through a weak pointer.
Bridge::Bridge(WebKitWebView* webview, std::string label, Dispatcher& dispatcher, MainThread& main)
    : webview_(webview),
      manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(webview)))),
      label_(std::move(label)),
      dispatcher_(dispatcher),
      main_(main) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, handler_name, nullptr);
  // Signal detail "tidemark" limits this handler to messages posted to that handler name.
  message_handler_ = g_signal_connect(manager_, "script-message-with-reply-received::tidemark",
                                      G_CALLBACK(&Bridge::on_message), this);
  load_handler_ = g_signal_connect(webview_, "load-changed", G_CALLBACK(&Bridge::on_load_changed), this);
  g_object_add_weak_pointer(G_OBJECT(webview_), reinterpret_cast<gpointer*>(&webview_));
  // Prepares the secret and script before the first page starts loading.
  new_load();
}

// If the view is already gone, its load handler went with it. The manager is referenced by the
// bridge, so its handler is always disconnected and the reference released.
Bridge::~Bridge() {
  if (webview_ != nullptr) {
    g_signal_handler_disconnect(webview_, load_handler_);
    g_object_remove_weak_pointer(G_OBJECT(webview_), reinterpret_cast<gpointer*>(&webview_));
  }
  g_signal_handler_disconnect(manager_, message_handler_);
  g_object_unref(manager_);
}

std::string Bridge::bootstrap_script(const std::string& secret) {
  std::string script(bootstrap_template);
  // Replaces the single placeholder; 8 is the length of "@SECRET@". The secret is hex, so it needs
  // no escaping inside the JS string literal.
  script.replace(script.find("@SECRET@"), 8, secret);
  return script;
}

// Builds the object that the page's invoke parses. It holds exactly one of "bytes" (base64),
// "value" or "error", plus "channels" mapping each channel id to its message count when that map
// is not empty. Example: value 5 with channel 2 at 3 messages gives
// {"value":5,"channels":{"2":3}}, and invoke resolves only after channel 2 has delivered its first
// 3 messages.
std::string Bridge::reply_text(const Reply& reply) {
  std::string text = "{";
  if (reply.result) {
    if (const auto* bytes = std::get_if<RawBytes>(&*reply.result)) {
      text += "\"bytes\":\"" + base64(bytes->bytes) + "\"";
    } else {
      text += "\"value\":" + json_value_text(*reply.result);
    }
  } else {
    text += "\"error\":" + reply.result.error().value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (!reply.channel_counts.empty()) {
    text += ",\"channels\":{";
    bool first = true;
    for (const auto& [id, count] : reply.channel_counts) {
      if (!first) text += ",";
      first = false;
      text += format_text("\"{}\":{}", id, count);
    }
    text += "}";
  }
  text += "}";
  return text;
}

// Replacing the secret cuts off scripts left from the previous document, because they still send
// the old secret. Replacing page_ means new Calls target this load, while older Calls keep only
// their own reference to the old WebPage. Removing all scripts first keeps exactly one bootstrap
// script installed.
void Bridge::new_load() {
  secret_ = random_secret();
  page_ = std::make_shared<WebPage>(webview_, label_);
  webkit_user_content_manager_remove_all_scripts(manager_);
  std::string source = bootstrap_script(secret_);
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Rotating at LOAD_STARTED puts the new script in place before the next document begins.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Bridge*>(self)->new_load();
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self_pointer) {
  auto* self = static_cast<Bridge*>(self_pointer);
  json message;
  // A message that is not a string leaves message null, and a null message fails the secret check
  // below.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    // With exceptions disabled, bad JSON yields a discarded value, which is not an object and so
    // fails the check.
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  const json* secret = message.is_object() && message.contains("secret") ? &message["secret"] : nullptr;
  // The lengths are compared first because CRYPTO_memcmp compares a fixed count. CRYPTO_memcmp's
  // running time does not depend on where the bytes differ.
  bool trusted = secret != nullptr && secret->is_string() &&
                 secret->get_ref<const std::string&>().size() == self->secret_.size() &&
                 CRYPTO_memcmp(secret->get_ref<const std::string&>().data(), self->secret_.data(),
                               self->secret_.size()) == 0;
  // Messages without the right secret, or without a string cmd, get an error reply and never reach
  // the dispatcher.
  if (!trusted || !message["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "This frame may not call Tidemark's commands.");
    return TRUE;
  }
  // The context and the reply are referenced so they outlive this handler, because the dispatcher
  // may answer later. The reply lambda releases both once it has answered.
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  Call call;
  call.command = message["cmd"].get<std::string>();
  // Missing args become an empty object.
  call.args = message.contains("args") ? message["args"] : json::object();
  // Binding the current WebPage ties any channel messages from this call to the page that made it.
  call.page = self->page_;
  call.reply = [context, reply](Reply answer) {
    std::string text = reply_text(answer);
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  self->dispatcher_.handle(std::move(call));
  return TRUE;
}

}  // namespace bramble::desktop
