// The gateway registry (TGateways: every gateway seen since start) and the device registry
// (TDevices: every meter of table t_b_device). Every entry is also the command queue of its link.
//
// Entries are shared (std::shared_ptr): a locate operation or Items(i) hands out a reference that
// stays valid for as long as the caller keeps it, even after LoadFromDB has replaced every device
// entry or Clear has emptied the registry. An entry replaced that way is simply no longer in the
// registry; nothing ever touches freed memory.
//
// Threads: the receive threads of both TCP services, the WebSocket thread and the workers, all at
// once. Every registry operation holds the registry lock (re-entrant) for its whole run, but never
// across an SQL statement: the device registry queries and writes t_b_device with the lock released
// (a receive thread never waits for the database); it never takes an entry's queue lock meanwhile.
// An entry's field lock (below) is a leaf: taken under the registry lock at most, never the other
// way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/links/CmdQueue.h"
#include "service/storage/DataSet.h"

namespace vantrel {

class TSQLConnPool;
class TReadingWriter;
class TReadyLinks;

// The gateway ID that marks a meter with its own 4G link.
inline constexpr const char* k4GGatewayID = "4G_ELEC_DEVICE";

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
  mutable std::mutex FFieldCS;  // guards FID
  std::string FID;
  TCSVersion FCS_Version = TCSVersion::TCSV_BR;
};

// How a meter reaches the service, as its row gives it (the numbers are the row's).
enum class TLinkType : std::uint8_t {
  Unread = 0,   // the row could not be read completely: the meter is reached by no link
  Own4G = 1,    // its own 4G link to the device port
  Gateway = 2,  // behind a gateway, on the gateway's link
};

// The fields of a meter as read from its row; fixed for the entry's life.
struct TDeviceFields {
  std::string SN;
  TLinkType LinkType = TLinkType::Unread;
  std::string GatewayID;
  std::int32_t WayID = 0;
  TDateTime CollectTime = 0;
  std::string CollectJson;
};

class TDeviceItem final : public TCmdQueue {
 public:
  TDeviceItem(TClock& clock, TDeviceFields fields, TQueueBounds bounds = {});

  const std::string& SN() const { return FSN; }
  TLinkType LinkType() const { return FLinkType; }
  const std::string& GatewayID() const { return FGatewayID; }
  std::int32_t WayID() const { return FWayID; }

  // The last stored data-set reading, read as one pair.
  struct TCollect {
    TDateTime CollectTime = 0;
    std::string CollectJson;
  };
  TCollect Collect() const;
  TDateTime CollectTime() const;
  void SetCollect(TDateTime time, std::string json);

  TDateTime InsertTime() const noexcept { return FInsertTime.load(std::memory_order_acquire); }
  void SetInsertTime(TDateTime t) noexcept { FInsertTime.store(t, std::memory_order_release); }

 private:
  const std::string FSN;
  const TLinkType FLinkType;
  const std::string FGatewayID;
  const std::int32_t FWayID;
  mutable std::mutex FFieldCS;  // guards FCollectTime and FCollectJson
  TDateTime FCollectTime;
  std::string FCollectJson;
  std::atomic<TDateTime> FInsertTime{0};
};

using TGatewayItemPtr = std::shared_ptr<TGatewayItem>;
using TDeviceItemPtr = std::shared_ptr<TDeviceItem>;

// Base of both registries: the registry lock and where the entries note that they are ready.
class TObjBase {
 public:
  explicit TObjBase(TClock& clock) : fClock(clock) {}
  virtual ~TObjBase() = default;
  TObjBase(const TObjBase&) = delete;
  TObjBase& operator=(const TObjBase&) = delete;

  virtual void Clear() = 0;

  // Where the entries made from now on note that a command may leave at once (ReadyLinks.h). Set
  // once, before the registry makes its first entry; null: no notices (tools, most tests).
  void SetReadyLinks(TReadyLinks* ready) { fReady = ready; }
  // The bytes of the commands waiting on every entry of this registry together: the budget of its
  // port (the gateway port's links, the 4G meters' of the device port), which every entry made
  // shares.
  TQueueBudget& QueueBudget() const { return *fQueueBudget; }
  // The bounds of each link's queue the registry makes from now on (TQueueBounds). Set with the
  // ready links, before the registry makes its first entry.
  void SetLinkQueueBounds(TQueueBounds bounds) { fLinkBounds = bounds; }

 protected:
  TClock& fClock;
  TReadyLinks* fReady = nullptr;
  TQueueBounds fLinkBounds;
  const std::shared_ptr<TQueueBudget> fQueueBudget = std::make_shared<TQueueBudget>();
  mutable std::recursive_mutex FCS;
};

// The default bound of the gateway registry (the [LIMIT] key iGatewayMax overrides it).
inline constexpr std::size_t kDefaultGatewayMax = 50000;

class TGateways final : public TObjBase {
 public:
  explicit TGateways(TClock& clock = SystemClock()) : TObjBase(clock) {}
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
  void Rebind(TKey key, TEntry& entry, TLinkHandle from, TLinkHandle to);
  void NoteLoad(TLinkHandle handle, std::size_t before, std::size_t after);
  void SetID(TKey key, TEntry& entry, const std::string& id);
  bool EvictOldestUnbound();
  void NoteRefusal(const std::string& ASerialNumber);
  const std::shared_ptr<const std::vector<TGatewayItemPtr>>& SnapshotLocked() const;

