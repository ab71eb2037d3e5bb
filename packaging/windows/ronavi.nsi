; Ronavi's Windows installer: per user, no administrator rights.
; makensis -DVERSION=x.y.z -DSTAGE=<install tree> -DOUTFILE=<setup.exe> -DICON=<.ico> ronavi.nsi
; The self-update starts it with no arguments: its own window shows. /S
; installs silently (by hand, deployment scripts); exit status 0 when
; installed, 2 when it gave up (the window stayed open) and touched nothing.
; uninstall.exe /S removes the program and keeps the data directory;
; /S /PURGE removes the data directory too.

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!ifndef VERSION | STAGE | OUTFILE | ICON
  !error "VERSION, STAGE, OUTFILE and ICON must be defined"
!endif

!define PRODUCT "若纳 Ronavi"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ronavi"
; The running window holds this mutex (its single-instance lock).
!define GUI_MUTEX "Local\Ronavi-GUI"
!define SMDIR "$SMPROGRAMS\若纳"
!define SHORTCUT "$SMPROGRAMS\若纳\若纳.lnk"
; How long a silent run waits for the window to go: 60 x 500 ms.
!define SILENT_WAIT_ROUNDS 60

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} 安装"
UninstallCaption "${PRODUCT} 卸载"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Ronavi"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails hide
ShowUninstDetails hide

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "CompanyName" "Ronavi"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Ronavi"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "若纳让电脑每天自动登录校园网,不用再手动打开认证页。$\r$\n$\r$\n它装在你自己的用户目录里,不需要管理员权限。$\r$\n$\r$\n点「下一步」继续。"
!define MUI_FINISHPAGE_RUN "$INSTDIR\ronavi.exe"
!define MUI_FINISHPAGE_RUN_TEXT "现在打开若纳"
!define MUI_UNCOMPONENTSPAGE_TEXT_TOP "程序文件、开始菜单快捷方式、保存的密码和计划任务都会被删除。你的设置和日志默认保留,勾选下面一项也一并删除。"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

; Returns when the window is not running. Interactive: asks the user to
; close it (retry or cancel). Silent: waits up to 30 s. Giving up aborts
; with exit status 2 before any file is touched.
!macro DEFINE_WAIT_GUI_CLOSED PREFIX
Function ${PREFIX}WaitGuiClosed
  Push $0
  Push $1
  Push $2
  StrCpy $1 0
  loop:
    ; SYNCHRONIZE access; ERROR_ACCESS_DENIED also means it exists.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${GUI_MUTEX}") p .r0 ?e'
    Pop $2
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${ElseIf} $2 <> 5
      Goto closed
    ${EndIf}
    ${If} ${Silent}
      ${If} $1 >= ${SILENT_WAIT_ROUNDS}
        Goto giveup
      ${EndIf}
      IntOp $1 $1 + 1
      Sleep 500
      Goto loop
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "若纳的窗口还开着。$\r$\n$\r$\n请先关闭若纳的窗口,再点「重试」;点「取消」放弃,什么也不改。" /SD IDCANCEL IDRETRY loop
  giveup:
    DetailPrint "若纳的窗口还开着,没有做任何改动。"
    SetErrorLevel 2
    Pop $2
    Pop $1
    Pop $0
    Abort "若纳的窗口还开着,没有做任何改动。"
  closed:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DEFINE_WAIT_GUI_CLOSED ""
!insertmacro DEFINE_WAIT_GUI_CLOSED "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "若纳" SecMain
  SectionIn RO
  Call WaitGuiClosed

  SetOutPath "$INSTDIR"
  ; The page of the previous version goes whole: no stale assets.
  RMDir /r "$INSTDIR\app\static"
  ; A keep-online run may be using the old executable: a running image can
  ; be renamed, not overwritten. The old copy goes once it has ended.
  Delete "$INSTDIR\ronavi.exe.old"
  ${If} ${FileExists} "$INSTDIR\ronavi.exe"
    Rename "$INSTDIR\ronavi.exe" "$INSTDIR\ronavi.exe.old"
  ${EndIf}
  File "${STAGE}/ronavi.exe"
  Delete "$INSTDIR\ronavi.exe.old"
  File "${STAGE}/ronavi-icon-256.png"
  !if /FileExists "${STAGE}/app/static/index.html"
    SetOutPath "$INSTDIR\app\static"
    File /r "${STAGE}/app/static/*"
  !else
    !echo "no page in ${STAGE}/app/static: the installer carries none"
  !endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${SMDIR}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\ronavi.exe" "" "$INSTDIR\ronavi.exe" 0 SW_SHOWNORMAL "" "${PRODUCT}"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Ronavi"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\ronavi.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

!macro DELETE_TASK NAME
  nsExec::Exec 'schtasks.exe /Delete /TN "${NAME}" /F'
  Pop $0
!macroend

Section "un.若纳程序" UnSecMain
  SectionIn RO
  Call un.WaitGuiClosed

  ; Passwords live in the Credential Manager, outside every folder.
  ${If} ${FileExists} "$INSTDIR\ronavi.exe"
    ExecWait '"$INSTDIR\ronavi.exe" --clear-creds'
  ${EndIf}
  !insertmacro DELETE_TASK "Ronavi"
  !insertmacro DELETE_TASK "Ronavi-Boot"
  !insertmacro DELETE_TASK "Ronavi-Wake"
  !insertmacro DELETE_TASK "Ronavi-Patrol"
  !insertmacro DELETE_TASK "Ronavi-Network"

  Delete "${SHORTCUT}"
  RMDir "${SMDIR}"
  DeleteRegKey HKCU "Software\Classes\ronavi"
  DeleteRegKey HKCU "Software\Classes\AppUserModelId\Ronavi.Ronavi"

  Delete "$INSTDIR\ronavi.exe"
  Delete "$INSTDIR\ronavi.exe.old"
  Delete "$INSTDIR\ronavi-icon-256.png"
  RMDir /r "$INSTDIR\app"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

Section /o "un.同时删除我的设置和日志" UnSecData
  RMDir /r "$LOCALAPPDATA\Ronavi"
SectionEnd

; uninstall.exe /S /PURGE: the silent form of ticking the box.
Function un.onInit
  SetShellVarContext current
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecMain} "程序文件、快捷方式、保存的密码、计划任务和注册项。"
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecData} "删除 %LOCALAPPDATA%\Ronavi:设置、当日记录、日志和待发的反馈。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
