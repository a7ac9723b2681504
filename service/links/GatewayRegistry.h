// The gateway registry (TGateways: every gateway seen since start, bounded) and its entries
// (TGatewayItem: a gateway's link and command queue). Any thread (RegistryBase.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/links/RegistryBase.h"

namespace vantrel {

enum class TCSVersion : std::uint8_t { TCSV_BR = 0 };

class TGatewayItem final : public TCmdQueue {
 public:
  TGatewayItem(TClock& clock, std::string serialNumber, TQueueBounds bounds = {})
      : TCmdQueue(clock, 1, bounds), FSerialNumber(std::move(serialNumber)) {}

  const std::string& SerialNumber() const { return FSerialNumber; }
  std::string GatewayID() const;
  void SetGatewayID(std::string id);
  TCSVersion CS_Version() const { return FCS_Version; }

 private:
  const std::string FSerialNumber;
  mutable TMutex FFieldCS;
  std::string FID GUARDED_BY(FFieldCS);
  TCSVersion FCS_Version = TCSVersion::TCSV_BR;
};

using TGatewayItemPtr = std::shared_ptr<TGatewayItem>;

// The default bound of the gateway registry (the [LIMIT] key iGatewayMax overrides it).
inline constexpr std::size_t kDefaultGatewayMax = 50000;

class TGateways final : public TObjBase {
 public:
  explicit TGateways(TClock& clock) : TObjBase(clock) {}
  ~TGateways() override;

  struct TAddResult {
    bool registered = false;   // false: a new serial number refused, every entry being bound
    TLinkHandle previous = 0;  // the connection the entry was bound to before (0: none)
  };
  // Registers a gateway, or re-binds the entry with this serial number (its queue and
  // SyncClockTime are kept); lastLiveTime becomes 0. A new serial number at the bound takes the
  // place of the oldest unbound entry, or when every entry is bound, of the oldest entry of the
  // connection holding the most (a line in SYS.log); only when every entry is bound, one per
  // connection, is it refused, with a log line (the first, then at most one a minute counting the
  // refusals).
  TAddResult Add(const std::string& ASerialNumber, const std::string& AID, TCSVersion ACS_Version,
                 TLinkHandle ALinkHandle, std::uint8_t AReTrySendCount);
  TGatewayItemPtr locateBySerialNumber(const std::string& ASerialNumber) const;
  // The first entry (in the order of registration) bound to this connection.
  TGatewayItemPtr locateByHandle(TLinkHandle ALinkHandle) const;
  // The entry with this gateway ID that is bound, the most recently bound one when several are; an
  // unbound entry only when none is bound (then the first registered). A stale entry (a replaced
  // gateway, or anyone who announced the ID first) never hides the live one.
  TGatewayItemPtr LocateByGatewayID(const std::string& AID) const;
  // Unbinds every entry bound to this connection (one connection may announce several serial
  // numbers); returns how many.
  int UnbindHandle(TLinkHandle ALinkHandle);
  // True when an entry bound to this connection has this gateway ID: the connection is the link of
  // that gateway's meters. (One connection may announce several serial numbers; any of them counts.)
  bool HandleReachesGatewayID(TLinkHandle ALinkHandle, const std::string& AGatewayID) const;
  // Marks a clock setting due (SyncClockTime := 0) on every entry with this gateway ID that has no
  // connection, so that the gateway's clock is set as soon as it is back. An entry bound to a
  // connection is left alone: its clock is kept on its own interval, and a stale entry of a replaced
  // gateway with the same ID must not make the live one's clock due at every pass. True when the
  // registry is not empty.
  bool NeedSyncClock(const std::string& AGatewayID);

  // The most entries the registry keeps (at least 1).
  void SetMaxCount(std::size_t maxCount);
  int Count() const;
  // The entry at `index` in registry order (as Snapshot), or null when the index is out of range
  // (the registry may have changed since Count was read).
  TGatewayItemPtr Items(int index) const;
  // Every entry at this moment, in registry order, for the workers' passes: one lock for the whole
  // list, which is built again only after an entry joined or left.
  std::shared_ptr<const std::vector<TGatewayItemPtr>> Snapshot() const;
  void Clear() override;

 private:
  // Entries are known by their key: a number given at registration, rising, never reused. Every
  // index below is guarded by FCS, and every change of an entry's gateway ID or link handle goes
  // through the registry.
  using TKey = std::uint64_t;
  struct TEntry {
    TGatewayItemPtr item;
    std::uint64_t boundAt = 0;  // the binding's number (rising across the registry); 0: unbound
  };
  struct TIdEntries {
    std::set<TKey> all;                       // in the order of registration
    std::map<std::uint64_t, TKey> bound;      // binding number -> key, the latest binding last
  };
  // The entry an index names; a missing one is the registry's fault (RegistryFault), not "not found".
  TEntry& EntryOf(TKey key) REQUIRES(FCS);
  const TGatewayItemPtr& ItemOf(TKey key) const REQUIRES(FCS);
  void Rebind(TKey key, TEntry& entry, TLinkHandle from, TLinkHandle to) REQUIRES(FCS);
  void NoteLoad(TLinkHandle handle, std::size_t before, std::size_t after) REQUIRES(FCS);
  void SetID(TKey key, TEntry& entry, const std::string& id) REQUIRES(FCS);
  bool EvictOldestUnbound() REQUIRES(FCS);
  void NoteRefusal(const std::string& ASerialNumber) REQUIRES(FCS);
  const std::shared_ptr<const std::vector<TGatewayItemPtr>>& SnapshotLocked() const REQUIRES(FCS);

  std::map<TKey, TEntry> fEntries GUARDED_BY(FCS);  // in the order of registration
  TKey fNextKey GUARDED_BY(FCS) = 1;
  std::uint64_t fNextBinding GUARDED_BY(FCS) = 1;
  std::unordered_map<std::string, TKey> fBySerial GUARDED_BY(FCS);
  std::unordered_map<std::string, TIdEntries> fByGatewayID GUARDED_BY(FCS);
  // Bound entries only (handle not 0).
  std::unordered_map<TLinkHandle, std::set<TKey>> fByHandle GUARDED_BY(FCS);
  // Entries per bound handle, fewest first.
  std::set<std::pair<std::size_t, TLinkHandle>> fHandleLoad GUARDED_BY(FCS);
  std::set<TKey> fUnbound GUARDED_BY(FCS);  // unbound entries, oldest first
  mutable std::shared_ptr<const std::vector<TGatewayItemPtr>> fSnapshot GUARDED_BY(FCS);  // null: build again
  std::size_t fMaxCount GUARDED_BY(FCS) = kDefaultGatewayMax;
  std::uint64_t fRefused GUARDED_BY(FCS) = 0;    // refusals since the last line about them
  TDateTime fRefusalLogged GUARDED_BY(FCS) = 0;  // when that line was written
  std::uint64_t fEvicted GUARDED_BY(FCS) = 0;  // entries removed at the bound since the last line about them
  TDateTime fEvictionLogged GUARDED_BY(FCS) = 0;  // when that line was written
};

}  // namespace vantrel
