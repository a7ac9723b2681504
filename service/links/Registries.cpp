#include "service/links/Registries.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/core/DateTime.h"
#include "service/core/ServiceLogs.h"
#include "service/links/DeviceTable.h"
#include "service/links/ReadingWriter.h"
#include "service/links/ReadyLinks.h"
#include "service/storage/ConnectionPool.h"

namespace vantrel {

namespace {

void LogEmergency(std::string_view op, const std::exception& e) {
  WriteLog(GLogSys, TQLogLevel::llEmergency, fmt::format("{} - Err - {}", op, e.what()));
}

template <typename Ptr>
Ptr ItemAt(const std::vector<Ptr>& items, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < items.size() ? items[static_cast<std::size_t>(index)]
                                                                       : Ptr{};
}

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
    f.LinkType = TLinkType::Unread;
    return f;
  }
  f.LinkType = f.GatewayID == k4GGatewayID ? TLinkType::Own4G : TLinkType::Gateway;
  return f;
}

}  // namespace

// ---- entries -------------------------------------------------------------------------------

std::string TGatewayItem::GatewayID() const {
  std::lock_guard lock(FFieldCS);
  return FID;
}

void TGatewayItem::SetGatewayID(std::string id) {
  std::lock_guard lock(FFieldCS);
  FID = std::move(id);
}

TDeviceItem::TDeviceItem(TClock& clock, TDeviceFields fields, TQueueBounds bounds)
    : TCmdQueue(clock, 1, bounds),
      FSN(std::move(fields.SN)),
      FLinkType(fields.LinkType),
      FGatewayID(std::move(fields.GatewayID)),
      FWayID(fields.WayID),
      FCollectTime(fields.CollectTime),
      FCollectJson(std::move(fields.CollectJson)) {}

TDeviceItem::TCollect TDeviceItem::Collect() const {
  std::lock_guard lock(FFieldCS);
  return {FCollectTime, FCollectJson};
}

TDateTime TDeviceItem::CollectTime() const {
  std::lock_guard lock(FFieldCS);
  return FCollectTime;
}

void TDeviceItem::SetCollect(TDateTime time, std::string json) {
  std::lock_guard lock(FFieldCS);
  FCollectTime = time;
  FCollectJson = std::move(json);
}

// ---- gateways ------------------------------------------------------------------------------

TGateways::~TGateways() { Clear(); }

void TGateways::NoteLoad(TLinkHandle handle, std::size_t before, std::size_t after) {
  if (before == after) return;
  if (before > 0) fHandleLoad.erase({before, handle});
  if (after > 0) fHandleLoad.emplace(after, handle);
}

void TGateways::Rebind(TKey key, TEntry& entry, TLinkHandle from, TLinkHandle to) {
  if (from != 0) {
    const auto it = fByHandle.find(from);
    if (it != fByHandle.end()) {
      const std::size_t before = it->second.size();
      it->second.erase(key);
      NoteLoad(from, before, it->second.size());
      if (it->second.empty()) fByHandle.erase(it);
    }
  }
  TIdEntries& ids = fByGatewayID[entry.item->GatewayID()];
  if (entry.boundAt != 0) ids.bound.erase(entry.boundAt);
  if (to != 0) {
    // Every registration is a binding of its own, even on the same connection: the latest one is
    // the gateway that spoke last under its ID.
    entry.boundAt = fNextBinding++;
    ids.bound.emplace(entry.boundAt, key);
    std::set<TKey>& keys = fByHandle[to];
    const std::size_t before = keys.size();
    keys.insert(key);
    NoteLoad(to, before, keys.size());
    fUnbound.erase(key);
  } else {
    entry.boundAt = 0;
    fUnbound.insert(key);
  }
  entry.item->SetLinkHandle(to);
}