  std::map<TKey, TEntry> fEntries;  // in the order of registration
  TKey fNextKey = 1;
  std::uint64_t fNextBinding = 1;
  std::unordered_map<std::string, TKey> fBySerial;
  std::unordered_map<std::string, TIdEntries> fByGatewayID;
  std::unordered_map<TLinkHandle, std::set<TKey>> fByHandle;  // bound entries only (handle not 0)
  std::set<std::pair<std::size_t, TLinkHandle>> fHandleLoad;   // entries per bound handle, fewest first
  std::set<TKey> fUnbound;                                     // unbound entries, oldest first
  mutable std::shared_ptr<const std::vector<TGatewayItemPtr>> fSnapshot;  // null: build again
  std::size_t fMaxCount = kDefaultGatewayMax;
  std::uint64_t fRefused = 0;          // refusals since the last line about them
  TDateTime fRefusalLogged = 0;        // when that line was written
  std::uint64_t fEvicted = 0;          // entries removed at the bound since the last line about them
  TDateTime fEvictionLogged = 0;       // when that line was written
};

class TDevices final : public TObjBase {
 public:
  // `pool` may be null (no database): LoadFromDB and the writes then fail. `readings` (owned by the
  // caller, outliving the registry) stores the readings on its own thread; without one (tools,
  // tests) UpdateCollectData writes the row itself on the calling thread.
  explicit TDevices(TSQLConnPool* pool, TClock& clock = SystemClock(), TReadingWriter* readings = nullptr);
  ~TDevices() override;

  // Makes the entries the rows of t_b_device (the table is created when missing). A meter whose row
  // still says what its entry says (link type, gateway, way) keeps its entry, and with it its
  // connection, its queue and its command in flight; a meter whose row changed gets a new entry
  // (a meter with its own link keeps its connection). Entries not kept are appended to `left`
  // (when given), whose commands the caller answers. False when the table cannot be read; the
  // entries then stay as they were.
  bool LoadFromDB(std::vector<TDeviceItemPtr>* left = nullptr);
  // The first half of LoadFromDB: the rows of t_b_device read into `meters` (the table is created
  // when missing); no entry changes. False when the table cannot be read.
  bool ReadFromDB(std::vector<TDeviceFields>& meters);
  // The second half: makes the entries these meters, as LoadFromDB makes them of the rows (keeping
  // the entry of a meter that is unchanged). Used after ReadFromDB by the synchronisation, which
  // keeps the task passes out for this half only, and without the database by tools and fuzz
  // targets. False when it failed (the entries then stay as they were).
  bool LoadEntries(std::vector<TDeviceFields> meters, std::vector<TDeviceItemPtr>* left = nullptr);
  // Writes one meter's link type, gateway and way; its last reading is kept. The entries do not
  // change (LoadFromDB picks the row up).
  bool UpdateOrInsert(const std::string& ASN, std::uint8_t ALinkType, const std::string& AGatewayID,
                      std::int32_t AWayID);
  // True when the last UpdateOrInsert with valid arguments could not write (the database failed).
  bool LastWriteFailed() const noexcept { return fLastWriteFailed.load(std::memory_order_relaxed); }
  // First entry with this serial number; null for an empty text.
  TDeviceItemPtr LocateBySN(const std::string& ASN) const;
  // First meter with its own link (link type 1) bound to this connection.
  TDeviceItemPtr locateByHandle(TLinkHandle ALinkHandle) const;
  // Tells the registry that `meter` was bound to this connection (its registration report), so that
  // locateByHandle finds it without walking every entry.
  void NoteBinding(TLinkHandle ALinkHandle, const TDeviceItemPtr& meter);
  // Unbinds every meter bound to this connection (a connection may have reported several serial
  // numbers); returns how many.
  int UnbindHandle(TLinkHandle ALinkHandle);
  // Stores a data-set reading. With a reading writer: the entry's CollectTime/CollectJson change and
  // InsertTime becomes 0 at once, and the row is written later by the writer; true when the reading
  // was queued (false: unknown meter, or the writer's queue was full, which it counts and logs).
  // Without one: the row is written first, and the entry changes only when that succeeded.
  // Never runs SQL under the registry lock.
  bool UpdateCollectData(const std::string& ASN, TDateTime ATime, const std::string& AJson);

  int Count() const;
  TDeviceItemPtr Items(int index) const;
  // Every entry at this moment, in registry order (as TGateways::Snapshot); built again after a load.
  std::shared_ptr<const std::vector<TDeviceItemPtr>> Snapshot() const;
  void Clear() override;

 private:
  bool EnsureTable();
  // The swap of LoadFromDB and LoadEntries: entries of unchanged meters kept, the rest replaced.
  void Replace(std::vector<TDeviceFields> meters, std::vector<TDeviceItemPtr>* left);

  TSQLConnPool* fPool;
  TReadingWriter* fReadings;                                // may be null
  std::atomic<bool> fTableReady{false};
  std::atomic<bool> fLastWriteFailed{false};
  std::vector<TDeviceItemPtr> FItems;                       // guarded by FCS
  std::unordered_map<std::string, TDeviceItemPtr> fBySN;    // first entry of each serial; guarded by FCS
  // The meter last bound to each connection, as noted; null when several were, which leaves the
  // answer to a walk in registry order. Each hit is checked against the entry. Guarded by FCS.
  std::unordered_map<TLinkHandle, TDeviceItemPtr> fByHandle;
  mutable std::shared_ptr<const std::vector<TDeviceItemPtr>> fSnapshot;  // null: build again; FCS
};

}  // namespace vantrel
