// Fault switches of the stand-in: every library function enters through `enterFunction`, which
// counts the call and applies the fault armed for that function.
#pragma once

namespace pemko_standin {

struct FaultAction {
    int code = 0;            // non-zero: answer this at once
    long long extraLength = 0; // > 0: report this many bytes beyond the capacity
};

// Counts the call, blocks for a hang fault, and says what else to do.
FaultAction enterFunction(const char *function);
// Reads PEMKO_SAF_FAULTS once per process.
void loadFaultsFromEnvironment();

} // namespace pemko_standin