void TGateways::SetID(TKey key, TEntry& entry, const std::string& id) {
  const std::string oldID = entry.item->GatewayID();
  if (oldID == id) return;
  if (const auto it = fByGatewayID.find(oldID); it != fByGatewayID.end()) {
    it->second.all.erase(key);
    if (entry.boundAt != 0) it->second.bound.erase(entry.boundAt);
    if (it->second.all.empty()) fByGatewayID.erase(it);
  }
  TIdEntries& ids = fByGatewayID[id];
  ids.all.insert(key);
  if (entry.boundAt != 0) ids.bound.emplace(entry.boundAt, key);
  entry.item->SetGatewayID(id);
}

// Makes room for a new serial number: the entry registered first among those bound to no
// connection goes (a holder of it keeps it alive, outside the registry). When every entry is bound,
// the connection holding the most entries (one peer announcing serial after serial) gives up its
// oldest. False when every entry is bound and no connection holds more than one.
bool TGateways::EvictOldestUnbound() {
  if (fUnbound.empty() && !fHandleLoad.empty() && fHandleLoad.rbegin()->first > 1) {
    const TLinkHandle handle = fHandleLoad.rbegin()->second;
    const TKey key = *fByHandle.at(handle).begin();
    TEntry& entry = fEntries.at(key);
    Rebind(key, entry, handle, 0);  // now the one unbound entry, it goes below
  }
  while (!fUnbound.empty()) {
    const TKey key = *fUnbound.begin();
    fUnbound.erase(fUnbound.begin());
    const auto it = fEntries.find(key);
    if (it == fEntries.end()) continue;
    const TGatewayItemPtr item = it->second.item;
    if (const auto ids = fByGatewayID.find(item->GatewayID()); ids != fByGatewayID.end()) {
      ids->second.all.erase(key);
      if (ids->second.all.empty()) fByGatewayID.erase(ids);
    }
    fBySerial.erase(item->SerialNumber());
    fEntries.erase(it);
    fSnapshot.reset();
    const std::size_t waiting = item->CmdCount();
    ++fEvicted;
    const TDateTime now = NowDateTime(fClock);
    // Commands that can no longer reach their gateway are always worth a line; the rest (the
    // entries of a peer announcing serial after serial) one line a minute.
    if (waiting > 0 || fEvictionLogged == 0 || now - fEvictionLogged >= 1.0 / 1440) {
      WriteLog(GLogSys, TQLogLevel::llWarning,
               fmt::format("网关注册已达上限[{}] - 移除未连接网关 SN[{}] ID[{}] 待发指令[{}] - 移除次数[{}]", fMaxCount,
                           item->SerialNumber(), item->GatewayID(), waiting, fEvicted));
      fEvicted = 0;
      fEvictionLogged = now;
    }
    return true;
  }
  return false;
}

void TGateways::NoteRefusal(const std::string& ASerialNumber) {
  ++fRefused;
  const TDateTime now = NowDateTime(fClock);
  if (fRefusalLogged != 0 && now - fRefusalLogged < 1.0 / 1440) return;  // at most one line a minute
  WriteLog(GLogSys, TQLogLevel::llWarning,
           fmt::format("网关注册已达上限[{}] - 拒绝登记 SN[{}] - 拒绝次数[{}]", fMaxCount, ASerialNumber, fRefused));
  fRefused = 0;
  fRefusalLogged = now;
}

TGateways::TAddResult TGateways::Add(const std::string& ASerialNumber, const std::string& AID,
                                     TCSVersion /*ACS_Version*/, TLinkHandle ALinkHandle,
                                     std::uint8_t AReTrySendCount) {
  try {
    std::lock_guard lock(FCS);
    TKey key = 0;
    if (const auto it = fBySerial.find(ASerialNumber); it != fBySerial.end()) {
      key = it->second;
    } else {
      while (fEntries.size() >= fMaxCount) {
        if (!EvictOldestUnbound()) {
          NoteRefusal(ASerialNumber);
          return {};
        }
      }
      key = fNextKey++;
      auto item = std::make_shared<TGatewayItem>(fClock, ASerialNumber, fLinkBounds);
      item->SetQueueBudget(fQueueBudget);
      if (fReady != nullptr) item->SetReadyNotice(fReady->NoticeFor(item));
      fEntries.emplace(key, TEntry{std::move(item)});
      fSnapshot.reset();
      fBySerial.emplace(ASerialNumber, key);
      fByGatewayID[std::string()].all.insert(key);  // a new entry's ID is empty until set below
      fUnbound.insert(key);                          // and it is bound below
    }
    TEntry& entry = fEntries.at(key);
    SetID(key, entry, AID);
    const TLinkHandle previous = entry.item->LinkHandle();
    Rebind(key, entry, previous, ALinkHandle);
    entry.item->SetReTrySendCount(AReTrySendCount);
    entry.item->SetLastLiveTime(0);
    return {true, previous};
  } catch (const std::exception& e) {
    LogEmergency("TGateways.Add", e);
    return {};
  }
}

