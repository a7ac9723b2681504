// Both link registries at once, for the code that works with gateways and meters together: the
// gateway registry (GatewayRegistry.h) and the device registry (DeviceRegistry.h), with what they
// share (RegistryBase.h). Any thread.
#pragma once

#include "service/links/DeviceRegistry.h"
#include "service/links/GatewayRegistry.h"
