#pragma once

#include <string_view>

namespace vantor {

// Compiled-in identity of the program; the version is what the page is told and what
// update checks compare against.
inline constexpr std::string_view kAppId = "kr.vantor.office";
inline constexpr std::string_view kProductName = "VantorOffice";
inline constexpr std::string_view kAppVersion = "0.4.7";
inline constexpr std::string_view kPlainWindowTitle = "반토르 오피스";
inline constexpr std::string_view kFatalStartText = "반토르 오피스를 시작하지 못했습니다";

// The page origin of each edition. WebView2 serves a site of the host's own only under an
// http(s) origin (a name under .localhost never leaves the machine); WebKitGTK takes a
// scheme of the program's own. The checks compare scheme and host exactly, with no port.
#if defined(_WIN32)
inline constexpr std::string_view kAppScheme = "https";
inline constexpr std::string_view kAppHost = "vantor.localhost";
inline constexpr std::string_view kAppOrigin = "https://vantor.localhost";
inline constexpr std::string_view kStartUrl = "https://vantor.localhost/index.html";
#else
inline constexpr std::string_view kAppScheme = "vantor";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "vantor://localhost";
inline constexpr std::string_view kStartUrl = "vantor://localhost/index.html";
#endif

}  // namespace vantor
