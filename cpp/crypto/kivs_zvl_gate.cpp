// The process-wide key-service call gate: one call at a time, a circuit breaker after failures
// and a poisoned state after a missed deadline.
#include "crypto/kivs_zvl.h"

#include "base/kivs_error.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct ZvlCircuitState {
    std::mutex mutex;
    // Woken when a call ends or the process is poisoned, for callers waiting for the gate.
    std::condition_variable changed;
    bool callInFlight = false;
    bool poisoned = false;
    Clock::time_point openUntil{};
};

ZvlCircuitState &zvlCircuitState()
{
    // Never destroyed: an abandoned SDK worker may finish its call while the process exits.
    static ZvlCircuitState *state = new ZvlCircuitState;
    return *state;
}

// Fixed bytes combined with the position in the leading and trailing guards.
constexpr unsigned char kLeadGuardByte = 0xA5;
constexpr unsigned char kTrailGuardByte = 0x5A;

Clock::time_point circuitDeadline(int seconds)
{
    return Clock::now() + std::chrono::seconds(seconds < 1 ? 1 : seconds);
}

// The admission checks in their order; false with the reason when the call may not start now.
bool admissible(const ZvlCircuitState &s, QString *reason)
{
    if (s.poisoned) {
        *reason = QStringLiteral("zvl_process_poisoned");
        return false;
    }
    if (s.callInFlight) {
        *reason = QStringLiteral("zvl_call_in_flight");
        return false;
    }
    if (s.openUntil > Clock::now()) {
        *reason = QStringLiteral("zvl_circuit_open");
        return false;
    }
    return true;
}

} // namespace

bool zvlBeginCall(QString *err)
{
    ZvlCircuitState &s = zvlCircuitState();
    std::lock_guard lock(s.mutex);
    QString reason;
    if (!admissible(s, &reason)) {
        kivsSetErr(err, reason);
        return false;
    }
    s.callInFlight = true;
    return true;
}

bool zvlBeginCallWaiting(int timeoutMs, QString *err)
{
    ZvlCircuitState &s = zvlCircuitState();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 1 ? 1 : timeoutMs);
    std::unique_lock lock(s.mutex);
    for (;;) {
        QString reason;
        if (admissible(s, &reason)) {
            s.callInFlight = true;
            return true;
        }
        if (!s.callInFlight || s.poisoned || Clock::now() >= deadline) {
            kivsSetErr(err, reason);
            return false;
        }
        s.changed.wait_until(lock, deadline);
    }
}

void zvlFinishCall(bool openCircuit, int seconds)
{
    ZvlCircuitState &s = zvlCircuitState();
    {
        std::lock_guard lock(s.mutex);
        s.callInFlight = false;
        if (openCircuit)
            s.openUntil = circuitDeadline(seconds);
    }
    s.changed.notify_all();
}

void zvlPoisonProcess(int seconds)
{
    ZvlCircuitState &s = zvlCircuitState();
    {
        std::lock_guard lock(s.mutex);
        s.poisoned = true;
        s.openUntil = circuitDeadline(seconds);
    }
    s.changed.notify_all();
}

ZvlGateState zvlGateState()
{
    ZvlCircuitState &s = zvlCircuitState();
    std::lock_guard lock(s.mutex);
    ZvlGateState out;
    out.callInFlight = s.callInFlight;
    out.poisoned = s.poisoned;
    out.circuitOpen = s.openUntil > Clock::now();
    return out;
}

void zvlDiagnosticStage(const char *stage)
{
    const char *flag = std::getenv("J5KIV_ZVL_DIAG_STAGE");
    if (!flag || !*flag)
        return;
    std::fprintf(stderr, "KIV_ZVL_STAGE:%s\n", stage);
    std::fflush(stderr);
}

void zvlPrepareGuards(unsigned char *lead, unsigned char *data, size_t size, unsigned char *trail)
{
    for (int i = 0; i < kZvlGuardBytes; ++i) {
        lead[i] = static_cast<unsigned char>(i ^ kLeadGuardByte);
        trail[i] = static_cast<unsigned char>(i ^ kTrailGuardByte);
    }
    std::fill(data, data + size, 0);
}

bool zvlGuardsIntact(const unsigned char *lead, const unsigned char *trail)
{
    for (int i = 0; i < kZvlGuardBytes; ++i) {
        if (lead[i] != static_cast<unsigned char>(i ^ kLeadGuardByte)
            || trail[i] != static_cast<unsigned char>(i ^ kTrailGuardByte))
            return false;
    }
    return true;
}
