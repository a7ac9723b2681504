// Points one of the service's named logs (GLogSys and its siblings, which TServiceLogs binds once in
// main) at another log for as long as the binding lives, and clears it again when the binding goes,
// also when a constructor fails half-way. For tests that read what one log received; used on one
// thread while no other writes to the log.
#pragma once

namespace vantrel {

template <typename T>
class TGlobalBinding {
 public:
  explicit TGlobalBinding(T*& global, T* object = nullptr) : fGlobal(global) { fGlobal = object; }
  ~TGlobalBinding() { fGlobal = nullptr; }
  TGlobalBinding(const TGlobalBinding&) = delete;
  TGlobalBinding& operator=(const TGlobalBinding&) = delete;

  void Bind(T* object) { fGlobal = object; }

 private:
  T*& fGlobal;
};

}  // namespace vantrel
