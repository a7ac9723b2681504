// The text the window shows for a service state code. Pure; any thread.
#pragma once

#include <string_view>

#include "manager/ServiceControl.h"

namespace vantrel::manager {

constexpr std::string_view StateText(TServiceStat code) {
  switch (code) {
    case kStateStopped: return "停止";
    case kStateStartPending: return "正在启动";
    case kStateStopPending: return "正在停止";
    case kStateRunning: return "正在运行";
    case kStateContinuePending: return "正在继续";
    case kStatePausePending: return "正在暂停";
    case kStatePaused: return "暂停";
    default: return "服务不存在或异常";
  }
}

}  // namespace vantrel::manager
