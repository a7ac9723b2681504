; The Windows installer of Vantrel, built by `scripts/package windows` with makensis (Debian's nsis):
; a 64-bit Unicode installer that puts Vantrel.exe, Kestrin.exe, Cryvane.dll and Halvex.dll (32-bit,
; for point-of-sale programs, as built) into one folder (Program Files\Vantrel by default), lets the
; service write its commented Config.INI and config\Database.ini there (`Vantrel.exe --init-home`:
; files that exist are kept, so an installation over an older one keeps the site's settings), adds
; Kestrin to the Start menu and registers the uninstaller with Add/Remove Programs.
;
; The uninstaller stops and removes every service of the control manager that runs this folder's
; Vantrel.exe (whatever its name), then removes the program files, the shortcut and its registry
; entries. The site's data (Config.INI, config\ with the database, log\, Snowflake.ini, queued replies,
; crash reports) stays unless it is asked for: the unchecked component "site data" on the
; uninstaller's page, or /REMOVEDATA on its command line.
;
; Silent use:  VantrelSetup.exe /S [/D=C:\path\without\quotes]      (/D last, even with spaces)
;              "C:\Program Files\Vantrel\Uninstall.exe" /S [/REMOVEDATA]
;
; Defines (makensis -D): VERSION (a.b.c.d), BIN_DIR (Vantrel.exe), WIN32_DIR (Cryvane.dll,
; Halvex.dll), OUT_FILE, and KESTRIN (the path of Kestrin.exe) when the build has it.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | BIN_DIR | WIN32_DIR | OUT_FILE
  !error "makensis -DVERSION=a.b.c.d -DBIN_DIR=... -DWIN32_DIR=... -DOUT_FILE=... [-DKESTRIN=...]"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT "Vantrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel"
!define PRODUCT_KEY "Software\Vantrel"
!define SERVICES_KEY "SYSTEM\CurrentControlSet\Services"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Vantrel"
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Vantrel developers"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString NeedAdmin ${LANG_ENGLISH} "Vantrel's setup changes Program Files and the services of this computer: run it as an administrator."
LangString NeedAdmin ${LANG_SIMPCHINESE} "安装程序要修改 Program Files 和本机的服务：请以管理员身份运行。"
LangString InitHomeFailed ${LANG_ENGLISH} "Vantrel.exe --init-home failed: Config.INI and config\Database.ini were not written. Run it again in a console as an administrator."
LangString InitHomeFailed ${LANG_SIMPCHINESE} "Vantrel.exe --init-home 失败：未写入 Config.INI 和 config\Database.ini。请以管理员身份在命令行中再次运行。"
LangString SiteData ${LANG_ENGLISH} "Site data (Config.INI, config\ with the database, log\)"
LangString SiteData ${LANG_SIMPCHINESE} "站点数据（Config.INI、含数据库的 config\、log\）"
LangString KestrinLink ${LANG_ENGLISH} "Kestrin: register, start, stop and remove the Vantrel service"
LangString KestrinLink ${LANG_SIMPCHINESE} "Kestrin：注册、启动、停止和卸载 Vantrel 服务"

Var List      ; names, each followed by "|": the services of this folder's Vantrel.exe
Var Item      ; the name NextItem took off the list
Var Restart   ; the services the installer stopped to replace the program, to start again

; The functions both the installer and the uninstaller call (NSIS needs the uninstaller's own copy,
; named with "un.").
!macro SERVICE_FUNCTIONS UN
; Leaves in $List every service of the control manager whose command line starts with this
; folder's Vantrel.exe (quoted, or bare when the path has no space).
Function ${UN}FindOwnServices
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $List ""
  StrCpy $0 0
  ${Do}
    EnumRegKey $1 HKLM "${SERVICES_KEY}" $0
    ${If} $1 == ""
      ${ExitDo}
    ${EndIf}
    IntOp $0 $0 + 1
    ReadRegStr $2 HKLM "${SERVICES_KEY}\$1" "ImagePath"
    StrLen $3 '"$INSTDIR\Vantrel.exe"'
    StrCpy $3 $2 $3
    ${If} $3 == '"$INSTDIR\Vantrel.exe"'
      StrCpy $List "$List$1|"
      ${Continue}
    ${EndIf}
    StrLen $3 '$INSTDIR\Vantrel.exe '
    StrCpy $3 $2 $3
    ${If} $3 == '$INSTDIR\Vantrel.exe '
    ${OrIf} $2 == '$INSTDIR\Vantrel.exe'
      StrCpy $List "$List$1|"
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Takes the first name off $List into $Item ("" when $List is empty).
Function ${UN}NextItem
  Push $1
  Push $2
  StrCpy $1 0
  ${Do}
    StrCpy $2 $List 1 $1
    ${If} $2 == ""
    ${OrIf} $2 == "|"
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $Item $List $1
  IntOp $1 $1 + 1
  StrCpy $List $List "" $1
  Pop $2
  Pop $1
FunctionEnd

; Stops a service and waits until the control manager reports it stopped, at most 60 s. In: the
; name; out: 1 when it was not stopped at the call, else 0 (also when it cannot be opened).
Function ${UN}StopService
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $6 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x0001) p.r1'     ; SC_MANAGER_CONNECT
  ${If} $1 P<> 0
    System::Call 'advapi32::OpenServiceW(p r1, w r0, i 0x0024) p.r2'   ; SERVICE_STOP | SERVICE_QUERY_STATUS
    ${If} $2 P<> 0
      System::Call '*(&i28) p.r3'                                       ; SERVICE_STATUS
      StrCpy $5 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i.r4'
        ${If} $4 == 0
          ${ExitDo}
        ${EndIf}
        System::Call '*$3(i, i .r4)'                                    ; dwCurrentState
        ${If} $4 == 1                                                   ; SERVICE_STOPPED
          ${ExitDo}
        ${EndIf}
        StrCpy $6 1
        ${If} $4 != 3                                                   ; not SERVICE_STOP_PENDING yet
          System::Call 'advapi32::ControlService(p r2, i 1, p r3) i'    ; SERVICE_CONTROL_STOP
        ${EndIf}
        ${If} $5 >= 120
          DetailPrint "The service $0 did not stop within 60 s (state $4)"
          ${ExitDo}
        ${EndIf}
        IntOp $5 $5 + 1
        Sleep 500
      ${Loop}
      System::Free $3
      System::Call 'advapi32::CloseServiceHandle(p r2)'
      ${If} $6 == 1
        DetailPrint "Stopped the service $0"
      ${EndIf}
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  StrCpy $0 $6
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro SERVICE_FUNCTIONS ""
!insertmacro SERVICE_FUNCTIONS "un."

