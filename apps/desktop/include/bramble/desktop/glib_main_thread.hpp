#pragma once
// MainThread over the GLib main loop: posted jobs run in posting order on the thread that runs
// the default main context.
#include <deque>
#include <functional>
#include <mutex>

#include "bramble/desktop/command.hpp"

namespace bramble::desktop {

class GlibMainThread final : public MainThread {
 public:
  void post(std::function<void()> job) override;

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace bramble::desktop
