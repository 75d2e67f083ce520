// Data-parallel steps of the codec on the process-wide work-stealing pool.
// Results come back in index order, and the error of the first failing index
// wins, so output never depends on thread timing.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "marlet/src/error.hpp"

namespace marlet {

namespace detail {

// fn(i)'s result made in the place that keeps it: no moved-from temporary
// is left behind to destroy.
template <typename R>
struct MapSlot {
  R result;
  template <typename Fn>
  MapSlot(Fn& fn, std::size_t i) : result(fn(i)) {}
};

}  // namespace detail

// Runs fn(i) for i in [0, n); fn returns Result<T>. Collects the values in
// index order, or returns the error of the smallest failing index.
template <typename Fn>
auto parallel_map(std::size_t n, Fn&& fn)
    -> Result<std::vector<typename std::invoke_result_t<Fn&, std::size_t>::value_type>> {
  using R = std::invoke_result_t<Fn&, std::size_t>;
  using T = typename R::value_type;
  std::vector<std::optional<detail::MapSlot<R>>> slots(n);
  // Every index is a task of its own: jobs differ in size (a frame's finest
  // subbands are 64 times its coarsest), and a chunk of several large ones
  // left to one thread would hold up the whole step.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) slots[i].emplace(fn, i);
      },
      tbb::simple_partitioner());
  std::vector<T> values;
  values.reserve(n);
  for (auto& slot : slots) {
    R& result = slot->result;
    if (!result) return std::unexpected(std::move(result).error());
    values.push_back(std::move(*result));
  }
  return values;
}

// Runs fn(i) for i in [0, n); fn returns Status. The first failing index wins.
template <typename Fn>
Status parallel_for_each(std::size_t n, Fn&& fn) {
  std::vector<std::optional<Error>> errors(n);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          Status status = fn(i);
          if (!status) errors[i] = std::move(status).error();
        }
      },
      tbb::simple_partitioner());
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  return {};
}

// Infallible variant for loops that cannot fail (row kernels).
template <typename Fn>
void parallel_rows(std::size_t n, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) fn(i);
  });
}

// Limits the process-wide pool to `threads` workers (0 = the default). Lives
// until the process ends; later calls replace the limit.
void set_pool_threads(std::size_t threads);
std::size_t pool_threads();

}  // namespace marlet
