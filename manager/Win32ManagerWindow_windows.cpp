#include "manager/Win32ManagerWindow.h"

#include <stdexcept>
#include <utility>

#include "manager/ManagerLayout.h"
#include "service/core/os/WinText.h"

namespace vantrel::manager {

namespace {

constexpr const wchar_t* kWindowClass = L"TKestrinSvrManager";
constexpr UINT_PTR kTickTimer = 1;
constexpr int kFirstButtonId = 1000;
// Only the system menu (with its close button) on the title bar; the size is fixed.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;

HFONT MakeFont(const char* face, int pixels, BYTE charset) {
  // A negative height asks for the character height in pixels, as the Qt window's pixel sizes.
  return ::CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, charset, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, os::Wide(face).c_str());
}

void RegisterWindowClass(HINSTANCE instance, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kWindowClass;
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("cannot register the window class: " + os::LastErrorText());
  }
}

// Widens `label` to its text's width in `font` where that is more than its own.
void FitWidth(HWND label, HFONT font) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(label)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(label, text.data(), static_cast<int>(text.size()))));
  HDC dc = ::GetDC(label);
  if (dc == nullptr) return;
  const HGDIOBJ old = ::SelectObject(dc, font);
  SIZE size{};
  const bool measured = ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size) != FALSE;
  ::SelectObject(dc, old);
  ::ReleaseDC(label, dc);
  RECT place{};
  ::GetClientRect(label, &place);
  if (measured && size.cx > place.right) {
    ::SetWindowPos(label, nullptr, 0, 0, size.cx, place.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

}  // namespace

TWin32ManagerWindow::TWin32ManagerWindow(TServiceControl& control, THSLog* log, TManagerOptions options)
    : fPresenter(*this, control, log, std::move(options)) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  RegisterWindowClass(instance, &TWin32ManagerWindow::WindowProc);
  RECT frame{0, 0, kClientWidth, kClientHeight};
  ::AdjustWindowRectEx(&frame, kWindowStyle, FALSE, 0);
  // FormCreate: the title.
  const std::wstring title = os::Wide(WindowTitle());
  fWindow = ::CreateWindowExW(0, kWindowClass, title.c_str(), kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, this);
  if (fWindow == nullptr) throw std::runtime_error("cannot create the window: " + os::LastErrorText());

  fLabelFont.reset(MakeFont(kCaptionFont, kStateCaption.fontPixels, GB2312_CHARSET));
  fButtonFont.reset(MakeFont(kCaptionFont, kButtons[0].place.fontPixels, GB2312_CHARSET));
  fWindowFont.reset(MakeFont(kWindowFont, kWindowFontPixels, DEFAULT_CHARSET));
  ::SendMessageW(fWindow, WM_SETFONT, reinterpret_cast<WPARAM>(fWindowFont.get()), FALSE);

  const auto place = [this](const wchar_t* kind, DWORD style, DWORD exStyle, const TControlPlace& p, int id,
                            HFONT font) {
    return MakeControl(kind, style, exStyle, p.text, p.left, p.top, p.width, p.height, id, font);
  };
  // Labels grow to the right to fit their text, as labels sized to their text do: where Microsoft
  // YaHei stands in for another font, "服务状态:" may need a pixel or two more than its 89.
  lbl_2 = place(L"STATIC", SS_LEFTNOWORDWRAP, 0, kStateCaption, -1, fLabelFont.get());
  FitWidth(lbl_2, fLabelFont.get());
  lbl_1 = place(L"STATIC", SS_LEFTNOWORDWRAP, 0, kStateLabel, -1, fLabelFont.get());
  mmo_Log = place(L"EDIT", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, WS_EX_CLIENTEDGE, kMemo, -1,
                  fWindowFont.get());
  // No limit of its own beyond the edit control's largest (a day of clicking stays far below it).
  ::SendMessageW(mmo_Log, EM_SETLIMITTEXT, 0, 0);
  for (const TButtonPlace& b : kButtons) {
    const int index = static_cast<int>(b.action);
    fButtons[static_cast<std::size_t>(index)] =
        place(L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0, b.place, kFirstButtonId + index, fButtonFont.get());
  }
  fPresenter.UpdateActions();
}