TGatewayItemPtr TGateways::locateBySerialNumber(const std::string& ASerialNumber) const {
  try {
    std::lock_guard lock(FCS);
    const auto it = fBySerial.find(ASerialNumber);
    return it == fBySerial.end() ? nullptr : fEntries.at(it->second).item;
  } catch (const std::exception& e) {
    LogEmergency("TGateways.locateBySerialNumber", e);
  }
  return nullptr;
}

TGatewayItemPtr TGateways::locateByHandle(TLinkHandle ALinkHandle) const {
  try {
    std::lock_guard lock(FCS);
    if (ALinkHandle == 0) {
      // Unbound entries are not indexed by handle: the first one, as a scan would find it.
      for (const auto& [key, entry] : fEntries) {
        if (entry.item->LinkHandle() == 0) return entry.item;
      }
      return nullptr;
    }
    // An entry is checked against its handle: a caller may have unbound it directly.
    const auto it = fByHandle.find(ALinkHandle);
    if (it == fByHandle.end()) return nullptr;
    for (const TKey key : it->second) {
      const TGatewayItemPtr& item = fEntries.at(key).item;
      if (item->LinkHandle() == ALinkHandle) return item;
    }
  } catch (const std::exception& e) {
    LogEmergency("TGateways.locateByHandle", e);
  }
  return nullptr;
}

TGatewayItemPtr TGateways::LocateByGatewayID(const std::string& AID) const {
  try {
    std::lock_guard lock(FCS);
    const auto it = fByGatewayID.find(AID);
    if (it == fByGatewayID.end() || it->second.all.empty()) return nullptr;
    // The latest binding first; each is checked against the entry (a caller may have unbound it).
    for (auto b = it->second.bound.rbegin(); b != it->second.bound.rend(); ++b) {
      const TGatewayItemPtr& item = fEntries.at(b->second).item;
      if (item->LinkHandle() != 0) return item;
    }
    return fEntries.at(*it->second.all.begin()).item;
  } catch (const std::exception& e) {
    LogEmergency("TGateways.LocateByGatewayID", e);
  }
  return nullptr;
}

int TGateways::UnbindHandle(TLinkHandle ALinkHandle) {
  if (ALinkHandle == 0) return 0;
  try {
    std::lock_guard lock(FCS);
    const auto it = fByHandle.find(ALinkHandle);
    if (it == fByHandle.end()) return 0;
    const std::set<TKey> keys = it->second;
    NoteLoad(ALinkHandle, keys.size(), 0);
    fByHandle.erase(it);
    int unbound = 0;
    for (const TKey key : keys) {
      TEntry& entry = fEntries.at(key);
      if (entry.item->LinkHandle() != ALinkHandle) continue;  // re-bound since
      Rebind(key, entry, 0, 0);  // its handle's index is gone already
      ++unbound;
    }
    return unbound;
  } catch (const std::exception& e) {
    LogEmergency("TGateways.UnbindHandle", e);
    return 0;
  }
}

