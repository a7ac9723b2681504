// Makes a listening port of the service: the TCP service with its limits from [LIMIT] and the port's
// connection handlers bound to the registries, the send queue and the port's rings. Called by the
// core on the service thread while it starts.
#pragma once

#include <cstdint>
#include <memory>

#include "service/app/AppParts.h"
#include "service/app/Environment.h"
#include "service/app/ServiceObjects.h"

namespace vantrel {

std::unique_ptr<TLinkService> MakeLinkService(const TEnvironment& env, const TServiceObjects& objects, TLinkKind kind,
                                              std::uint16_t port, const TRunPara& para, TGateways& gateways,
                                              TDevices& devices);

}  // namespace vantrel
