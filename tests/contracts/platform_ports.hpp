#pragma once

// Each platform's real implementation of the ports whose contracts live here, named once:
// the contract suites are the same source on Linux and under Wine. (Files and letter case
// come from the core tests' platform_services.hpp.)

#if defined(_WIN32)
#include "platform/windows/files/known_folders.hpp"
#include "platform/windows/network/loopback_server.hpp"
#include "platform/windows/network/winhttp_fetcher.hpp"
#include "platform/windows/network/winhttp_http_client.hpp"
#include "platform/windows/signin/credential_store.hpp"
#include "platform/windows/system/secure_random.hpp"
#include "platform/windows/system/url_launcher.hpp"
#else
#include "platform/linux/files/xdg_folders.hpp"
#include "platform/linux/network/curl_fetcher.hpp"
#include "platform/linux/network/curl_http_client.hpp"
#include "platform/linux/network/loopback_server.hpp"
#include "platform/linux/signin/secret_store.hpp"
#include "platform/linux/system/secure_random.hpp"
#include "platform/linux/system/url_launcher.hpp"
#endif

namespace vantor::testing {

#if defined(_WIN32)
using PlatformFolders = KnownFolders;
using PlatformRandom = SystemRandom;
using PlatformCredentialStore = WindowsCredentialStore;
using PlatformHttpClient = WinHttpClient;
using PlatformHttpFetcher = WinHttpFetcher;
using PlatformLoopback = WinsockLoopback;
using PlatformUrlLauncher = ShellUrlLauncher;
#else
using PlatformFolders = linux_edition::XdgFolders;
using PlatformRandom = linux_edition::KernelRandom;
using PlatformCredentialStore = linux_edition::SecretServiceStore;
using PlatformHttpClient = linux_edition::CurlHttpClient;
using PlatformHttpFetcher = linux_edition::CurlFetcher;
using PlatformLoopback = linux_edition::MicrohttpdLoopback;
using PlatformUrlLauncher = linux_edition::GioUrlLauncher;
#endif

}  // namespace vantor::testing
