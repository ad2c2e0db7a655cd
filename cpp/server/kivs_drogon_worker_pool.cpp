// The worker pool's one piece of per-thread state.
#include "server/kivs_drogon_worker_pool.h"

namespace kivshost {

thread_local WorkerPool *WorkerPool::t_holder = nullptr;

} // namespace kivshost
