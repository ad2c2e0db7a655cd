// KivsRetryHint: how soon a client should ask again after a refusal that clears by itself (the
// decrypted copy a download needs is still being made). The service that refuses remembers the
// wait for the refusal's code on the calling thread, beside the failure value it returns, and the
// HTTP answer that carries that code sends it as "Retry-After"; the code and status clients match
// on stay exactly as they are. Each thread has its own slot, as the remembered storage refusal
// does, and each request starts with it empty, so a wait never reaches another request's answer.
#pragma once
#include <QString>

namespace KivsRetryHint {

// Remembers `seconds` (at least 1) for `code` (the text before its first ":") on the calling
// thread, replacing whatever the slot held.
void remember(const QString &code, int seconds);
// The wait remembered for the code of `error` (the text before its first ":"), which is forgotten
// as it is taken; 0 when the slot is empty or holds the wait of another code, which then stays.
int take(const QString &error);
// Empties the calling thread's slot.
void clear();

} // namespace KivsRetryHint
