// Power management of the medium: nothing to do on this platform.
#pragma once

#include "CacheCenter/Singleton.h"

class CPowerMgr {
public:
    void wakeUp() {}
};

using PowerMgr = Singleton<CPowerMgr>;
