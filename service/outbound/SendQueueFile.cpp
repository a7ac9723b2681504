#include "service/outbound/SendQueueFile.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/RunPara.h"
#include "service/core/ServiceLogs.h"
#include "service/core/os/DurableFile.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/JsonRead.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

namespace {

constexpr std::string_view kFormat = "vantrel-send-queue";
constexpr int kVersion = 1;

// What may wait at a stop fits the file a start takes over, but for the file's own quoting.
static_assert(static_cast<std::uintmax_t>(kMaxWSHoldMaxMB) * 1024 * 1024 <= kMaxKeptRepliesFileBytes);

void LogBoth(const std::string& line) {
  WriteLog(GLogBusiness, TQLogLevel::llMessage, line);
  WriteLog(GLogSys, TQLogLevel::llMessage, line);
}

// Escaping turns a line break inside the text into \n, which keeps each record on one line as
// NextLine needs. Invalid UTF-8 becomes the replacement character, since the default handler would
// throw and stop the whole save.
std::string Quoted(const std::string& text) { return TJson(text).dump(-1, ' ', false, TJson::error_handler_t::replace); }

std::int64_t MillisecondsOf(TClock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The next line of `rest` without its "\n"; nothing when no complete line is left.
std::optional<std::string_view> NextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // The view points into the caller's bytes, which must outlive it.
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// Takes JSON integers alone: 1.0 or "1" gives nothing, as does a missing key.
std::optional<std::int64_t> IntegerMember(const TJson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Tested first because is_number_integer is true for unsigned values too. Without the range
  // check 9223372036854775808 would come out negative.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string HeadLine(std::size_t count) {
  return fmt::format(R"({{"format":"{}","version":{},"count":{}}})", kFormat, kVersion, count) + '\n';
}

std::string RecordLine(const TKeptText& t) {
  return fmt::format(R"({{"queuedAt":{},"text":{}}})", t.queuedAtMs, Quoted(t.text)) + '\n';
}

}  // namespace

std::string FormatKeptTexts(const std::vector<TKeptText>& texts) {
  std::string out = HeadLine(texts.size());
  for (const TKeptText& t : texts) out += RecordLine(t);
  return out;
}

std::vector<TKeptText> FitKeptTexts(std::vector<TKeptText>& texts, std::uintmax_t maxBytes) {
  // Each line measured as FormatKeptTexts writes it (a text's quoting is longer than the text).
  std::vector<std::uintmax_t> sizes;
  sizes.reserve(texts.size());
  std::uintmax_t records = 0;
  for (const TKeptText& t : texts) {
    sizes.push_back(RecordLine(t).size());
    records += sizes.back();
  }
  std::size_t drop = 0;
  while (drop < texts.size() && records + HeadLine(texts.size() - drop).size() > maxBytes) records -= sizes[drop++];
  std::vector<TKeptText> dropped(std::make_move_iterator(texts.begin()),
                                 std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(drop)));
  texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(drop));
  return dropped;
}

std::optional<std::vector<TKeptText>> ParseKeptTexts(std::string_view bytes, std::string& reason) {
  // The file holds JSON as the service dumps it, where a NUL is always escaped: a raw one is damage,
  // and the JSON parser would take it for the end of its line, reading past what follows.
  if (bytes.find('\0') != std::string_view::npos) {
    reason = "a NUL byte";
    return std::nullopt;
  }
  std::string_view rest = bytes;
  const auto headLine = NextLine(rest);
  if (!headLine) {
    reason = "no complete first line";
    return std::nullopt;
  }
  // Each line is parsed with the nesting limit of every outside text: a line nested deeper is
  // refused like one that does not parse.
  const TJson head = ParseJson(*headLine).value_or(TJson());
  if (!head.is_object() || head.value("format", TJson()) != kFormat) {
    reason = "not a send-queue file";
    return std::nullopt;
  }
  if (IntegerMember(head, "version") != kVersion) {
    reason = "unknown version";
    return std::nullopt;
  }
  const auto count = IntegerMember(head, "count");
  // Each text takes a line of at least 20 bytes: a count the rest cannot hold is refused before
  // anything is reserved for it.
  if (!count || *count < 0 || static_cast<std::uint64_t>(*count) > rest.size() / 20) {
    reason = "count out of range";
    return std::nullopt;
  }
  std::vector<TKeptText> texts;
  texts.reserve(static_cast<std::size_t>(*count));
  for (std::int64_t i = 0; i < *count; ++i) {
    const auto line = NextLine(rest);
    if (!line) {
      reason = fmt::format("{} of {} texts", i, *count);
      return std::nullopt;
    }
    const TJson record = ParseJson(*line).value_or(TJson());
    const auto queuedAt = record.is_object() ? IntegerMember(record, "queuedAt") : std::nullopt;
    const auto text = record.is_object() ? record.find("text") : record.end();
    if (!queuedAt || text == record.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
      reason = fmt::format("text {} is not a record", i + 1);
      return std::nullopt;
    }
    texts.push_back({text->get<std::string>(), *queuedAt});
  }
  if (!rest.empty()) {
    reason = "more than the count";
    return std::nullopt;
  }
  return texts;
}

