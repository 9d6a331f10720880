#pragma once

#include <string_view>

namespace vantor::page_scripts {

// The texts of scripts/*.js, embedded at build time.
extern const std::string_view bridge;
extern const std::string_view compat;
extern const std::string_view import;
// The page's invoke function on WebView2; added before the bridge, which takes it at start.
extern const std::string_view webview2_invoke;

}  // namespace vantor::page_scripts
