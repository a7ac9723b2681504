// TSQLConnPool::TLease: one connection taken from the pool for one statement. It goes back to the
// pool when the lease ends, or is dropped when it broke; after a failed statement it checks the
// connection and opens a lost one again, so that the statement may run once more.
//
// Threads: the thread that acquired it, alone; the pool it returns to locks itself.
#pragma once

#include <soci/soci.h>

#include <memory>
#include <string>
#include <utility>

#include "service/core/DebugOutput.h"
#include "service/storage/ConnectionPool.h"

namespace vantrel {

// One connection taken from the pool for one statement; goes back (or is dropped when broken) when
// the lease ends.
class TSQLConnPool::TLease {
 public:
  TLease(TSQLConnPool& pool, std::unique_ptr<soci::session> session, TClock::SteadyTime opened)
      : fPool(&pool), fSession(std::move(session)), fOpened(opened) {}
  TLease(TLease&& o) noexcept
      : fPool(std::exchange(o.fPool, nullptr)), fSession(std::move(o.fSession)), fOpened(o.fOpened),
        fHealthy(o.fHealthy) {}
  TLease& operator=(TLease&&) = delete;
  ~TLease() {
    if (fPool != nullptr) fPool->Release(std::move(fSession), fOpened, fHealthy);
  }
  soci::session& Session() { return *fSession; }
  // After a failed statement: keep the connection only if it still works.
  void CheckAfterError() noexcept {
    try {
      fHealthy = fSession && fSession->is_connected();
    } catch (...) {
      fHealthy = false;
    }
    if (!fHealthy) DebugOutput("FrieDac Conn Lost ");
  }
  // After a failed statement: true when the connection had been lost and is open again, so the
  // statement may run once more; false when the statement failed on a working connection, or the
  // connection cannot be opened again (it is then dropped when the lease ends).
  bool ReconnectIfLost() noexcept {
    CheckAfterError();
    if (fHealthy || !fSession) return false;
    try {
      fSession->reconnect();
      fHealthy = true;
      DebugOutput("FrieDac Conn Recover - ");
      return true;
    } catch (const std::exception& e) {
      DebugOutput(std::string("FrieDac Conn Error - ") + e.what());
      return false;
    }
  }

 private:
  TSQLConnPool* fPool;
  std::unique_ptr<soci::session> fSession;
  TClock::SteadyTime fOpened;
  bool fHealthy = true;
};

}  // namespace vantrel
