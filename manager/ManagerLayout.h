// The window's controls as both views build them (the Qt window and the Win32 one): each control's
// name, text, place in the client area and font size in pixels, and the window's own size. Pure
// data; any thread.
#pragma once

#include <array>

#include "manager/ManagerPresenter.h"

namespace vantrel::manager {

struct TControlPlace {
  const char* name;  // the control's name (the Qt object name)
  const char* text;  // its caption; for lbl_1 the text shown until the first tick
  int left, top, width, height;
  int fontPixels;
};

struct TButtonPlace {
  TActionId action;
  TControlPlace place;
};

inline constexpr int kClientWidth = 508;
inline constexpr int kClientHeight = 290;
// The labels' and buttons' font, then the stand-ins where it is missing (the CJK font the project
// installs on Linux and into wine); the rest of the window's font.
inline constexpr const char* kCaptionFont = "微软雅黑";
inline constexpr const char* kCaptionFontEnglishName = "Microsoft YaHei";
inline constexpr const char* kCjkStandInFont = "WenQuanYi Micro Hei";
inline constexpr const char* kWindowFont = "Tahoma";
inline constexpr int kWindowFontPixels = 11;

inline constexpr TControlPlace kStateCaption{"lbl_2", "服务状态:", 9, 9, 89, 28, 21};
// Placed at (111, 9), 28 high, and as wide as the window allows: a label sized to its text grows to
// the right, and the longest state text needs more than the 54 pixels "------" does.
inline constexpr TControlPlace kStateLabel{"lbl_1", "------", 111, 9, kClientWidth - 111 - 9, 28, 21};
inline constexpr TControlPlace kMemo{"mmo_Log", "", 9, 46, 320, 231, kWindowFontPixels};
inline constexpr std::array<TButtonPlace, 5> kButtons{{
    {TActionId::GetState, {"btnQuery", "获取状态", 335, 46, 161, 44, 19}},
    {TActionId::Startup, {"btnAct_Startup", "启动服务", 335, 93, 161, 44, 19}},
    {TActionId::Stop, {"btnAct_Stop", "停止服务", 335, 140, 161, 44, 19}},
    {TActionId::Register, {"btnCreate", "注册服务", 335, 187, 161, 44, 19}},
    {TActionId::Delete, {"btnDel", "卸载服务", 335, 234, 161, 44, 19}},
}};

}  // namespace vantrel::manager
