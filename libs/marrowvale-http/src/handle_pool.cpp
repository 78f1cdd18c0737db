#include "handle_pool.hpp"

#include <utility>

namespace marrowvale::http::detail {

EasyHandle HandlePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      EasyHandle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return EasyHandle(curl_easy_init());
}

void HandlePool::give_back(EasyHandle h) {
  // Forgets this request's pointers; keeps the connection for the next one.
  curl_easy_reset(h.get());
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(h));
      return;
    }
  }
  // Closed here, out of the lock, when the pool is full.
}

}  // namespace marrowvale::http::detail
