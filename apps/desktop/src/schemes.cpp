/*
 * Serves two custom URI schemes to WebKit: the app scheme returns bundled assets, and the
 * dashboard scheme returns dashboard content picked by a token in the URL. Both handlers build
 * their answer first and then pass it to finish, which wraps the body stream in a response with
 * status, content type and extra headers. register_schemes marks both schemes secure and
 * CORS-enabled before installing the handlers. The dashboard handler asks a callback for the
 * current registry on each request.
 */
#include "bramble/desktop/schemes.hpp"

#include "bramble/desktop/app_info.hpp"
#include "bramble/desktop/assets.hpp"

namespace bramble::desktop::schemes {
namespace {

// Heap-held for as long as the scheme registration lasts, and freed by the destroy callback given
// at registration.
struct DashboardSource {
  std::function<std::shared_ptr<Dashboards>()> registry;
};

// Takes over the caller's stream reference and drops it once the response holds the stream.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
            std::string_view content_type, const std::map<std::string, std::string>& headers,
            int status) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // A null reason phrase leaves WebKit to choose the status text.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* header_list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers set on the response replace its own, content type included: name it here too, or
  // WebKit refuses the stylesheet under nosniff.
  soup_message_headers_append(header_list, "Content-Type", type.c_str());
  // Caller headers are appended after Content-Type, so they come on top of it rather than in its
  // place.
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(header_list, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, header_list);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request with no path is answered as the root path.
  AssetAnswer answer = answer_asset_request(path != nullptr ? path : "/");
  // The stream reads the asset memory in place and frees nothing, so asset data has to outlive the
  // response.
  GInputStream* stream = g_memory_input_stream_new_from_data(answer.data, static_cast<gssize>(answer.size), nullptr);
  finish(request, stream, static_cast<gint64>(answer.size), answer.content_type, answer.headers, 200);
}

void serve_dashboard(WebKitURISchemeRequest* request, gpointer data) {
  auto* source = static_cast<DashboardSource*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // tmdash://<token>/...: the token is the host.
  std::string_view rest = uri != nullptr ? uri : "";
  if (auto start = rest.find("://"); start != std::string_view::npos) rest.remove_prefix(start + 3);
  std::string token(rest.substr(0, rest.find_first_of("/?#")));
  auto registry = source->registry ? source->registry() : nullptr;
  // Without a registry, the request is answered against an empty Dashboards rather than failing
  // outright.
  SchemeAnswer answer = registry ? answer_dashboard_request(*registry, token)
                                 : answer_dashboard_request(Dashboards(), token);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference to the bytes, so this one can go now.
  g_bytes_unref(bytes);
  finish(request, stream, static_cast<gint64>(answer.body.size()), answer.content_type,
         answer.headers, answer.status);
}

}  // namespace

// Every asset answer carries the app's content security policy and nosniff, and lookup decides
// what comes back for an unknown path.
AssetAnswer answer_asset_request(std::string_view path) {
  const assets::Asset& asset = assets::lookup(path);
  return {assets::content_type(asset.path), asset.data, asset.size,
          {{"Content-Security-Policy", std::string(app_info::content_security_policy)},
           {"X-Content-Type-Options", "nosniff"}}};
}

void register_schemes(WebKitWebContext* context,
                      std::function<std::shared_ptr<Dashboards>()> dashboards) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::string app(app_info::app_scheme);
  std::string dashboard(app_info::dashboard_scheme);
  // Both schemes get the same security treatment, so pages on either one can make CORS requests to
  // the other.
  for (const std::string& scheme : {app, dashboard}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(context, app.c_str(), serve_asset, nullptr, nullptr);
  // The destroy callback frees this when WebKit drops the scheme handler.
  auto* source = new DashboardSource{std::move(dashboards)};
  webkit_web_context_register_uri_scheme(
      context, dashboard.c_str(), serve_dashboard, source,
      [](gpointer data) { delete static_cast<DashboardSource*>(data); });
}

}  // namespace bramble::desktop::schemes