TKeptReplies::TKeptReplies(TWSSendQueue& queue, std::filesystem::path file, TClock& clock,
                           std::uintmax_t maxFileBytes)
    : fQueue(queue), fFile(std::move(file)), fClock(clock), fMaxFileBytes(maxFileBytes) {
  TakeOver();
}

// The queue and the clock are held by reference and are used here, so both must outlive this
// object.
TKeptReplies::~TKeptReplies() { Keep(); }

std::size_t TKeptReplies::TakeOver() {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(fFile, ec)) return 0;
    std::string reason;
    std::optional<std::vector<TKeptText>> kept;
    const auto size = std::filesystem::file_size(fFile, ec);
    if (ec) {
      reason = ec.message();
    } else if (size > fMaxFileBytes) {
      reason = fmt::format("{} bytes, over {}", size, fMaxFileBytes);
    } else {
      std::ifstream in(fFile, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (!in) reason = "cannot be read";
      if (reason.empty()) kept = ParseKeptTexts(bytes.view(), reason);
    }
    if (!kept) {
      // Set aside for whoever looks into it; the service starts without it.
      const TLocalTime now = ToLocalTime(fClock.Now());
      std::filesystem::path aside = fFile;
      aside += fmt::format(".bad-{:04}{:02}{:02}{:02}{:02}{:02}", now.year, now.month, now.day, now.hour, now.minute,
                           now.second);
      std::filesystem::rename(fFile, aside, ec);
      LogBoth(fmt::format("[WS]发送队列 - 恢复 - 文件无效[{}] - {}", reason,
                          ec ? "未能移开: " + ec.message() : "已移至 " + Utf8OfPath(aside)));
      return 0;
    }
    std::string error;
    if (!os::RemoveFileDurably(fFile, error)) {
      // Taking them now would send them again after the next restart: they wait in the file.
      LogBoth(fmt::format("[WS]发送队列 - 恢复 - 失败 - 文件不能删除 - {}", error));
      fNotTaken = std::move(*kept);
      return 0;
    }
    const TClock::WallTime wallNow = fClock.Now();
    const TClock::SteadyTime steadyNow = fClock.Steady();
    std::vector<TQueuedText> texts;
    texts.reserve(kept->size());
    for (TKeptText& k : *kept) {
      // The age it had reached, counted on (a clock set back gives none).
      const auto age = std::max(std::chrono::milliseconds(0),
                                std::chrono::milliseconds(MillisecondsOf(wallNow) - k.queuedAtMs));
      WriteLog(GLogBusiness, TQLogLevel::llMessage, fmt::format("[WS]写入发送队列 - 恢复 - {} ", k.text));
      texts.push_back({std::move(k.text), steadyNow - age});
    }
    const std::size_t n = texts.size();
    LogBoth(fmt::format("[WS]发送队列 - 恢复 - {}条 - {}", n, Utf8OfPath(fFile)));
    fQueue.PutBack(std::move(texts));
    fQueue.DropExpired();
    return n;
  } catch (const std::exception& e) {
    WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("TKeptReplies.TakeOver Err - {}", e.what()));
    return 0;
  }
}

bool TKeptReplies::Keep() {
  std::vector<TKeptText> kept = std::move(fNotTaken);
  fNotTaken.clear();
  try {
    fQueue.DropExpired();
    const TClock::WallTime wallNow = fClock.Now();
    const TClock::SteadyTime steadyNow = fClock.Steady();
    for (TQueuedText& t : fQueue.TakeOldest(SIZE_MAX)) {
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - t.queuedAt);
      kept.push_back({std::move(t.text), MillisecondsOf(wallNow) - age.count()});
    }
    // The next start reads no larger file.
    for (const TKeptText& k : FitKeptTexts(kept, fMaxFileBytes)) {
      LogBoth(fmt::format("[WS]发送数据 - 丢弃 - 超出保存上限[{}字节] - {} ", fMaxFileBytes, k.text));
    }
    std::string error;
    if (kept.empty()) {
      // Nothing waits: no file, so the next start has nothing to take over.
      if (!os::RemoveFileDurably(fFile, error)) LogBoth(fmt::format("[WS]发送队列 - 保存 - 失败 - {}", error));
      return true;
    }
    if (!os::WriteFileDurably(fFile, FormatKeptTexts(kept), error)) {
      LogBoth(fmt::format("[WS]发送队列 - 保存 - 失败 - {}", error));
      for (const TKeptText& k : kept) LogBoth(fmt::format("[WS]发送数据 - 丢弃 - 保存失败 - {} ", k.text));
      return false;
    }
    for (const TKeptText& k : kept) {
      WriteLog(GLogBusiness, TQLogLevel::llMessage, fmt::format("[WS]发送队列 - 保存 - {} ", k.text));
    }
    LogBoth(fmt::format("[WS]发送队列 - 保存 - {}条 - {}", kept.size(), Utf8OfPath(fFile)));
    return true;
  } catch (const std::exception& e) {
    WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("TKeptReplies.Keep Err - {}", e.what()));
    return false;
  }
}

}  // namespace vantrel
