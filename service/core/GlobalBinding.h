// Points one of the service's process-wide pointers (GAppFactory, GAppRunClass, GSnowflake) at an
// object for as long as the binding lives, and clears it again when the binding goes, also when a
// constructor fails half-way. Used on the service thread only.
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
