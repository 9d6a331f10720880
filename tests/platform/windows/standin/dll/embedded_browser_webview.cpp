// The stand-in's runtime DLL. Microsoft's WebView2Loader.dll loads
// <runtime folder>\EBWebView\x64\EmbeddedBrowserWebView.dll and asks it for the environment
// through this export; the folder's version comes from this DLL's version resource.
#include <windows.h>

#include <cstdio>
#include <memory>

#include "control_channel.hpp"
#include "standin/runtime.hpp"

namespace vantor::standin {
namespace {

// One runtime and one connection per process, made on the first environment's thread and
// kept until the process ends (the host's last Release may come during its exit).
Runtime* runtime = nullptr;
ControlChannel* channel = nullptr;

std::string control_address() {
  char value[256] = "";
  const DWORD size = GetEnvironmentVariableA("VANTOR_STANDIN_CONTROL", value, sizeof value);
  return size > 0 && size < sizeof value ? std::string(value, size) : std::string();
}

}  // namespace
}  // namespace vantor::standin

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool /*check_loader*/, int /*runtime_type*/, PCWSTR user_data_folder, IUnknown* /*options*/,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  using namespace vantor::standin;
  if (!runtime) {
    // Never a runtime by accident: only a test that listens may have one.
    const std::string address = control_address();
    if (address.empty()) {
      std::fputs("stand-in WebView2 runtime: VANTOR_STANDIN_CONTROL is not set\n", stderr);
      return E_ACCESSDENIED;
    }
    std::unique_ptr<ControlChannel> connected = ControlChannel::connect(address);
    if (!connected) {
      std::fprintf(stderr, "stand-in WebView2 runtime: cannot reach %s\n", address.c_str());
      return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
    }
    channel = connected.release();
    runtime = new Runtime([](const Json& event) { channel->send(event); });
    channel->serve(*runtime);
  }
  return runtime->create_environment(user_data_folder, handler);
}
