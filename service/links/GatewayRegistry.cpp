#include "service/links/GatewayRegistry.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/core/DateTime.h"
#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/links/ReadyLinks.h"

namespace vantrel {

// ---- entries -------------------------------------------------------------------------------

std::string TGatewayItem::GatewayID() const {
  TLockGuard lock(FFieldCS);
  return FID;
}

void TGatewayItem::SetGatewayID(std::string id) {
  TLockGuard lock(FFieldCS);
  FID = std::move(id);
}

// ---- gateways ------------------------------------------------------------------------------

TGateways::~TGateways() { Clear(); }

TGateways::TEntry& TGateways::EntryOf(TKey key) {
  const auto it = fEntries.find(key);
  if (it == fEntries.end()) detail::RegistryFault(fmt::format("TGateways: an index names entry {}, which is gone", key));
  return it->second;
}

const TGatewayItemPtr& TGateways::ItemOf(TKey key) const {
  const auto it = fEntries.find(key);
  if (it == fEntries.end()) detail::RegistryFault(fmt::format("TGateways: an index names entry {}, which is gone", key));
  return it->second.item;
}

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
    const auto keys = fByHandle.find(handle);
    if (keys == fByHandle.end() || keys->second.empty()) {
      detail::RegistryFault(fmt::format("TGateways: connection {} counts entries its index does not hold", handle));
    }
    const TKey key = *keys->second.begin();
    Rebind(key, EntryOf(key), handle, 0);  // now the one unbound entry, it goes below
  }
  if (fUnbound.empty()) return false;
  const TKey key = *fUnbound.begin();
  const auto it = fEntries.find(key);
  if (it == fEntries.end()) detail::RegistryFault(fmt::format("TGateways: unbound entry {} is gone", key));
  fUnbound.erase(fUnbound.begin());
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
  return Contract("TGateways.Add", TAddResult{}, [&]() -> TAddResult {
    TLockGuard lock(FCS);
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
    TEntry& entry = EntryOf(key);
    SetID(key, entry, AID);
    const TLinkHandle previous = entry.item->LinkHandle();
    Rebind(key, entry, previous, ALinkHandle);
    entry.item->SetReTrySendCount(AReTrySendCount);
    entry.item->SetLastLiveTime(0);
    return {true, previous};
  });
}

TGatewayItemPtr TGateways::locateBySerialNumber(const std::string& ASerialNumber) const {
  return Contract("TGateways.locateBySerialNumber", TGatewayItemPtr{}, [&]() -> TGatewayItemPtr {
    TLockGuard lock(FCS);
    const auto it = fBySerial.find(ASerialNumber);
    return it == fBySerial.end() ? nullptr : ItemOf(it->second);
  });
}

TGatewayItemPtr TGateways::locateByHandle(TLinkHandle ALinkHandle) const {
  return Contract("TGateways.locateByHandle", TGatewayItemPtr{}, [&]() -> TGatewayItemPtr {
    TLockGuard lock(FCS);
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
      const TGatewayItemPtr& item = ItemOf(key);
      if (item->LinkHandle() == ALinkHandle) return item;
    }
    return nullptr;
  });
}

TGatewayItemPtr TGateways::LocateByGatewayID(const std::string& AID) const {
  return Contract("TGateways.LocateByGatewayID", TGatewayItemPtr{}, [&]() -> TGatewayItemPtr {
    TLockGuard lock(FCS);
    const auto it = fByGatewayID.find(AID);
    if (it == fByGatewayID.end() || it->second.all.empty()) return nullptr;
    // The latest binding first; each is checked against the entry (a caller may have unbound it).
    for (auto b = it->second.bound.rbegin(); b != it->second.bound.rend(); ++b) {
      const TGatewayItemPtr& item = ItemOf(b->second);
      if (item->LinkHandle() != 0) return item;
    }
    return ItemOf(*it->second.all.begin());
  });
}

int TGateways::UnbindHandle(TLinkHandle ALinkHandle) {
  if (ALinkHandle == 0) return 0;
  return Contract("TGateways.UnbindHandle", 0, [&] {
    TLockGuard lock(FCS);
    const auto it = fByHandle.find(ALinkHandle);
    if (it == fByHandle.end()) return 0;
    const std::set<TKey> keys = it->second;
    NoteLoad(ALinkHandle, keys.size(), 0);
    fByHandle.erase(it);
    int unbound = 0;
    for (const TKey key : keys) {
      TEntry& entry = EntryOf(key);
      if (entry.item->LinkHandle() != ALinkHandle) continue;  // re-bound since
      Rebind(key, entry, 0, 0);  // its handle's index is gone already
      ++unbound;
    }
    return unbound;
  });
}

bool TGateways::HandleReachesGatewayID(TLinkHandle ALinkHandle, const std::string& AGatewayID) const {
  if (ALinkHandle == 0) return false;
  return Contract("TGateways.HandleReachesGatewayID", false, [&] {
    TLockGuard lock(FCS);
    const auto it = fByHandle.find(ALinkHandle);
    if (it == fByHandle.end()) return false;
    // Each entry is checked against its handle: a caller may have unbound it directly.
    return std::any_of(it->second.begin(), it->second.end(), [&](TKey key) REQUIRES(FCS) {
      const TGatewayItemPtr& item = ItemOf(key);
      return item->LinkHandle() == ALinkHandle && item->GatewayID() == AGatewayID;
    });
  });
}

bool TGateways::NeedSyncClock(const std::string& AGatewayID) {
  return Contract("TGateways.NeedSyncClock", false, [&] {
    TLockGuard lock(FCS);
    if (const auto it = fByGatewayID.find(AGatewayID); it != fByGatewayID.end()) {
      for (const TKey key : it->second.all) {
        const TGatewayItemPtr& item = ItemOf(key);
        if (item->LinkHandle() == 0) item->SetSyncClockTime(0);
      }
    }
    return !fEntries.empty();
  });
}

void TGateways::SetMaxCount(std::size_t maxCount) {
  TLockGuard lock(FCS);
  fMaxCount = std::max<std::size_t>(maxCount, 1);
}

int TGateways::Count() const {
  TLockGuard lock(FCS);
  return static_cast<int>(fEntries.size());
}

TGatewayItemPtr TGateways::Items(int index) const {
  TLockGuard lock(FCS);
  return detail::ItemAt(*SnapshotLocked(), index);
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
  TLockGuard lock(FCS);
  return SnapshotLocked();
}

void TGateways::Clear() {
  ContractDone("TGateways.Clear", [&] {
    TLockGuard lock(FCS);
    fSnapshot.reset();
    fEntries.clear();
    fBySerial.clear();
    fByGatewayID.clear();
    fByHandle.clear();
    fHandleLoad.clear();
    fUnbound.clear();
  });
}

}  // namespace vantrel