TWin32ManagerWindow::~TWin32ManagerWindow() {
  if (fWindow != nullptr) {
    // No message reaches this object from here on; the window's timers die with it.
    ::SetWindowLongPtrW(fWindow, GWLP_USERDATA, 0);
    ::DestroyWindow(fWindow);
  }
}

HWND TWin32ManagerWindow::MakeControl(const wchar_t* kind, DWORD style, DWORD exStyle, const char* text, int left,
                                      int top, int width, int height, int id, HFONT font) {
  HWND control = ::CreateWindowExW(exStyle, kind, os::Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, left, top,
                                   width, height, fWindow, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   ::GetModuleHandleW(nullptr), nullptr);
  if (control == nullptr) throw std::runtime_error("cannot create a control of the window: " + os::LastErrorText());
  ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

void TWin32ManagerWindow::Show(int showCommand) {
  ::ShowWindow(fWindow, showCommand);
  ::UpdateWindow(fWindow);
  if (!fShown) {
    fShown = true;
    fPresenter.FormShow();
    ::SetTimer(fWindow, kTickTimer, static_cast<UINT>(fPresenter.Options().timings.tick.count()), nullptr);
  }
}

std::wstring TWin32ManagerWindow::MemoText() const {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(mmo_Log)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(mmo_Log, text.data(), static_cast<int>(text.size()))));
  return text;
}

HWND TWin32ManagerWindow::Control(std::string_view name) const {
  if (name == kStateCaption.name) return lbl_2;
  if (name == kStateLabel.name) return lbl_1;
  if (name == kMemo.name) return mmo_Log;
  for (const TButtonPlace& b : kButtons) {
    if (name == b.place.name) return fButtons[static_cast<std::size_t>(b.action)];
  }
  return nullptr;
}

int TWin32ManagerWindow::RunMessageLoop() {
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

LRESULT CALLBACK TWin32ManagerWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<TWin32ManagerWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->fWindow != window) return ::DefWindowProcW(window, message, wParam, lParam);
  return self->OnMessage(message, wParam, lParam);
}

LRESULT TWin32ManagerWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (HIWORD(wParam) == BN_CLICKED && id >= kFirstButtonId && id < kFirstButtonId + 5) {
        fPresenter.Execute(static_cast<TActionId>(id - kFirstButtonId));
        return 0;
      }
      break;
    }
    case WM_TIMER: {
      if (wParam == kTickTimer) {
        fPresenter.tmr1Timer();
        return 0;
      }
      ::KillTimer(fWindow, wParam);
      const auto pending = fPending.find(wParam);
      if (pending != fPending.end()) {
        const std::function<void()> then = std::move(pending->second);
        fPending.erase(pending);
        if (then) then();
      }
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      const HWND window = fWindow;
      fWindow = nullptr;  // closed: the destructor has nothing left to destroy
      return ::DefWindowProcW(window, message, wParam, lParam);
    }
    default: break;
  }
  return ::DefWindowProcW(fWindow, message, wParam, lParam);
}

void TWin32ManagerWindow::ShowStateText(std::string_view text) { ::SetWindowTextW(lbl_1, os::Wide(text).c_str()); }

void TWin32ManagerWindow::AppendMemoLine(std::string_view line) {
  // Each line after the first begins with CR LF: the memo never ends with an empty line.
  const std::wstring text = (::GetWindowTextLengthW(mmo_Log) > 0 ? L"\r\n" : L"") + os::Wide(line);
  const int end = ::GetWindowTextLengthW(mmo_Log);
  ::SendMessageW(mmo_Log, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  ::SendMessageW(mmo_Log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void TWin32ManagerWindow::SetActionEnabled(TActionId id, bool enabled) {
  ::EnableWindow(fButtons[static_cast<std::size_t>(id)], enabled ? TRUE : FALSE);
}

void TWin32ManagerWindow::SingleShot(std::chrono::milliseconds delay, std::function<void()> then) {
  const UINT_PTR id = fNextTimer++;
  fPending.emplace(id, std::move(then));
  ::SetTimer(fWindow, id, static_cast<UINT>(delay.count()), nullptr);
}

}  // namespace vantrel::manager
