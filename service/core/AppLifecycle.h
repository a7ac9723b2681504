// TAppFactory: the life cycle of the application core. Its constructor builds the core and cleans the
// log folder; Factory runs the start-up steps (retried by the host until they succeed); its
// destructor sets the closing flag, ends the workers, stops the services and frees the core.
// Service thread only.
#pragma once

#include <memory>
#include <string>

#include "service/core/GlobalBinding.h"
#include "service/core/AppCore.h"

namespace vantrel {

class TAppFactory;
extern TAppFactory* GAppFactory;

class TAppFactory {
 public:
  // Throws when the core cannot be built (Config.INI unreadable).
  explicit TAppFactory(TCoreOptions options = {});
  ~TAppFactory();
  TAppFactory(const TAppFactory&) = delete;
  TAppFactory& operator=(const TAppFactory&) = delete;

  // Runs the four start-up steps in order; on the first failure returns false with its text in sErr.
  bool Factory(std::string& sErr);
  bool CreateMainForm(std::string& /*sErr*/) { return true; }

  TAppRunClass* RunClass() const { return fRunClass.get(); }

 private:
  TGlobalBinding<TAppRunClass> fRunClassBinding{GAppRunClass};
  std::unique_ptr<TAppRunClass> fRunClass;
};

}  // namespace vantrel
