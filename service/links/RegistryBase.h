// What both link registries share (TObjBase: the registry lock, the port's queue budget and where
// the entries note that they are ready), and how they share their entries. Every entry of either
// registry is also the command queue of its link (CmdQueue.h).
//
// Entries are shared (std::shared_ptr): a locate operation or Items(i) hands out a reference that
// stays valid for as long as the caller keeps it, even after a load has replaced every device entry
// or Clear has emptied the registry. An entry replaced that way is simply no longer in the registry;
// nothing ever touches freed memory.
//
// Threads: the receive threads of both TCP services, the WebSocket thread and the workers, all at
// once. Every registry operation holds the registry lock for its whole run, but never
// across an SQL statement: the device registry queries and writes t_b_device with the lock released
// (a receive thread never waits for the database); it never takes an entry's queue lock meanwhile.
// An entry's field lock is a leaf: taken under the registry lock at most, never the other way round.
//
// A registry's own indexes always agree with its entries; a breach of that is a fault of the
// registry, thrown (RegistryFault) to the operation's guard, which writes its line: it is never
// answered as "not found".
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/links/CmdQueue.h"
#include "service/links/QueueBudget.h"

namespace vantrel {

class TReadyLinks;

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
  // The registry lock: guards the derived registry's indexes. Not re-entrant: an operation that
  // needs another's work under it calls that one's private twin (REQUIRES(FCS)).
  mutable TMutex FCS;
};

namespace detail {

// The entry at `index` of a registry's list, or null when the index is out of range (the registry
// may have changed since its count was read).
template <typename Ptr>
Ptr ItemAt(const std::vector<Ptr>& items, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < items.size() ? items[static_cast<std::size_t>(index)]
                                                                       : Ptr{};
}

// Thrown where a registry finds its own indexes disagreeing with its entries.
[[noreturn]] inline void RegistryFault(const std::string& what) { throw std::logic_error(what); }

}  // namespace detail

}  // namespace vantrel
