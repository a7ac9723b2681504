// The peer address of each open connection of one port, by link handle, so that a line about one
// connection can name another (an identity taken over from a live connection names both). An entry
// lives from the connection's connected event to its disconnected event, so the book holds no
// more entries than the port has connections. Any thread.
#pragma once

#include <string>
#include <unordered_map>

#include "service/core/Mutex.h"
#include "service/core/Types.h"

namespace vantrel {

class TPeerBook {
 public:
  void Open(TLinkHandle handle, std::string address) {
    TLockGuard lock(fLock);
    fAddresses.insert_or_assign(handle, std::move(address));
  }
  void Close(TLinkHandle handle) {
    TLockGuard lock(fLock);
    fAddresses.erase(handle);
  }
  // "ip:port", or "?" for a connection the book does not know.
  std::string AddressOf(TLinkHandle handle) const {
    TLockGuard lock(fLock);
    const auto it = fAddresses.find(handle);
    return it == fAddresses.end() ? std::string("?") : it->second;
  }

 private:
  mutable TMutex fLock;
  std::unordered_map<TLinkHandle, std::string> fAddresses GUARDED_BY(fLock);
};

}  // namespace vantrel
