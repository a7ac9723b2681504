// The replies of the send queue kept across a stop of the service: at the stop, every text still
// waiting (held through an outage of the platform, or not yet written) goes to a file of the home
// folder, written durably (temporary file, flushed, renamed); the next start takes them over into
// the queue, oldest first, ahead of anything new, and removes the file before they can leave, so a
// second restart never delivers them again. The hold bounds apply to them as to any text (their age
// counts from when they were first queued), each drop logged with its reason.
//
// The file is outside input (edited, truncated, or from another version): one that is not exactly
// this format, or larger than a start takes over, is set aside under a new name, logged, and
// nothing of it is sent. So a stop never writes a file larger than that: what does not fit is
// dropped, the oldest first, each text logged as a failed write logs it.
//
// Format, one JSON object per line, each line ending in "\n":
//   {"format":"vantrel-send-queue","version":1,"count":N}
//   {"queuedAt":MS,"text":TEXT}        N lines, oldest first; MS: milliseconds since 1970 (UTC)
//
// Threads: TKeptReplies is made and freed by main, before the application core is made and after
// it has gone (no producer and no send worker runs then). The parser is stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/Clock.h"

namespace vantrel {

class TWSSendQueue;

struct TKeptText {
  std::string text;
  std::int64_t queuedAtMs = 0;  // wall-clock time the text was first queued
  bool operator==(const TKeptText&) const = default;
};

// The largest file taken over (a larger one is set aside unread), and the largest one a stop writes.
inline constexpr std::uintmax_t kMaxKeptRepliesFileBytes = 256u * 1024 * 1024;

std::string FormatKeptTexts(const std::vector<TKeptText>& texts);
// Removes the oldest texts (the first) until FormatKeptTexts of the rest has at most `maxBytes`
// bytes; returns what it removed, oldest first.
std::vector<TKeptText> FitKeptTexts(std::vector<TKeptText>& texts, std::uintmax_t maxBytes);
// The texts of a whole file of the format above; nothing, with the reason, for anything else.
std::optional<std::vector<TKeptText>> ParseKeptTexts(std::string_view bytes, std::string& reason);

class TKeptReplies {
 public:
  static constexpr const char* kFileName = "WSSendQueue.jsonl";

  // Takes over the file (TakeOver) into `queue`. `maxFileBytes` bounds the file on both sides: the
  // largest one TakeOver reads and the largest one Keep writes (the service's: the constant above).
  TKeptReplies(TWSSendQueue& queue, std::filesystem::path file, TClock& clock,
               std::uintmax_t maxFileBytes = kMaxKeptRepliesFileBytes);
  // Keeps what waits in the queue (Keep).
  ~TKeptReplies();
  TKeptReplies(const TKeptReplies&) = delete;
  TKeptReplies& operator=(const TKeptReplies&) = delete;

  // Moves the file's texts into the queue, ahead of everything in it; how many were taken (before
  // the count bound). The file is removed first: when it cannot be, nothing is taken now and Keep
  // writes its texts again ahead of the queue's.
  std::size_t TakeOver();
  // Writes every text waiting in the queue (after dropping the expired ones) to the file, emptying
  // the queue; with nothing waiting, no file is left. The oldest texts that would take the file
  // past its bound are dropped, each logged. False when the file could not be written: each text
  // is then logged as dropped.
  bool Keep();

 private:
  TWSSendQueue& fQueue;
  const std::filesystem::path fFile;
  TClock& fClock;
  const std::uintmax_t fMaxFileBytes;
  std::vector<TKeptText> fNotTaken;  // a file read but not removable at the start
};

}  // namespace vantrel
