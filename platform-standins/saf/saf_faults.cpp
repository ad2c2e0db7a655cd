/*
 * Keeps one process-wide table, guarded by a single mutex, of armed faults and call counts keyed
 * by function name. Faults enter it through setFault, from the test control or from the
 * environment text, so a later setting for a name replaces the earlier one. enterFunction counts
 * the call, uses up one shot of a matching fault and returns what the caller has to act on; a hang
 * is served inside it, before it returns.
 */
#include "saf_faults.h"

#include "PemkoSafStandin.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace pemko_standin {

namespace {

struct Fault {
    int kind = 0;
    long long value = 0;
    int times = -1;
};

struct FaultTable {
    std::mutex mutex;
    std::condition_variable released;
    // A counter rather than a flag: a release ends the waits already begun, while a hang that
    // starts later blocks again.
    unsigned long releaseGeneration = 0;
    std::map<std::string, Fault> faults;
    std::map<std::string, unsigned long> counts;
};

FaultTable &table()
{
    static FaultTable *t = new FaultTable; // never destroyed: calls may still run at exit
    return *t;
}

// A `times` of 0 disarms the function instead of arming it; an unknown kind leaves the table as it
// was.
int setFault(const std::string &function, int kind, long long value, int times)
{
    if (kind != SAF_STANDIN_FAULT_CODE && kind != SAF_STANDIN_FAULT_HANG &&
        kind != SAF_STANDIN_FAULT_LENGTH) {
        return -1;
    }
    FaultTable &t = table();
    std::lock_guard lock(t.mutex);
    if (times == 0) {
        t.faults.erase(function);
    } else {
        t.faults[function] = Fault{kind, value, times};
    }
    return 0;
}

} // namespace

FaultAction enterFunction(const char *function)
{
    FaultTable &t = table();
    std::unique_lock lock(t.mutex);
    ++t.counts[function];
    auto it = t.faults.find(function);
    if (it == t.faults.end()) {
        return {};
    }
    // Copied because the entry may be erased just below, or changed by another thread while a hang
    // gives up the mutex.
    const Fault fault = it->second;
    // With times 2 the first call leaves 1 and the second reaches 0 and erases the entry; -1 is
    // never counted down.
    if (it->second.times > 0 && --it->second.times == 0) {
        t.faults.erase(it);
    }
    FaultAction action;
    switch (fault.kind) {
    case SAF_STANDIN_FAULT_CODE:
        action.code = static_cast<int>(fault.value);
        break;
    case SAF_STANDIN_FAULT_HANG: {
        // Read under the mutex, so a release cannot slip in between this and the wait.
        const unsigned long generation = t.releaseGeneration;
        t.released.wait_for(lock, std::chrono::milliseconds(fault.value),
                            [&] { return t.releaseGeneration != generation; });
        break;
    }
    case SAF_STANDIN_FAULT_LENGTH:
        action.extraLength = fault.value > 0 ? fault.value : 1;
        break;
    }
    return action;
}

void loadFaultsFromEnvironment()
{
    const char *spec = std::getenv("PEMKO_SAF_FAULTS");
    if (!spec) {
        return;
    }
    std::string all(spec);
    size_t pos = 0;
    // An empty item, as after a trailing comma, yields one part and is skipped.
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string item = all.substr(pos, end - pos);
        std::string parts[4];
        int n = 0;
        size_t p = 0;
        while (n < 4) {
            size_t colon = item.find(':', p);
            parts[n++] = item.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
            if (colon == std::string::npos) {
                break;
            }
            p = colon + 1;
        }
        if (n >= 3) {
            const int kind = parts[1] == "code"     ? SAF_STANDIN_FAULT_CODE
                             : parts[1] == "hang"   ? SAF_STANDIN_FAULT_HANG
                             : parts[1] == "length" ? SAF_STANDIN_FAULT_LENGTH
                                                    : 0;
            // Base 0 takes both 5000 and 0x0A000024; a leading 0 means octal, so 010 is 8.
            const long long value = std::strtoll(parts[2].c_str(), nullptr, 0);
            const int times = n == 4 ? std::atoi(parts[3].c_str()) : -1;
            setFault(parts[0], kind, value, times);
        }
        pos = end + 1;
    }
}

} // namespace pemko_standin

using namespace pemko_standin;

extern "C" {

int SAF_StandinSetFault(const char *function, int kind, long long value, int times)
{
    if (!function) {
        return -1;
    }
    return setFault(function, kind, value, times);
}

// Calls already hanging stay blocked, and the counts are kept.
void SAF_StandinClearFaults(void)
{
    FaultTable &t = table();
    std::lock_guard lock(t.mutex);
    t.faults.clear();
}

void SAF_StandinReleaseHangs(void)
{
    FaultTable &t = table();
    {
        std::lock_guard lock(t.mutex);
        ++t.releaseGeneration;
    }
    t.released.notify_all();
}

unsigned long SAF_StandinCallCount(const char *function)
{
    FaultTable &t = table();
    std::lock_guard lock(t.mutex);
    auto it = function ? t.counts.find(function) : t.counts.end();
    return it == t.counts.end() ? 0 : it->second;
}

void SAF_StandinResetCounts(void)
{
    FaultTable &t = table();
    std::lock_guard lock(t.mutex);
    t.counts.clear();
}

} // extern "C"
