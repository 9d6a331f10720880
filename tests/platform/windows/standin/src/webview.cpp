/*
 * Stands in for a WebView2 view in tests: nothing is rendered or run here, and calls instead check
 * their arguments, update the view's own lists and report what was asked as JSON events through
 * runtime->emit. Navigations and completion handlers go through runtime->post, so they run after
 * the call that caused them has returned. Scripts, filters and posted buffers stay in the view's
 * members for its other code to use. Where a method checks both, a null argument is refused before
 * a closed view.
 */
#include "objects.hpp"

namespace vantor::standin {
namespace {

// The answer of a closed view. Because null is checked first, Navigate(nullptr) on a closed view
// gives E_POINTER, not this.
constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Text without a line feed comes back whole, since find gives npos and substr then takes
// everything. "a\r\nb" gives "a".
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  // back() is undefined on an empty string, which is what text starting with a line feed leaves
  // here.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

}  // namespace

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
  return settings.copy_to(out);
}
HRESULT WebView::get_Source(LPWSTR* out) {
  return task_string(source, out);
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  if (!uri)
    return E_POINTER;
  if (closed)
    return kClosed;
  // The navigation starts later, from the message loop, as it does in Edge.
  Ref<WebView> self(this);
  // The caller's pointer need only last for this call, so the posted task carries its own copy of
  // the address, and self keeps the view alive until the task has run.
  std::wstring target = uri;
  runtime->post([self, target] { self->navigate(target, false, nullptr); });
  return S_OK;
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (!script)
    return E_POINTER;
  if (closed)
    return kClosed;
  // The text is converted before it is stored, so the size and hash reported below are of UTF-8
  // bytes: one Hangul syllable counts as 3.
  DocumentScript added{std::to_wstring(next_script_id++), utf8(script)};
  scripts.push_back(added);
  runtime->emit({{"event", "scriptAdded"},
                 {"view", view},
                 {"id", utf8(added.id)},
                 {"size", added.text.size()},
                 {"sha256", sha256_hex(added.text)},
                 {"firstLine", first_line(added.text)}});
  if (handler) {
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> keep(handler);
    // The task owns both a reference to the handler and a copy of the id, so id.c_str() is still
    // valid when Invoke reads it.
    runtime->post([keep, id = added.id] { keep->Invoke(S_OK, id.c_str()); });
  }
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (!id)
    return E_POINTER;
  // An unknown id removes nothing and still gives S_OK. The closed flag is not looked at, so this
  // works on a closed view too.
  std::erase_if(scripts, [&](const DocumentScript& script) { return script.id == id; });
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script,
                               ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (!script)
    return E_POINTER;
  if (closed)
    return kClosed;
  // The script is only recorded. The handler is told S_OK with the JSON text null, whatever the
  // script says.
  runtime->emit({{"event", "scriptExecuted"},
                 {"view", view},
                 {"documentId", document_id},
                 {"script", utf8(script)}});
  if (handler) {
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> keep(handler);
    runtime->post([keep] { keep->Invoke(S_OK, L"null"); });
  }
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
  if (!json)
    return E_POINTER;
  if (closed)
    return kClosed;
  // With exceptions turned off by the last argument, bad JSON gives a discarded value, which
  // becomes E_INVALIDARG. The event then holds the message as JSON, not as a quoted string.
  const Json message = Json::parse(utf8(json), nullptr, false);
  if (message.is_discarded())
    return E_INVALIDARG;
  runtime->emit({{"event", "webMessagePosted"},
                 {"view", view},
                 {"documentId", document_id},
                 {"json", message}});
  return S_OK;
}

// Each use defines an add and remove pair that passes straight to one handler list, without
// looking at the closed flag.
#define STANDIN_EVENT(Name, list, Handler)                                       \
  HRESULT WebView::add_##Name(Handler* handler, EventRegistrationToken* token) { \
    return list.add(handler, token);                                             \
  }                                                                              \
  HRESULT WebView::remove_##Name(EventRegistrationToken token) {                 \
    return list.remove(token);                                                   \
  }

