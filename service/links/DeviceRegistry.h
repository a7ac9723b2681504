// The device registry (TDevices: every meter of table t_b_device) and its entries (TDeviceItem: a
// meter's fields, its last reading and, for a meter with its own 4G link, its link and command
// queue). Any thread (RegistryBase.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/links/RegistryBase.h"
#include "service/storage/DataSet.h"

namespace vantrel {

class TSQLConnPool;
class TReadingWriter;

// The gateway ID that marks a meter with its own 4G link.
inline constexpr const char* k4GGatewayID = "4G_ELEC_DEVICE";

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
  mutable TMutex FFieldCS;
  TDateTime FCollectTime GUARDED_BY(FFieldCS);
  std::string FCollectJson GUARDED_BY(FFieldCS);
  std::atomic<TDateTime> FInsertTime{0};
};

using TDeviceItemPtr = std::shared_ptr<TDeviceItem>;

class TDevices final : public TObjBase {
 public:
  // `pool` may be null (no database): LoadFromDB and the writes then fail. `readings` (owned by the
  // caller, outliving the registry) stores the readings on its own thread; without one (tools,
  // tests) UpdateCollectData writes the row itself on the calling thread.
  explicit TDevices(TSQLConnPool* pool, TClock& clock, TReadingWriter* readings = nullptr);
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
  // NoteBinding with the registry lock held (Replace notes the bindings it keeps).
  void NoteBindingLocked(TLinkHandle ALinkHandle, const TDeviceItemPtr& meter) REQUIRES(FCS);

  TSQLConnPool* fPool;
  TReadingWriter* fReadings;                                // may be null
  std::atomic<bool> fTableReady{false};
  std::atomic<bool> fLastWriteFailed{false};
  std::vector<TDeviceItemPtr> FItems GUARDED_BY(FCS);
  std::unordered_map<std::string, TDeviceItemPtr> fBySN GUARDED_BY(FCS);  // first entry of each serial
  // The meter last bound to each connection, as noted; null when several were, which leaves the
  // answer to a walk in registry order. Each hit is checked against the entry.
  std::unordered_map<TLinkHandle, TDeviceItemPtr> fByHandle GUARDED_BY(FCS);
  mutable std::shared_ptr<const std::vector<TDeviceItemPtr>> fSnapshot GUARDED_BY(FCS);  // null: build again
};

}  // namespace vantrel