bool TGateways::HandleReachesGatewayID(TLinkHandle ALinkHandle, const std::string& AGatewayID) const {
  if (ALinkHandle == 0) return false;
  try {
    std::lock_guard lock(FCS);
    const auto it = fByHandle.find(ALinkHandle);
    if (it == fByHandle.end()) return false;
    // Each entry is checked against its handle: a caller may have unbound it directly.
    return std::any_of(it->second.begin(), it->second.end(), [&](TKey key) {
      const TGatewayItemPtr& item = fEntries.at(key).item;
      return item->LinkHandle() == ALinkHandle && item->GatewayID() == AGatewayID;
    });
  } catch (const std::exception& e) {
    LogEmergency("TGateways.HandleReachesGatewayID", e);
    return false;
  }
}

bool TGateways::NeedSyncClock(const std::string& AGatewayID) {
  try {
    std::lock_guard lock(FCS);
    if (const auto it = fByGatewayID.find(AGatewayID); it != fByGatewayID.end()) {
      for (const TKey key : it->second.all) {
        const TGatewayItemPtr& item = fEntries.at(key).item;
        if (item->LinkHandle() == 0) item->SetSyncClockTime(0);
      }
    }
    return !fEntries.empty();
  } catch (const std::exception& e) {
    LogEmergency("TGateways.NeedSyncClock", e);
    return false;
  }
}

void TGateways::SetMaxCount(std::size_t maxCount) {
  std::lock_guard lock(FCS);
  fMaxCount = std::max<std::size_t>(maxCount, 1);
}

int TGateways::Count() const {
  std::lock_guard lock(FCS);
  return static_cast<int>(fEntries.size());
}

TGatewayItemPtr TGateways::Items(int index) const {
  std::lock_guard lock(FCS);
  return ItemAt(*SnapshotLocked(), index);
}

const std::shared_ptr<const std::vector<TGatewayItemPtr>>& TGateways::SnapshotLocked() const {
  if (!fSnapshot) {
    std::vector<TGatewayItemPtr> items;
    items.reserve(fEntries.size());
    for (const auto& [key, entry] : fEntries) items.push_back(entry.item);
    fSnapshot = std::make_shared<const std::vector<TGatewayItemPtr>>(std::move(items));
  }
  return fSnapshot;
}

std::shared_ptr<const std::vector<TGatewayItemPtr>> TGateways::Snapshot() const {
  std::lock_guard lock(FCS);
  return SnapshotLocked();
}

void TGateways::Clear() {
  try {
    std::lock_guard lock(FCS);
    fSnapshot.reset();
    fEntries.clear();
    fBySerial.clear();
    fByGatewayID.clear();
    fByHandle.clear();
    fHandleLoad.clear();
    fUnbound.clear();
  } catch (const std::exception& e) {
    LogEmergency("TGateways.Clear", e);
  }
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
  try {
    std::vector<TDeviceFields> meters;
    if (!ReadFromDB(meters)) return false;
    Replace(std::move(meters), left);
    return true;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.LoadFromDB", e);
    return false;
  }
}

bool TDevices::ReadFromDB(std::vector<TDeviceFields>& meters) {
  try {
    // The query runs and the rows are read without the registry lock, so the receive threads
    // and the WebSocket intake go on finding their meters while the database answers (or not).
    meters.clear();
    if (!EnsureTable()) return false;
    TDataSet rows;
    if (!fPool->SQLQuery(DeviceTableSql(fPool->Kind()).Select, {}, rows, false)) return false;
    meters.reserve(rows.RecordCount());
    for (const auto& row : rows.Rows) meters.push_back(ReadDeviceRow(rows, row));
    return true;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.LoadFromDB", e);
    return false;
  }
}

bool TDevices::LoadEntries(std::vector<TDeviceFields> meters, std::vector<TDeviceItemPtr>* left) {
  try {
    Replace(std::move(meters), left);
    return true;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.LoadEntries", e);
    return false;
  }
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

  std::lock_guard lock(FCS);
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
      NoteBinding(item->LinkHandle(), item);
  }
}

