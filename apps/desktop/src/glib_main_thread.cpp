/*
 * Queues jobs from any thread and runs them on the GLib main loop, with at most one idle source
 * scheduled at a time.
 */
#include "bramble/desktop/glib_main_thread.hpp"

#include <glib.h>

namespace bramble::desktop {

void GlibMainThread::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainThread::drain, this, nullptr);
  }
}

// Jobs run outside the lock, so a job may post more, and those run in the same pass. scheduled_ is
// cleared under the lock as the source is removed, so a post that comes later schedules a new one.
int GlibMainThread::drain(void* self_pointer) {
  auto* self = static_cast<GlibMainThread*>(self_pointer);
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(self->mutex_);
      if (self->jobs_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(self->jobs_.front());
      self->jobs_.pop_front();
    }
    job();
  }
}

}  // namespace bramble::desktop
