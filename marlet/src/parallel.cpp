/*
 * Keeps one process-wide TBB parallelism limit behind a mutex; set_pool_threads replaces it and
 * pool_threads reads the limit in force.
 */
#include "marlet/src/parallel.hpp"

#include <memory>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace marlet {

namespace {
std::mutex pool_mutex;
std::unique_ptr<tbb::global_control> pool_limit;
}  // namespace

void set_pool_threads(std::size_t threads) {
  std::lock_guard lock(pool_mutex);
  // Dropping the old limit first means 0 leaves TBB's default.
  pool_limit.reset();
  if (threads > 0)
    pool_limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
}

std::size_t pool_threads() { return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism); }

}  // namespace marlet
