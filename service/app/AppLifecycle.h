// TAppFactory: the life cycle of the application core. Its constructor builds the core and cleans the
// log folder; Factory runs the start-up steps (retried by the host until they succeed); its
// destructor raises the closing signal, ends the workers, stops the services and frees the core.
// The host owns the factory; nothing reaches either through a global. Service thread only.
#pragma once

#include <memory>
#include <string>

#include "service/app/AppCore.h"
#include "service/app/Environment.h"

namespace vantrel {

class TAppFactory {
 public:
  // Clears the environment's closing signal, builds the core. Throws when the core cannot be built
  // (Config.INI unreadable).
  TAppFactory(const TEnvironment& env, TCoreOptions options);
  ~TAppFactory();
  TAppFactory(const TAppFactory&) = delete;
  TAppFactory& operator=(const TAppFactory&) = delete;

  // Runs the four start-up steps in order; on the first failure returns false with its text in sErr.
  bool Factory(std::string& sErr);
  bool CreateMainForm(std::string& /*sErr*/) { return true; }

  TAppRunClass* RunClass() const { return fRunClass.get(); }

 private:
  TStopSignal& fClosing;
  std::unique_ptr<TAppRunClass> fRunClass;
};

}  // namespace vantrel
