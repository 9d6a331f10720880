#include "platform/linux/webview/scheme_handler.hpp"

#include <libsoup/soup.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/app_identity.hpp"
#include "core/serve/worker_pool.hpp"
#include "platform/linux/webview/site_body_stream.hpp"

namespace vantor::linux_edition {
namespace {

// Requests are served by a few threads, however many arrive at once: the work per request
// is a path check, an open and a first piece of the file, and the rest streams later.
constexpr std::size_t kRequestWorkers = 4;

struct SchemeContext {
  const SiteRoot* root;
  UiDispatcher* ui;
  WorkerPool workers{kRequestWorkers};
};

SiteRequest read_request(WebKitURISchemeRequest* request) {
  SiteRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  out.uri = uri != nullptr ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      out.headers.emplace_back(name, value);
  }
  return out;
}

GInputStream* body_stream(ResponseBody body) {
  if (body.in_memory()) {
    std::string text = body.text();
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
  }
  return site_body_stream_new(std::move(body));
}

void deliver(WebKitURISchemeRequest* request, SiteResponse response) {
  const auto length = static_cast<gint64>(response.body.size());
  GInputStream* stream = body_stream(std::move(response.body));
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                        response.reason_phrase.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* context = static_cast<SchemeContext*>(data);
  SiteRequest site_request = read_request(request);
  g_object_ref(request);
  context->workers.post([context, request, site_request = std::move(site_request)] {
    auto response = std::make_shared<SiteResponse>(serve(*context->root, site_request));
    context->ui->post([request, response] {
      deliver(request, std::move(*response));
      g_object_unref(request);
    });
  });
}

// A large body keeps its file open until WebKit has read it, so many large requests at
// once hold as many descriptors; the usual soft limit of 1024 would make the later ones
// fail where the whole-file reads of old did not. Raised within the hard limit, and not
// without end: programs started from here inherit it.
void allow_more_open_files() {
  constexpr rlim_t kWanted = 8192;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted)
    return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void register_site_scheme(WebKitWebContext* context, const SiteRoot& root, UiDispatcher& ui) {
  allow_more_open_files();
  auto* scheme_context = new SchemeContext{&root, &ui};  // lives as long as the process
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, scheme_context,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vantor::linux_edition
