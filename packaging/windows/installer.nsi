; The Windows installer: the bridge in Program Files, a Start-menu entry that
; opens it in a console, a firewall rule for Ruida over Ethernet, and an
; uninstaller that takes all of it away again. packaging/windows/make-packages
; builds it with Debian's makensis:
;   makensis -DVERSION=0.2.0 -DEXE=... -DREADME=... -DOUTFILE=... installer.nsi
; A 64-bit installer for a 64-bit program: $PROGRAMFILES64 and the registry
; are then the program's own, with no WOW64 redirection in between.
Target amd64-unicode
SetCompressor /SOLID lzma

!define NAME "Vantorel Bridge"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VantorelBridge"
; Replies from the controller arrive on this UDP port.
!define FIREWALL_RULE "Vantorel Bridge (Ruida over Ethernet)"
; A running bridge holds this mutex (platform_windows.cpp), in any session.
!define RUNNING_MUTEX "Global\VantorelBridge"
!define SYNCHRONIZE 0x00100000
!define ERROR_ACCESS_DENIED 5

; Windows keeps a running .exe: replacing or deleting it fails, and the
; uninstaller would report success with the program left behind. Neither
; the installer nor the uninstaller stops the bridge itself: it may be in
; the middle of a laser job, and only the bridge's own stop turns the guide
; pointer off and ends a job cleanly. So they refuse, say why, and check
; again on Retry; a silent run (/S) ends with exit code 2. (The uninstaller
; runs from a copy of itself and returns 0 at once: only "/S _?=<folder>",
; which runs it in place, is waited for and shows that 2.)
!macro REFUSE_WHILE_RUNNING WHAT
  check:
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${RUNNING_MUTEX}") p .r0 ?e'
  Pop $1
  StrCmp $0 0 +3
    System::Call 'kernel32::CloseHandle(p r0)'
    Goto running
  ; Another user's bridge: the mutex is there, only not ours to open.
  IntCmp $1 ${ERROR_ACCESS_DENIED} running done done
  running:
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${NAME} is running, so it cannot be ${WHAT}.$\r$\n$\r$\nStop it first (Ctrl+C in its window, or close the window), then choose Retry." /SD IDCANCEL IDRETRY check
  SetErrorLevel 2
  Abort
  done:
!macroend

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "LegalCopyright" "Vantorel"

Function .onInit
  !insertmacro REFUSE_WHILE_RUNNING "installed or updated"
FunctionEnd

Function un.onInit
  !insertmacro REFUSE_WHILE_RUNNING "removed"
FunctionEnd

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=vantorel-bridge.exe" "${EXE}"
  File "/oname=README.txt" "${README}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; cmd /k keeps the console open once the bridge has stopped, so that its
  ; last words ("Bridge stopped.", or why it could not start) stay readable.
  CreateShortCut "$SMPROGRAMS\${NAME}.lnk" "$SYSDIR\cmd.exe" '/k ""$INSTDIR\vantorel-bridge.exe""' \
    "$INSTDIR\vantorel-bridge.exe" 0 SW_SHOWNORMAL "" "Connects the Vantorel web app to laser controllers"

  ; Without a rule Windows Defender Firewall asks at the first Ruida link, or
  ; drops the controller's replies if that question was dismissed. Every
  ; profile: a cable straight to a controller makes an "Unidentified
  ; network", which Windows counts as public and whose category the
  ; Settings app does not let the user change. The rule lets in only UDP
  ; to port 40200 of this program, which has that port open only while a
  ; Ruida link is, and reads only datagrams from the controller it talks
  ; to. An earlier version's rule (private and domain only) goes first.
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow \
    protocol=UDP localport=40200 program="$INSTDIR\vantorel-bridge.exe" profile=any'
  Pop $0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vantorel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vantorel-bridge.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$INSTDIR\vantorel-bridge.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
