// TWin32ManagerWindow: Kestrin's window in plain Win32 controls (Windows build only), a view of
// TManagerPresenter like the Qt window: the controls of ManagerLayout.h (static labels, a read-only
// multi-line edit, five push buttons) with their fonts, the 1 s tick and the presenter's waits on
// WM_TIMER, clicks handed to the presenter. Wide (W) calls throughout. Everything runs on the
// thread that created the window, which must run a message loop.
#pragma once

#include <windows.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "manager/ManagerPresenter.h"

namespace vantrel::manager {

class TWin32ManagerWindow final : private TManagerView {
 public:
  // `control` and `log` (may be null) must outlive the window. Creates the window hidden; throws
  // std::runtime_error when Windows refuses to create it.
  TWin32ManagerWindow(TServiceControl& control, THSLog* log, TManagerOptions options);
  ~TWin32ManagerWindow() override;
  TWin32ManagerWindow(const TWin32ManagerWindow&) = delete;
  TWin32ManagerWindow& operator=(const TWin32ManagerWindow&) = delete;

  // Shows the window (FormShow runs then) and starts the 1 s tick.
  void Show(int showCommand);
  HWND Handle() const { return fWindow; }
  TManagerPresenter& Presenter() { return fPresenter; }
  // The memo's whole text, lines separated by CR LF.
  std::wstring MemoText() const;
  // A control by its name in ManagerLayout.h ("lbl_1", "btnQuery", ...); null for another name.
  HWND Control(std::string_view name) const;

  // Runs the thread's message loop until the window is closed; the exit code it posted.
  static int RunMessageLoop();

 private:
  struct TFontClose {
    void operator()(HFONT f) const { ::DeleteObject(f); }
  };
  using TFont = std::unique_ptr<std::remove_pointer_t<HFONT>, TFontClose>;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  HWND MakeControl(const wchar_t* kind, DWORD style, DWORD exStyle, const char* text, int left, int top, int width,
                   int height, int id, HFONT font);

  void ShowStateText(std::string_view text) override;
  void AppendMemoLine(std::string_view line) override;
  void SetActionEnabled(TActionId id, bool enabled) override;
  void SingleShot(std::chrono::milliseconds delay, std::function<void()> then) override;

  TManagerPresenter fPresenter;
  HWND fWindow = nullptr;
  HWND lbl_2 = nullptr;
  HWND lbl_1 = nullptr;
  HWND mmo_Log = nullptr;
  std::array<HWND, 5> fButtons{};
  TFont fLabelFont;
  TFont fButtonFont;
  TFont fWindowFont;
  bool fShown = false;
  // The pending single-shot timers by their WM_TIMER id (the tick has id 1).
  std::map<UINT_PTR, std::function<void()>> fPending;
  UINT_PTR fNextTimer = 100;
};

}  // namespace vantrel::manager
