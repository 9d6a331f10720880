#pragma once

// The platform's real network services, for the network contracts.

#if defined(_WIN32)
#include "platform/windows/network/loopback_server.hpp"
#include "platform/windows/network/winhttp_fetcher.hpp"
#include "platform/windows/network/winhttp_http_client.hpp"
#include "platform/windows/system/url_launcher.hpp"
#else
#include "platform/linux/network/curl_fetcher.hpp"
#include "platform/linux/network/curl_http_client.hpp"
#include "platform/linux/network/loopback_server.hpp"
#include "platform/linux/system/url_launcher.hpp"
#endif

namespace vantor::testing {

#if defined(_WIN32)
using PlatformHttpClient = WinHttpClient;
using PlatformHttpFetcher = WinHttpFetcher;
using PlatformLoopback = WinsockLoopback;
using PlatformUrlLauncher = ShellUrlLauncher;
#else
using PlatformHttpClient = linux_edition::CurlHttpClient;
using PlatformHttpFetcher = linux_edition::CurlFetcher;
using PlatformLoopback = linux_edition::MicrohttpdLoopback;
using PlatformUrlLauncher = linux_edition::GioUrlLauncher;
#endif

}  // namespace vantor::testing