; Starts a service (the installer restarts the ones it stopped to replace their program).
Function StartService
  Exch $0
  Push $1
  Push $2
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x0001) p.r1'
  ${If} $1 P<> 0
    System::Call 'advapi32::OpenServiceW(p r1, w r0, i 0x0010) p.r2'   ; SERVICE_START
    ${If} $2 P<> 0
      System::Call 'advapi32::StartServiceW(p r2, i 0, p 0) i.r0'
      ${If} $0 != 0
        DetailPrint "Started the service again"
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Removes a service from the control manager (stopped first). In: the name.
Function un.RemoveService
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $0
  Call un.StopService
  Pop $1
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x0001) p.r1'
  ${If} $1 P<> 0
    System::Call 'advapi32::OpenServiceW(p r1, w r0, i 0x00010000) p.r2'   ; DELETE
    ${If} $2 P<> 0
      System::Call 'advapi32::DeleteService(p r2) i.r3'
      ${If} $3 != 0
        DetailPrint "Removed the service $0"
      ${Else}
        DetailPrint "Could not remove the service $0"
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Deletes a file that a process which has just stopped may still hold for a moment: tried for up
; to 20 s, then left for the next restart of Windows.
!macro DELETE_SOON FILE
  Push $9
  StrCpy $9 0
  ${Do}
    ClearErrors
    Delete "${FILE}"
    ${IfNot} ${Errors}
      ${ExitDo}
    ${EndIf}
    ${If} $9 >= 40
      Delete /REBOOTOK "${FILE}"
      DetailPrint "${FILE} is in use: it goes at the next restart"
      ${ExitDo}
    ${EndIf}
    IntOp $9 $9 + 1
    Sleep 500
  ${Loop}
  Pop $9
