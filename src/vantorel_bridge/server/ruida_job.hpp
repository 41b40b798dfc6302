// The state of a session's Ruida job. Only the Ruida requests (ruida_routes.cpp)
// start, stop and read it; the session's cleanup ends it.
#pragma once
#include "vantorel_bridge/core/aio.hpp"

namespace vb::server {

struct RuidaJob {
  // Read by the running job before each chunk: cleared when a job is sent,
  // set by "ruida_stop" and by end(). It belongs to the session, not to a
  // link, and so outlives a replaced link.
  bool ruida_abort = false;
  // The runner of the latest job; kept after it has ended.
  Task job_task;

  bool running() const { return job_task.valid() && !job_task.done(); }
  // A running job: sets ruida_abort, then requests its runner's cancellation,
  // without waiting for it. Nothing otherwise.
  void end() {
    if (!running()) return;
    ruida_abort = true;
    job_task.cancel();
  }
};

}  // namespace vb::server
