; The Windows installer: a per-user installation (no administrator) of the program, its two
; DLLs, the site and an empty extra\ in %LOCALAPPDATA%\Programs\VantorOffice, a Start-menu
; entry, the document types offered in "Open with" for the current user, and an uninstaller
; in the user's list of programs.
;
; Built by packaging/windows/CMakeLists.txt (target `installer`) with these defines:
;   VANTOR_VERSION       0.4.7
;   VANTOR_PROGRAM       the program (installed as vantor-office.exe)
;   VANTOR_SODIUM_DLL    libsodium.dll
;   VANTOR_WEBVIEW2_DLL  WebView2Loader.dll
;   VANTOR_SITE_DIR      the site folder (installed as site\)
;   VANTOR_ICON          the application icon (.ico)
;   VANTOR_OUTFILE       the setup program to write
;
; Command line (all switches are optional; NSIS reads /S and /D= itself):
;   /S                 quiet: no window, no question. Exit status 0 when installed, 2 when
;                      refused (another setup runs, the program still runs, the wait failed).
;   /WAITHANDLE=<n>    the value of a waitable handle this process inherited (in practice
;                      the running program's own process handle). Before touching a file the
;                      installer waits until it is signalled, then closes it. A running
;                      program cannot replace its own files, so the program's updater starts
;                      the installer with its handle and then ends itself; a handle, unlike a
;                      process id, cannot come to name another process meanwhile.
;   /RESTART           start the installed program once the installation has succeeded.
;   /D=<folder>        NSIS's own: the installation folder. It must come last and is not
;                      quoted (it takes the rest of the line). Without it an earlier
;                      installation's folder is used, else the default.
; The program's update is therefore:
;   "<temp>\vantor-office-setup-<random>.exe" /S /WAITHANDLE=<n> /RESTART /D=<its folder>
;
; An upgrade replaces only the program's own files (the program, the DLLs, site\, the
; uninstaller); extra\ (the installation's sign-in and update settings) is kept. The
; uninstaller removes what the installer made and leaves the user's data
; (AppData\Roaming\kr.vantor.office, AppData\Local\kr.vantor.office) alone.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "VantorOffice"
!define APP_ID "kr.vantor.office"
!define PROGRAM "vantor-office.exe"
!define PROG_ID "VantorOffice.Document"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define CAPABILITIES_KEY "Software\${APP_ID}\Capabilities"
!define APP_PATHS_KEY "Software\Microsoft\Windows\CurrentVersion\App Paths\${PROGRAM}"
!define APPLICATION_KEY "Software\Classes\Applications\${PROGRAM}"
; One setup (installer or uninstaller) at a time in the user's session.
!define SETUP_MUTEX "Local\${APP_ID}.setup"
; Exit status of a refused setup ("aborted by the script" in NSIS's own numbering).
!define REFUSED 2

Name "$(ProductName)"
OutFile "${VANTOR_OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VANTOR_VERSION}"

!define MUI_ICON "${VANTOR_ICON}"
!define MUI_UNICON "${VANTOR_ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the one for systems in neither language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Korean"

LangString ProductName ${LANG_ENGLISH} "VantorOffice"
LangString ProductName ${LANG_KOREAN} "반토르 오피스"
LangString DocumentName ${LANG_ENGLISH} "VantorOffice document"
LangString DocumentName ${LANG_KOREAN} "반토르 오피스 문서"
LangString Description ${LANG_ENGLISH} "Open and edit Hangul, Word, spreadsheet, presentation and PDF documents"
LangString Description ${LANG_KOREAN} "한글, 워드, 스프레드시트, 프레젠테이션, PDF 문서를 열고 편집합니다"
LangString SetupRunning ${LANG_ENGLISH} "VantorOffice setup is already running."
LangString SetupRunning ${LANG_KOREAN} "반토르 오피스 설치 프로그램이 이미 실행 중입니다."
LangString ProgramRunning ${LANG_ENGLISH} "VantorOffice is running. Close it, then choose Retry."
LangString ProgramRunning ${LANG_KOREAN} "반토르 오피스가 실행 중입니다. 프로그램을 닫은 뒤 다시 시도를 누르세요."

VIProductVersion "${VANTOR_VERSION}.0"
VIFileVersion "${VANTOR_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "vantor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VANTOR_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VANTOR_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "vantor"

Var Restart

; Calls the macro `name` once for each document type the program opens (the Linux desktop
; entry's seven), with the extension without its dot.
!macro ForEachDocumentType name
  !insertmacro ${name} hwp
  !insertmacro ${name} hwpx
  !insertmacro ${name} docx
  !insertmacro ${name} odt
  !insertmacro ${name} xlsx
  !insertmacro ${name} pdf
  !insertmacro ${name} pptx
!macroend

!macro RegisterDocumentType extension
  WriteRegStr HKCU "Software\Classes\.${extension}\OpenWithProgids" "${PROG_ID}" ""
  WriteRegStr HKCU "${APPLICATION_KEY}\SupportedTypes" ".${extension}" ""
  WriteRegStr HKCU "${CAPABILITIES_KEY}\FileAssociations" ".${extension}" "${PROG_ID}"
!macroend

; Takes back only this program's entry; the type's key goes only when nothing else is left
; in it (the user's default handler or another program's entry keeps it).
!macro UnregisterDocumentType extension
  DeleteRegValue HKCU "Software\Classes\.${extension}\OpenWithProgids" "${PROG_ID}"
  DeleteRegKey /ifempty HKCU "Software\Classes\.${extension}\OpenWithProgids"
  DeleteRegKey /ifempty HKCU "Software\Classes\.${extension}"
!macroend

; Refuses a second setup while one runs. The mutex is never released by hand: it goes with
; the process, however the process ends.
!macro ClaimSetup
  System::Call 'kernel32::CreateMutexW(p 0, i 1, w "${SETUP_MUTEX}") p .r0 ?e'
  Pop $1
  ${If} $0 P= 0
  ${OrIf} $1 = 183 ; ERROR_ALREADY_EXISTS
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(SetupRunning)" /SD IDOK
    SetErrorLevel ${REFUSED}
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro ClaimSetup
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/RESTART" $0
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/WAITHANDLE=" $0
  ${IfNot} ${Errors}
    ; INFINITE: the program ends once its windows have closed; only then may its files go.
    System::Call 'kernel32::WaitForSingleObject(p r0, i -1) i .r1'
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $1 <> 0 ; WAIT_OBJECT_0
      SetErrorLevel ${REFUSED}
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; A running program's file cannot be deleted: it is deleted here, not overwritten, so that
; nothing is replaced while the program runs.
Function RemoveProgramFile
  ${Do}
    ClearErrors
    Delete "$INSTDIR\${PROGRAM}"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${REFUSED}
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(ProgramRunning)" IDRETRY retry
    SetErrorLevel ${REFUSED}
    Quit
    retry:
  ${Loop}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
    Call RemoveProgramFile
  ${EndIf}
  File "/oname=${PROGRAM}" "${VANTOR_PROGRAM}"
  File "${VANTOR_SODIUM_DLL}"
  File "${VANTOR_WEBVIEW2_DLL}"
  ; The previous version's site goes whole: a file it had and this one lacks must not linger.
  RMDir /r "$INSTDIR\site"
  SetOutPath "$INSTDIR\site"
  File /r "${VANTOR_SITE_DIR}/*"
  SetOutPath "$INSTDIR"
  ; Kept as it is on an upgrade: its settings belong to the installation, not the version.
  CreateDirectory "$INSTDIR\extra"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0 \
    SW_SHOWNORMAL "" "$(Description)"

  ; Documents: one ProgID, offered for each type in "Open with" and in the Default apps
  ; settings. The user's default handler of a type is never replaced.
  WriteRegStr HKCU "Software\Classes\${PROG_ID}" "" "$(DocumentName)"
  WriteRegStr HKCU "Software\Classes\${PROG_ID}" "FriendlyTypeName" "$(DocumentName)"
  WriteRegStr HKCU "Software\Classes\${PROG_ID}\DefaultIcon" "" '"$INSTDIR\${PROGRAM}",0'
  WriteRegStr HKCU "Software\Classes\${PROG_ID}\shell\open\command" "" '"$INSTDIR\${PROGRAM}" "%1"'
  WriteRegStr HKCU "${APPLICATION_KEY}" "FriendlyAppName" "$(ProductName)"
  WriteRegStr HKCU "${APPLICATION_KEY}\DefaultIcon" "" '"$INSTDIR\${PROGRAM}",0'
  WriteRegStr HKCU "${APPLICATION_KEY}\shell\open\command" "" '"$INSTDIR\${PROGRAM}" "%1"'
  WriteRegStr HKCU "${CAPABILITIES_KEY}" "ApplicationName" "$(ProductName)"
  WriteRegStr HKCU "${CAPABILITIES_KEY}" "ApplicationDescription" "$(Description)"
  WriteRegStr HKCU "Software\RegisteredApplications" "${PRODUCT}" "${CAPABILITIES_KEY}"
  !insertmacro ForEachDocumentType RegisterDocumentType
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)' ; SHCNE_ASSOCCHANGED

  ; "vantor-office" from the Run box.
  WriteRegStr HKCU "${APP_PATHS_KEY}" "" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${APP_PATHS_KEY}" "Path" "$INSTDIR"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VANTOR_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "vantor"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${PROGRAM}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    Exec '"$INSTDIR\${PROGRAM}"'
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro ClaimSetup
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\libsodium.dll"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\site"
  RMDir /r "$INSTDIR\extra"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a folder the user chose may hold things of their own.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"

  !insertmacro ForEachDocumentType UnregisterDocumentType
  DeleteRegKey HKCU "Software\Classes\${PROG_ID}"
  DeleteRegKey HKCU "${APPLICATION_KEY}"
  DeleteRegValue HKCU "Software\RegisteredApplications" "${PRODUCT}"
  DeleteRegKey HKCU "${CAPABILITIES_KEY}"
  DeleteRegKey /ifempty HKCU "Software\${APP_ID}"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)' ; SHCNE_ASSOCCHANGED
  DeleteRegKey HKCU "${APP_PATHS_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