STANDIN_EVENT(WebMessageReceived, web_message_received, ICoreWebView2WebMessageReceivedEventHandler)
STANDIN_EVENT(NavigationStarting, navigation_starting, ICoreWebView2NavigationStartingEventHandler)
STANDIN_EVENT(FrameNavigationStarting, frame_navigation_starting,
              ICoreWebView2NavigationStartingEventHandler)
STANDIN_EVENT(ContentLoading, content_loading, ICoreWebView2ContentLoadingEventHandler)
STANDIN_EVENT(NavigationCompleted, navigation_completed,
              ICoreWebView2NavigationCompletedEventHandler)
STANDIN_EVENT(NewWindowRequested, new_window_requested, ICoreWebView2NewWindowRequestedEventHandler)
STANDIN_EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler)
STANDIN_EVENT(WebResourceRequested, web_resource_requested,
              ICoreWebView2WebResourceRequestedEventHandler)
STANDIN_EVENT(DownloadStarting, download_starting, ICoreWebView2DownloadStartingEventHandler)
#undef STANDIN_EVENT

HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri,
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  // Both ways of adding a filter meet in one method, so they share its checks, its list and its
  // event.
  return AddWebResourceRequestedFilterWithRequestSourceKinds(
      uri, context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
}

HRESULT WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
  if (!uri)
    return E_POINTER;
  if (closed)
    return kClosed;
  // Duplicates are kept: adding the same filter twice makes two entries.
  filters.push_back({uri, context, static_cast<unsigned>(kinds)});
  runtime->emit({{"event", "filterAdded"},
                 {"view", view},
                 {"uri", utf8(uri)},
                 {"context", context},
                 {"sourceKinds", static_cast<unsigned>(kinds)}});
  return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilter(LPCWSTR uri,
                                                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (!uri)
    return E_POINTER;
  // Source kinds are not compared, so one call removes every entry with this address text and
  // context, and no match is still S_OK.
  std::erase_if(filters, [&](const Filter& filter) {
    return filter.uri == uri && filter.context == context;
  });
  return S_OK;
}

HRESULT WebView::PostSharedBufferToScript(ICoreWebView2SharedBuffer* buffer,
                                          COREWEBVIEW2_SHARED_BUFFER_ACCESS access,
                                          LPCWSTR additional_data_json) {
  if (!buffer)
    return E_POINTER;
  if (closed)
    return kClosed;
  auto* shared = dynamic_cast<SharedBuffer*>(buffer);
  if (!shared)
    return E_INVALIDARG;  // not one of this runtime's buffers
  if (access != COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_ONLY &&
      access != COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_WRITE)
    return E_INVALIDARG;
  Json additional_data;
  // Null and empty text both mean no data, which leaves additional_data as JSON null.
  if (additional_data_json && *additional_data_json) {
    additional_data = Json::parse(utf8(additional_data_json), nullptr, false);
    if (additional_data.is_discarded())
      return E_INVALIDARG;
  }
  // Duplicated only after the arguments have passed, so a call refused for them makes no handle.
  HANDLE mapping = shared->duplicate_mapping();
  if (!mapping)
    return kBufferClosed;
  const bool writable = access == COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_WRITE;
  auto page_view = std::make_shared<PageView>(mapping, shared->size(), writable);
  // A failed page view shows itself as null data. It is checked before next_post moves on, so a
  // failed call uses up no number.
  if (!page_view->data())
    return E_OUTOFMEMORY;
  const int post = next_post++;
  // The map keeps the page view alive under the same number the event reports. additional_data is
  // copied, not moved, because the event still needs it.
  posted_buffers[post] = {writable, additional_data, std::move(page_view)};
  runtime->emit({{"event", "sharedBufferPosted"},
                 {"view", view},
                 {"documentId", document_id},
                 {"post", post},
                 {"size", shared->size()},
                 {"access", writable ? "readWrite" : "readOnly"},
                 {"additionalData", additional_data}});
  return S_OK;
}

HRESULT WebView::ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND kind) {
  if (closed)
    return kClosed;
  // No dialog is shown, and a kind other than SYSTEM is reported as "browser".
  runtime->emit({{"event", "printUI"},
                 {"view", view},
                 {"kind", kind == COREWEBVIEW2_PRINT_DIALOG_KIND_SYSTEM ? "system" : "browser"}});
  return S_OK;
}

}  // namespace vantor::standin
