#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace vantor::standin {

// What the generated stubs answer for a method the stand-in does not implement: E_NOTIMPL,
// after telling the reporter (the runtime's event sink), so a test sees what the host needed.
// Thread: any.
HRESULT not_implemented(const char* method);

// Called for every not-implemented method and for every WebView2 interface asked of an object
// that lacks it. One reporter per process; the runtime sets it.
void set_not_implemented_reporter(
    std::function<void(const std::string& kind, const std::string& name)>);
void report_missing(const std::string& kind, const std::string& name);

}  // namespace vantor::standin
