// Kestrin.exe: the service manager window of the Windows build. Registers, starts, stops, queries
// and removes the service TAVOPlatVantrel, whose Vantrel.exe lies in Kestrin's own folder, through
// the service control manager. Logs to log\MAG.log below its own folder.
#include <windows.h>

#include <exception>
#include <string>

#include "manager/ManagerPresenter.h"
#include "manager/ScmServiceControl.h"
#include "manager/Win32ManagerWindow.h"
#include "service/core/AppPath.h"
#include "service/core/LogFile.h"
#include "service/core/os/WinText.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  try {
    const std::filesystem::path appFolder = vantrel::TAppPara::ExecutableFolder();
    vantrel::TLogOptions logOptions;
    logOptions.folder = appFolder / "log";
    vantrel::THSLog log("MAG.log", true, logOptions);
    vantrel::manager::TScmServiceControl control(&log);
    vantrel::manager::TManagerOptions options;
    options.appFolder = appFolder;
    options.executableName = vantrel::manager::kWindowsServiceExecutable;
    // Vantrel.exe's home is its own folder, as the control manager runs it: no --home.
    options.makeCheckRun = vantrel::manager::MakeCheckRun;
    vantrel::manager::TWin32ManagerWindow window(control, &log, options);
    window.Show(showCommand);
    return vantrel::manager::TWin32ManagerWindow::RunMessageLoop();
  } catch (const std::exception& e) {
    ::MessageBoxW(nullptr, vantrel::os::Wide(e.what()).c_str(), L"Kestrin", MB_OK | MB_ICONERROR);
    return 1;
  }
}
