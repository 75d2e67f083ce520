// What tests read of a Server: how often its expensive steps ran and whether
// a let-go prefetch is still unjoined.
#pragma once

#include <cstddef>

#include "quenby/src/serve.hpp"

namespace serve {

struct ServerView_testonly {
  static const Counters& counters(const Server& server) { return server.counters_; }
  // Prefetch threads that were let go and not yet joined: never more than one.
  static std::size_t untracked_prefetches(const Server& server) { return server.let_go_ ? 1 : 0; }
};

inline const Counters& counters_testonly(const Server& server) { return ServerView_testonly::counters(server); }
inline std::size_t untracked_prefetches_testonly(const Server& server) {
  return ServerView_testonly::untracked_prefetches(server);
}

}  // namespace serve