!macroend

Function .onInit
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "$(NeedAdmin)" /SD IDOK
    SetErrorLevel 740   ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
FunctionEnd

Section "Vantrel" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; Installed over a running copy: its services stop while the program is replaced, and the ones
  ; that were running start again afterwards.
  Call FindOwnServices
  StrCpy $Restart ""
  ${Do}
    Call NextItem
    ${If} $Item == ""
      ${ExitDo}
    ${EndIf}
    Push $Item
    Call StopService
    Pop $0
    ${If} $0 == 1
      StrCpy $Restart "$Restart$Item|"
    ${EndIf}
  ${Loop}

  File "${BIN_DIR}/Vantrel.exe"
!ifdef KESTRIN
  File "/oname=Kestrin.exe" "${KESTRIN}"
!endif
  ; Cryvane and its block cipher, 32-bit DLLs for 32-bit point-of-sale programs, as built.
  File "${WIN32_DIR}/Cryvane.dll"
  File "${WIN32_DIR}/Halvex.dll"

  ; The site's settings, written by the service itself (every key at its default, with comments);
  ; an existing Config.INI or Database.ini is left as it is.
  nsExec::ExecToLog '"$INSTDIR\Vantrel.exe" --home "$INSTDIR" --init-home'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION "$(InitHomeFailed)" /SD IDOK
  ${EndIf}

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  SetShellVarContext all
!ifdef KESTRIN
  CreateDirectory "$SMPROGRAMS\Vantrel"
  CreateShortcut "$SMPROGRAMS\Vantrel\Kestrin.lnk" "$INSTDIR\Kestrin.exe" "" "$INSTDIR\Kestrin.exe" 0 \
    SW_SHOWNORMAL "" "$(KestrinLink)"
!endif

  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vantrel developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Vantrel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  StrCpy $List $Restart
  ${Do}
    Call NextItem
    ${If} $Item == ""
      ${ExitDo}
    ${EndIf}
    Push $Item
    Call StartService
  ${Loop}
SectionEnd

Section "un.Vantrel" SecUnProgram
  SectionIn RO
  Call un.FindOwnServices
  ${Do}
    Call un.NextItem
    ${If} $Item == ""
      ${ExitDo}
    ${EndIf}
    Push $Item
    Call un.RemoveService
  ${Loop}

  !insertmacro DELETE_SOON "$INSTDIR\Vantrel.exe"
  !insertmacro DELETE_SOON "$INSTDIR\Kestrin.exe"
  Delete "$INSTDIR\Cryvane.dll"
  Delete "$INSTDIR\Halvex.dll"
  Delete "$INSTDIR\vantrel.state"   ; the stopped service's last state: nothing to keep
  Delete "$INSTDIR\Uninstall.exe"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Vantrel\Kestrin.lnk"
  RMDir "$SMPROGRAMS\Vantrel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
SectionEnd

Section /o "un.$(SiteData)" SecUnData
  Delete "$INSTDIR\Config.INI"
  Delete "$INSTDIR\Snowflake.ini"
  Delete "$INSTDIR\WSSendQueue.jsonl"
  Delete "$INSTDIR\WSSendQueue.jsonl.bad-*"
  RMDir /r "$INSTDIR\config"
  RMDir /r "$INSTDIR\log"
  RMDir /r "$INSTDIR\EurekaLog"
SectionEnd

; The folder goes when nothing is left in it (the site's data kept, or files of the site's own).
Section "-un.Folder"
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "$(NeedAdmin)" /SD IDOK
    SetErrorLevel 740
    Quit
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecUnData}
  ${EndIf}
FunctionEnd