bool TDevices::UpdateOrInsert(const std::string& ASN, std::uint8_t ALinkType, const std::string& AGatewayID,
                              std::int32_t AWayID) {
  try {
    // Touches no entry: no registry lock.
    if (ASN.empty() || AGatewayID.empty() || AWayID < 0 || AWayID > 4) return false;
    const bool written = EnsureTable() && fPool->SQLExec(DeviceTableSql(fPool->Kind()).Upsert,
                                                         {ASN, std::int64_t{ALinkType}, AGatewayID, std::int64_t{AWayID}},
                                                         false);
    fLastWriteFailed.store(!written, std::memory_order_relaxed);
    return written;
  } catch (const std::exception& e) {
    fLastWriteFailed.store(true, std::memory_order_relaxed);
    LogEmergency("TDevices.UpdateOrInsert", e);
    return false;
  }
}

TDeviceItemPtr TDevices::LocateBySN(const std::string& ASN) const {
  if (ASN.empty()) return nullptr;
  try {
    std::lock_guard lock(FCS);
    const auto it = fBySN.find(ASN);
    return it != fBySN.end() ? it->second : nullptr;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.LocateBySN", e);
    return nullptr;
  }
}

TDeviceItemPtr TDevices::locateByHandle(TLinkHandle ALinkHandle) const {
  try {
    std::lock_guard lock(FCS);
    if (const auto it = fByHandle.find(ALinkHandle); it != fByHandle.end() && it->second) {
      const TDeviceItemPtr& d = it->second;
      if (d->LinkType() == TLinkType::Own4G && d->LinkHandle() == ALinkHandle) return d;
    }
    // Not noted, no longer bound, or bound together with another meter: the first in order.
    for (const auto& d : FItems) {
      if (d->LinkType() == TLinkType::Own4G && d->LinkHandle() == ALinkHandle) return d;
    }
  } catch (const std::exception& e) {
    LogEmergency("TDevices.locateByHandle", e);
  }
  return nullptr;
}

void TDevices::NoteBinding(TLinkHandle ALinkHandle, const TDeviceItemPtr& meter) {
  if (ALinkHandle == 0 || !meter) return;
  try {
    std::lock_guard lock(FCS);
    auto [it, added] = fByHandle.try_emplace(ALinkHandle, meter);
    if (added || it->second == meter || !it->second) return;  // null: several already, it stays so
    // Another meter noted on this connection: if it is still bound there, both are, and only a walk
    // in registry order tells which comes first.
    const bool otherStillBound = it->second && it->second->LinkHandle() == ALinkHandle;
    it->second = otherStillBound ? nullptr : meter;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.NoteBinding", e);
  }
}

int TDevices::UnbindHandle(TLinkHandle ALinkHandle) {
  if (ALinkHandle == 0) return 0;
  try {
    std::lock_guard lock(FCS);
    fByHandle.erase(ALinkHandle);
    int unbound = 0;
    for (const auto& d : FItems) {
      TLinkHandle expected = ALinkHandle;
      if (d->CompareExchangeLinkHandle(expected, 0)) ++unbound;
    }
    return unbound;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.UnbindHandle", e);
    return 0;
  }
}

bool TDevices::UpdateCollectData(const std::string& ASN, TDateTime ATime, const std::string& AJson) {
  try {
    if (ASN.empty()) return false;
    TDeviceItemPtr item;
    {
      std::lock_guard lock(FCS);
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
  } catch (const std::exception& e) {
    LogEmergency("TDevices.UpdateCollectData", e);
    return false;
  }
}

std::shared_ptr<const std::vector<TDeviceItemPtr>> TDevices::Snapshot() const {
  std::lock_guard lock(FCS);
  if (!fSnapshot) fSnapshot = std::make_shared<const std::vector<TDeviceItemPtr>>(FItems);
  return fSnapshot;
}

int TDevices::Count() const {
  std::lock_guard lock(FCS);
  return static_cast<int>(FItems.size());
}

TDeviceItemPtr TDevices::Items(int index) const {
  std::lock_guard lock(FCS);
  return ItemAt(FItems, index);
}

void TDevices::Clear() {
  try {
    std::lock_guard lock(FCS);
    fSnapshot.reset();
    FItems.clear();
    fBySN.clear();
    fByHandle.clear();
  } catch (const std::exception& e) {
    LogEmergency("TDevices.Clear", e);
  }
}

}  // namespace vantrel
