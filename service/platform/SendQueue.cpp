/*
 * Builds JSON replies and keeps them in order until the consumer takes them. ResponseToPlat
 * decides whether an answer leaves the service, BuildPlatResponse makes the text, and WriteWSQueue
 * appends it. The prepose code has its own lock, released before the queue lock is taken, so the
 * two are never held together here.
 */
#include "service/platform/SendQueue.h"

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/core/AppCore.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/JsonText.h"

namespace vantrel {

TWSSendQueue* WSSendQueue = nullptr;

namespace {

// The length of a text as the platform counts characters (UTF-16 code units).
std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and never reach
    // 0xF0.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A three-byte Chinese character counts 1, a four-byte emoji 2.
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

void TWSSendQueue::SetPreposeCode(std::string code) {
  std::lock_guard lock(fCodeLock);
  fPreposeCode = std::move(code);
}

std::string TWSSendQueue::PreposeCode() const {
  std::lock_guard lock(fCodeLock);
  return fPreposeCode;
}

std::string TWSSendQueue::BuildPlatResponse(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                            const std::string& AData) const {
  TJson reply = TJson::object();
  reply["action"] = AAction;
  reply["code"] = ACode;
  reply["msg"] = AMsg;
  if (!AData.empty()) {
    auto data = ParseJson(AData);
    // The empty text is dropped by WriteWSQueue, so nothing is queued.
    if (!data) return {};
    reply["data"] = std::move(*data);
  }
  reply["preposeCode"] = TypedByContent(PreposeCode());
  return RemoveLineBreaks(reply.dump(-1, ' ', false, TJson::error_handler_t::replace));
}

bool TWSSendQueue::ResponseToPlat(const std::string& AAction, std::int32_t ACode, const std::string& AMsg,
                                  const std::string& AData) {
  try {
    // An action of 19 units is only logged; one of 20 is queued.
    if (Utf16Length(AAction) > 19) {
      WriteWSQueue(BuildPlatResponse(AAction, ACode, AMsg, AData));
    } else {
      LogBusiness(fmt::format("[内部]不转发WS数据 - 编号[{}]", AAction));
    }
    return true;
  } catch (const std::exception& e) {
    WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("[ResponseToPlat]异常 - {}", e.what()));
    return false;
  }
}

void TWSSendQueue::WriteWSQueue(const std::string& AMsg) {
  if (GAppClosing.load() || AMsg.empty()) return;
  try {
    {
      // The inner block releases the lock before logging, so producers and the consumer do not
      // wait for the log.
      std::lock_guard lock(fLock);
      fQueue.push_back(AMsg);
    }
    LogBusiness(fmt::format("[WS]写入发送队列 - 成功 - {} ", AMsg));
  } catch (const std::exception& e) {
    // Swallowed here, so ResponseToPlat still returns true when the append failed.
    LogBusiness(fmt::format("[WS]写入发送队列 - 异常 - {} - {} ", e.what(), AMsg));
  }
}

std::optional<std::string> TWSSendQueue::TakeHead() {
  std::lock_guard lock(fLock);
  if (fQueue.empty()) return std::nullopt;
  std::string head = std::move(fQueue.front());
  fQueue.pop_front();
  return head;
}

std::size_t TWSSendQueue::Count() const {
  std::lock_guard lock(fLock);
  return fQueue.size();
}

}  // namespace vantrel
