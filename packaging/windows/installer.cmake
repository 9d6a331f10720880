# vantor_nsis_installer(<target> [ALL] PROGRAM <exe> OUTPUT <setup.exe> [VERSION <x.y.z>]
#                       [DEPENDS <targets/files>])
# adds the custom target <target> that writes the setup program of installer.nsi with
# makensis: the program (installed as vantor-office.exe), libsodium's and WebView2's loader
# DLLs, the site folder VANTOR_SITE_DIR and the application icon, made here from the
# icon's PNG sizes. The version it installs is the project's unless VERSION names another
# (the update tests offer a later one). The tests build one around a stand-in program, the
# release one around the real program.
include_guard(GLOBAL)
find_program(VANTOR_MAKENSIS makensis REQUIRED)
find_program(VANTOR_IMAGEMAGICK NAMES convert magick REQUIRED)
set(VANTOR_SITE_DIR "${PROJECT_SOURCE_DIR}/site" CACHE PATH "The site the installer ships")

function(vantor_nsis_installer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "PROGRAM;OUTPUT;VERSION" "DEPENDS")
  if(NOT arg_VERSION)
    set(arg_VERSION ${PROJECT_VERSION})
  endif()
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/installer.nsi)
  # One icon group of seven sizes, as the program's own.
  set(pngs)
  foreach(size 16 24 32 48 64 128 256)
    list(APPEND pngs
         ${PROJECT_SOURCE_DIR}/resources/icons/hicolor/${size}x${size}/apps/kr.vantor.office.png)
  endforeach()
  set(icon ${CMAKE_CURRENT_BINARY_DIR}/${target}.ico)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${VANTOR_IMAGEMAGICK} ${pngs} ${icon}
    DEPENDS ${pngs}
    COMMENT "Making the installer's icon"
    VERBATIM)
  file(GLOB_RECURSE site_files CONFIGURE_DEPENDS ${VANTOR_SITE_DIR}/*)
  add_custom_command(OUTPUT ${arg_OUTPUT}
    COMMAND ${VANTOR_MAKENSIS} -NOCD -V2 -INPUTCHARSET UTF8
            -DVANTOR_VERSION=${arg_VERSION}
            -DVANTOR_PROGRAM=${arg_PROGRAM}
            -DVANTOR_SODIUM_DLL=${VANTOR_SODIUM_DLL}
            -DVANTOR_WEBVIEW2_DLL=${VANTOR_WEBVIEW2_LOADER_DLL}
            -DVANTOR_SITE_DIR=${VANTOR_SITE_DIR}
            -DVANTOR_ICON=${icon}
            -DVANTOR_OUTFILE=${arg_OUTPUT}
            ${script}
    DEPENDS ${script} ${icon} ${arg_DEPENDS} ${site_files}
            ${VANTOR_SODIUM_DLL} ${VANTOR_WEBVIEW2_LOADER_DLL}
    COMMENT "Making ${arg_OUTPUT}"
    VERBATIM)
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${arg_OUTPUT})
endfunction()
