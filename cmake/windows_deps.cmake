# What the Windows edition builds against. Debian provides the compiler and the headers
# of nlohmann-json and libsodium (both portable); NuGet provides what Debian lacks for
# Windows: libsodium's Windows DLL and the WebView2 SDK. tools/install-deps.sh restores the
# NuGet packages, pinned by tools/windows-deps/packages.lock.json, into build/deps/nuget.
set(VANTOR_NUGET_DIR "${PROJECT_SOURCE_DIR}/build/deps/nuget" CACHE PATH
    "Where tools/install-deps.sh restored the Windows edition's NuGet packages")
set(VANTOR_SODIUM_VERSION 1.0.22)
set(VANTOR_WEBVIEW2_VERSION 1.0.4314.35)

set(VANTOR_SODIUM_DLL ${VANTOR_NUGET_DIR}/libsodium/${VANTOR_SODIUM_VERSION}/runtimes/win-x64/native/libsodium.dll)
set(VANTOR_WEBVIEW2_DIR ${VANTOR_NUGET_DIR}/microsoft.web.webview2/${VANTOR_WEBVIEW2_VERSION}/build/native)
foreach(required ${VANTOR_SODIUM_DLL} ${VANTOR_WEBVIEW2_DIR}/include/WebView2.h
        ${VANTOR_WEBVIEW2_DIR}/x64/WebView2Loader.dll /usr/include/nlohmann/json.hpp
        /usr/include/sodium.h)
  if(NOT EXISTS ${required})
    message(FATAL_ERROR "${required} is missing: run tools/install-deps.sh first")
  endif()
endforeach()

# The host's /usr/include cannot be searched whole by a cross compiler (its C library
# headers are Linux's); a folder of links exposes just the two portable libraries.
set(windows_include ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${windows_include})
foreach(entry nlohmann sodium sodium.h)
  file(CREATE_LINK /usr/include/${entry} ${windows_include}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${windows_include})

# mingw's linker reads a DLL's exports directly, so no import library is made; the DLL
# itself ships beside the program.
add_library(vantor_sodium SHARED IMPORTED)
set_target_properties(vantor_sodium PROPERTIES
  IMPORTED_LOCATION ${VANTOR_SODIUM_DLL}
  IMPORTED_IMPLIB ${VANTOR_SODIUM_DLL}
  INTERFACE_INCLUDE_DIRECTORIES ${windows_include})

# The WebView2 SDK: its header, and the loader DLL that ships beside the program (the
# static loader library is MSVC's own format).
# Its header names "EventToken.h", which mingw-w64 spells in lower case: a case-exact
# link stands in for it (Linux file names are case-sensitive).
set(webview2_compat ${CMAKE_BINARY_DIR}/webview2-compat)
file(MAKE_DIRECTORY ${webview2_compat})
file(CREATE_LINK /usr/x86_64-w64-mingw32/include/eventtoken.h ${webview2_compat}/EventToken.h
     SYMBOLIC)
add_library(vantor_webview2 INTERFACE)
target_include_directories(vantor_webview2 SYSTEM INTERFACE ${VANTOR_WEBVIEW2_DIR}/include
                           ${webview2_compat})
set(VANTOR_WEBVIEW2_LOADER_DLL ${VANTOR_WEBVIEW2_DIR}/x64/WebView2Loader.dll)

# GoogleTest for the tests under Wine, from Debian's sources of it.
set(VANTOR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")

# Every program is self-contained: no libstdc++, libgcc or winpthread DLL beside it.
add_link_options(-static)
# Windows 10 and later: the APIs the platform layer calls (known folders, per-monitor DPI).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)
