// Whether a login the gateway accepts is reported to the update host. The report carries no
// account, but it does say that this device logged in, when, and with which client version, so
// the user may turn it off; the engine then makes no connection to the update host at all. Kept
// apart from ITavexAuth, whose table of operations is fixed.
#pragma once

#include "ITavexAuth.h"

class IEngineUpdateReport {
  public:
    // For every later login until changed; on when the engine is made.
    virtual void setUpdateReport(bool on) = 0;
    virtual bool updateReport() const = 0;
    virtual ~IEngineUpdateReport() = default;
};

// The report switch of an engine made by createTavexAuth, or null for any other ITavexAuth.
IEngineUpdateReport* engineUpdateReport(ITavexAuth* engine);
