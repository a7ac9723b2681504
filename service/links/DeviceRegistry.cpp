#include "service/links/DeviceRegistry.h"

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/links/DeviceTable.h"
#include "service/links/ReadingWriter.h"
#include "service/links/ReadyLinks.h"
#include "service/storage/ConnectionPool.h"

namespace vantrel {

namespace {

// Fills a meter's fields from one row; stops at the first column that cannot be read, leaving the
// fields read so far and link type 0.
TDeviceFields ReadDeviceRow(const TDataSet& ds, const std::vector<TDbValue>& row) {
  TDeviceFields f;
  auto column = [&](std::string_view name) -> const TDbValue& {
    const auto index = ds.FieldIndex(name);
    if (!index || *index >= row.size()) throw std::runtime_error(fmt::format("column {} missing", name));
    return row[*index];
  };
  try {
    f.SN = ValueAsString(column("sn"));
    f.GatewayID = ValueAsString(column("gatewayid"));
    const TDbValue& way = column("wayid");
    const auto wayId = IsNull(way) ? std::optional<std::int64_t>{0} : ValueAsInteger(way);
    if (!wayId || *wayId < INT32_MIN || *wayId > INT32_MAX) throw std::runtime_error("wayid is not an integer");
    f.WayID = static_cast<std::int32_t>(*wayId);
    const auto collectTime = ValueAsDateTime(column("collecttime"));
    if (!collectTime) throw std::runtime_error("collecttime is not a date-time");
    f.CollectTime = *collectTime;
    f.CollectJson = ValueAsString(column("collectJson"));
  } catch (const std::exception&) {
    // Nothing to log: a row that cannot be read is what link type 0 (Unread) says, and the entry
    // made of it reaches no link.
    f.LinkType = TLinkType::Unread;
    return f;
  }
  f.LinkType = f.GatewayID == k4GGatewayID ? TLinkType::Own4G : TLinkType::Gateway;
  return f;
}

}  // namespace

// ---- entries -------------------------------------------------------------------------------

TDeviceItem::TDeviceItem(TClock& clock, TDeviceFields fields, TQueueBounds bounds)
    : TCmdQueue(clock, 1, bounds),
      FSN(std::move(fields.SN)),
      FLinkType(fields.LinkType),
      FGatewayID(std::move(fields.GatewayID)),
      FWayID(fields.WayID),
      FCollectTime(fields.CollectTime),
      FCollectJson(std::move(fields.CollectJson)) {}

TDeviceItem::TCollect TDeviceItem::Collect() const {
  TLockGuard lock(FFieldCS);
  return {FCollectTime, FCollectJson};
}

TDateTime TDeviceItem::CollectTime() const {
  TLockGuard lock(FFieldCS);
  return FCollectTime;
}

void TDeviceItem::SetCollect(TDateTime time, std::string json) {
  TLockGuard lock(FFieldCS);
  FCollectTime = time;
  FCollectJson = std::move(json);
}

// ---- devices -------------------------------------------------------------------------------

TDevices::TDevices(TSQLConnPool* pool, TClock& clock, TReadingWriter* readings)
    : TObjBase(clock), fPool(pool), fReadings(readings) {}

TDevices::~TDevices() { Clear(); }

// Creating the table is idempotent, so two threads may both run it; no lock is held meanwhile.
bool TDevices::EnsureTable() {
  if (fTableReady.load(std::memory_order_acquire)) return true;
  if (fPool == nullptr) throw std::runtime_error("no database");
  const bool ready = fPool->SQLExec(DeviceTableSql(fPool->Kind()).Create, {}, false);
  if (ready) fTableReady.store(true, std::memory_order_release);
  return ready;
}

bool TDevices::LoadFromDB(std::vector<TDeviceItemPtr>* left) {
  return Contract("TDevices.LoadFromDB", false, [&] {
    std::vector<TDeviceFields> meters;
    if (!ReadFromDB(meters)) return false;
    Replace(std::move(meters), left);
    return true;
  });
}

bool TDevices::ReadFromDB(std::vector<TDeviceFields>& meters) {
  return Contract("TDevices.LoadFromDB", false, [&] {
    // The query runs and the rows are read without the registry lock, so the receive threads
    // and the WebSocket intake go on finding their meters while the database answers (or not).
    meters.clear();
    if (!EnsureTable()) return false;
    TDataSet rows;
    if (!fPool->SQLQuery(DeviceTableSql(fPool->Kind()).Select, {}, rows, false)) return false;
    meters.reserve(rows.RecordCount());
    for (const auto& row : rows.Rows) meters.push_back(ReadDeviceRow(rows, row));
    return true;
  });
}

bool TDevices::LoadEntries(std::vector<TDeviceFields> meters, std::vector<TDeviceItemPtr>* left) {
  return Contract("TDevices.LoadEntries", false, [&] {
    Replace(std::move(meters), left);
    return true;
  });
}

void TDevices::Replace(std::vector<TDeviceFields> meters, std::vector<TDeviceItemPtr>* left) {
  std::vector<TDeviceItemPtr> items;
  std::unordered_map<std::string, TDeviceItemPtr> bySN;
  items.reserve(meters.size());
  bySN.reserve(meters.size());
  for (auto& fields : meters) {
    auto& item = items.emplace_back(std::make_shared<TDeviceItem>(fClock, std::move(fields), fLinkBounds));
    item->SetQueueBudget(fQueueBudget);
    if (fReady != nullptr) item->SetReadyNotice(fReady->NoticeFor(item));
    bySN.emplace(item->SN(), item);  // keeps the first entry of a serial number
  }
  meters.clear();

  TLockGuard lock(FCS);
  for (auto& item : items) {
    const auto old = fBySN.find(item->SN());
    const auto first = bySN.find(item->SN());
    if (old == fBySN.end() || first->second != item) continue;  // new, or a second row of a serial
    const TDeviceItemPtr& before = old->second;
    if (before->LinkType() == item->LinkType() && before->GatewayID() == item->GatewayID() &&
        before->WayID() == item->WayID()) {
      // Listed as it was: the entry stays, with its connection, its queue and its command in
      // flight; it takes the row's reading only if that is newer (written by someone else).
      if (item->CollectTime() > before->CollectTime()) {
        TDeviceItem::TCollect stored = item->Collect();
        before->SetCollect(stored.CollectTime, std::move(stored.CollectJson));
      }
      item = before;
      first->second = before;
      continue;
    }
    // A reading the writer has not stored yet is newer than the row.
    if (before->CollectTime() > item->CollectTime()) {
      TDeviceItem::TCollect held = before->Collect();
      item->SetCollect(held.CollectTime, std::move(held.CollectJson));
    }
    if (before->LinkType() == TLinkType::Own4G && item->LinkType() == TLinkType::Own4G) {
      // Still on its own link: the connection it reported on reaches it as before.
      item->SetLinkHandle(before->LinkHandle());
      item->SetLastLiveTime(before->lastLiveTime());
    }
  }
  if (left != nullptr) {
    for (const auto& [sn, before] : fBySN) {
      const auto now = bySN.find(sn);
      if (now == bySN.end() || now->second != before) left->push_back(before);
    }
  }
  // Entries a receive thread or a worker still holds stay alive until they let go.
  FItems.swap(items);
  fBySN.swap(bySN);
  fByHandle.clear();
  fSnapshot.reset();
  for (const auto& item : FItems) {
    if (item->LinkType() == TLinkType::Own4G && item->LinkHandle() != 0)
      NoteBindingLocked(item->LinkHandle(), item);
  }
}

bool TDevices::UpdateOrInsert(const std::string& ASN, std::uint8_t ALinkType, const std::string& AGatewayID,
                              std::int32_t AWayID) {
  // Touches no entry: no registry lock.
  if (ASN.empty() || AGatewayID.empty() || AWayID < 0 || AWayID > 4) return false;
  const bool written = Contract("TDevices.UpdateOrInsert", false, [&] {
    return EnsureTable() && fPool->SQLExec(DeviceTableSql(fPool->Kind()).Upsert,
                                           {ASN, std::int64_t{ALinkType}, AGatewayID, std::int64_t{AWayID}}, false);
  });
  fLastWriteFailed.store(!written, std::memory_order_relaxed);
  return written;
}

TDeviceItemPtr TDevices::LocateBySN(const std::string& ASN) const {
  if (ASN.empty()) return nullptr;
  return Contract("TDevices.LocateBySN", TDeviceItemPtr{}, [&]() -> TDeviceItemPtr {
    TLockGuard lock(FCS);
    const auto it = fBySN.find(ASN);
    return it != fBySN.end() ? it->second : nullptr;
  });
}

TDeviceItemPtr TDevices::locateByHandle(TLinkHandle ALinkHandle) const {
  return Contract("TDevices.locateByHandle", TDeviceItemPtr{}, [&]() -> TDeviceItemPtr {
    TLockGuard lock(FCS);
    if (const auto it = fByHandle.find(ALinkHandle); it != fByHandle.end() && it->second) {
      const TDeviceItemPtr& d = it->second;
      if (d->LinkType() == TLinkType::Own4G && d->LinkHandle() == ALinkHandle) return d;
    }
    // Not noted, no longer bound, or bound together with another meter: the first in order.
    for (const auto& d : FItems) {
      if (d->LinkType() == TLinkType::Own4G && d->LinkHandle() == ALinkHandle) return d;
    }
    return nullptr;
  });
}

void TDevices::NoteBinding(TLinkHandle ALinkHandle, const TDeviceItemPtr& meter) {
  if (ALinkHandle == 0 || !meter) return;
  ContractDone("TDevices.NoteBinding", [&] {
    TLockGuard lock(FCS);
    NoteBindingLocked(ALinkHandle, meter);
  });
}

void TDevices::NoteBindingLocked(TLinkHandle ALinkHandle, const TDeviceItemPtr& meter) {
  auto [it, added] = fByHandle.try_emplace(ALinkHandle, meter);
  if (added || it->second == meter || !it->second) return;  // null: several already, it stays so
  // Another meter noted on this connection: if it is still bound there, both are, and only a walk
  // in registry order tells which comes first.
  const bool otherStillBound = it->second && it->second->LinkHandle() == ALinkHandle;
  it->second = otherStillBound ? nullptr : meter;
}

int TDevices::UnbindHandle(TLinkHandle ALinkHandle) {
  if (ALinkHandle == 0) return 0;
  return Contract("TDevices.UnbindHandle", 0, [&] {
    TLockGuard lock(FCS);
    fByHandle.erase(ALinkHandle);
    int unbound = 0;
    for (const auto& d : FItems) {
      TLinkHandle expected = ALinkHandle;
      if (d->CompareExchangeLinkHandle(expected, 0)) ++unbound;
    }
    return unbound;
  });
}

bool TDevices::UpdateCollectData(const std::string& ASN, TDateTime ATime, const std::string& AJson) {
  return Contract("TDevices.UpdateCollectData", false, [&] {
    if (ASN.empty()) return false;
    TDeviceItemPtr item;
    {
      TLockGuard lock(FCS);
      const auto it = fBySN.find(ASN);
      if (it == fBySN.end()) return false;
      item = it->second;
    }
    if (fReadings != nullptr) {
      // The entry changes at once, so the collection sees the reading (and does not ask again)
      // whether or not the database has stored it yet; the row is the writer's.
      item->SetCollect(ATime, AJson);
      item->SetInsertTime(0);
      return fReadings->Enqueue(ASN, ATime, AJson);
    }
    if (!EnsureTable()) return false;
    const std::string timeText = FormatDateTime(DecodeDateTime(ATime));
    if (!fPool->SQLExec(DeviceTableSql(fPool->Kind()).UpdateCollect, {timeText, AJson, ASN}, false)) return false;
    item->SetCollect(ATime, AJson);
    item->SetInsertTime(0);
    return true;
  });
}

std::shared_ptr<const std::vector<TDeviceItemPtr>> TDevices::Snapshot() const {
  TLockGuard lock(FCS);
  if (!fSnapshot) fSnapshot = std::make_shared<const std::vector<TDeviceItemPtr>>(FItems);
  return fSnapshot;
}

int TDevices::Count() const {
  TLockGuard lock(FCS);
  return static_cast<int>(FItems.size());
}

TDeviceItemPtr TDevices::Items(int index) const {
  TLockGuard lock(FCS);
  return detail::ItemAt(FItems, index);
}

void TDevices::Clear() {
  ContractDone("TDevices.Clear", [&] {
    TLockGuard lock(FCS);
    fSnapshot.reset();
    FItems.clear();
    fBySN.clear();
    fByHandle.clear();
  });
}

}  // namespace vantrel
