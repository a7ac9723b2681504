#include "service/links/Registries.h"

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/links/DeviceTable.h"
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
    f.LinkType = 0;
    return f;
  }
  f.LinkType = f.GatewayID == k4GGatewayID ? 1 : 2;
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

TDeviceItem::TDeviceItem(TClock& clock, TDeviceFields fields)
    : TCmdQueue(clock),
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

void TGateways::Add(const std::string& ASerialNumber, const std::string& AID, TCSVersion /*ACS_Version*/,
                    TLinkHandle ALinkHandle, std::uint8_t AReTrySendCount) {
  try {
    std::lock_guard lock(FCS);
    TGatewayItemPtr item;
    for (const auto& g : FItems) {
      if (g->SerialNumber() == ASerialNumber) {
        item = g;
        break;
      }
    }
    if (!item) item = FItems.emplace_back(std::make_shared<TGatewayItem>(fClock, ASerialNumber));
    item->SetGatewayID(AID);
    item->SetLinkHandle(ALinkHandle);
    item->SetReTrySendCount(AReTrySendCount);
    item->SetLastLiveTime(0);
  } catch (const std::exception& e) {
    LogEmergency("TGateways.Add", e);
  }
}

TGatewayItemPtr TGateways::locateBySerialNumber(const std::string& ASerialNumber) const {
  try {
    std::lock_guard lock(FCS);
    for (const auto& g : FItems) {
      if (g->SerialNumber() == ASerialNumber) return g;
    }
  } catch (const std::exception& e) {
    LogEmergency("TGateways.locateBySerialNumber", e);
  }
  return nullptr;
}

TGatewayItemPtr TGateways::locateByHandle(TLinkHandle ALinkHandle) const {
  try {
    std::lock_guard lock(FCS);
    for (const auto& g : FItems) {
      if (g->LinkHandle() == ALinkHandle) return g;
    }
  } catch (const std::exception& e) {
    LogEmergency("TGateways.locateByHandle", e);
  }
  return nullptr;
}

TGatewayItemPtr TGateways::LocateByGatewayID(const std::string& AID) const {
  try {
    std::lock_guard lock(FCS);
    for (const auto& g : FItems) {
      if (g->GatewayID() == AID) return g;
    }
  } catch (const std::exception& e) {
    LogEmergency("TGateways.LocateByGatewayID", e);
  }
  return nullptr;
}

bool TGateways::NeedSyncClock(const std::string& AGatewayID) {
  try {
    std::lock_guard lock(FCS);
    for (const auto& g : FItems) {
      if (g->GatewayID() == AGatewayID) g->SetSyncClockTime(0);
    }
    return !FItems.empty();
  } catch (const std::exception& e) {
    LogEmergency("TGateways.NeedSyncClock", e);
    return false;
  }
}

int TGateways::Count() const {
  std::lock_guard lock(FCS);
  return static_cast<int>(FItems.size());
}

TGatewayItemPtr TGateways::Items(int index) const {
  std::lock_guard lock(FCS);
  return ItemAt(FItems, index);
}

void TGateways::Clear() {
  try {
    std::lock_guard lock(FCS);
    FItems.clear();
  } catch (const std::exception& e) {
    LogEmergency("TGateways.Clear", e);
  }
}

// ---- devices -------------------------------------------------------------------------------

TDevices::TDevices(TSQLConnPool* pool, TClock& clock) : TObjBase(clock), fPool(pool) {}

TDevices::~TDevices() { Clear(); }

bool TDevices::EnsureTable() {
  if (fTableReady) return true;
  if (fPool == nullptr) throw std::runtime_error("no database");
  fTableReady = fPool->SQLExec(DeviceTableSql(fPool->Kind()).Create, {}, false);
  return fTableReady;
}

bool TDevices::LoadFromDB() {
  try {
    std::lock_guard lock(FCS);
    if (!EnsureTable()) return false;
    if (!fPool->SQLQuery(DeviceTableSql(fPool->Kind()).Select, {}, DataSet, false)) return false;

    std::vector<TDeviceItemPtr> items;
    std::unordered_map<std::string, TDeviceItemPtr> bySN;
    items.reserve(DataSet.RecordCount());
    bySN.reserve(DataSet.RecordCount());
    for (const auto& row : DataSet.Rows) {
      auto& item = items.emplace_back(std::make_shared<TDeviceItem>(fClock, ReadDeviceRow(DataSet, row)));
      bySN.emplace(item->SN(), item);  // keeps the first entry of a serial number
    }
    // Entries a receive thread or a worker still holds stay alive until they let go.
    FItems.swap(items);
    fBySN.swap(bySN);
    DataSet.Rows.clear();  // every row now lives in an entry
    DataSet.Rows.shrink_to_fit();
    return true;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.LoadFromDB", e);
    return false;
  }
}

bool TDevices::UpdateOrInsert(const std::string& ASN, std::uint8_t ALinkType, const std::string& AGatewayID,
                              std::int32_t AWayID) {
  try {
    std::lock_guard lock(FCS);
    if (ASN.empty() || AGatewayID.empty() || AWayID < 0 || AWayID > 4) return false;
    if (!EnsureTable()) return false;
    return fPool->SQLExec(DeviceTableSql(fPool->Kind()).Upsert,
                          {ASN, std::int64_t{ALinkType}, AGatewayID, std::int64_t{AWayID}}, false);
  } catch (const std::exception& e) {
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
    for (const auto& d : FItems) {
      if (d->LinkType() == 1 && d->LinkHandle() == ALinkHandle) return d;
    }
  } catch (const std::exception& e) {
    LogEmergency("TDevices.locateByHandle", e);
  }
  return nullptr;
}

bool TDevices::UpdateCollectData(const std::string& ASN, TDateTime ATime, const std::string& AJson) {
  try {
    std::lock_guard lock(FCS);
    const auto it = fBySN.find(ASN);
    if (ASN.empty() || it == fBySN.end()) return false;
    if (!EnsureTable()) return false;
    const std::string timeText = FormatDateTime(DecodeDateTime(ATime));
    if (!fPool->SQLExec(DeviceTableSql(fPool->Kind()).UpdateCollect, {timeText, AJson, ASN}, false)) return false;
    it->second->SetCollect(ATime, AJson);
    it->second->SetInsertTime(0);
    return true;
  } catch (const std::exception& e) {
    LogEmergency("TDevices.UpdateCollectData", e);
    return false;
  }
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
    FItems.clear();
    fBySN.clear();
  } catch (const std::exception& e) {
    LogEmergency("TDevices.Clear", e);
  }
}

}  // namespace vantrel
