#pragma once
// The handle pool of an HTTP source: idle libcurl easy handles kept for the
// next request, so that it reuses their connections.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace marrowvale::http::detail {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
/// An owned libcurl easy handle.
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

/// At most `max_idle` idle easy handles, most recently returned first.
///
/// Safe for concurrent use by multiple threads: one mutex guards the idle
/// list, held only to take or return a handle, never during a request or
/// curl_easy_cleanup. A taken handle belongs to the caller, who returns it
/// with give_back() or simply drops it (closing its connections).
class HandlePool {
 public:
  explicit HandlePool(std::size_t max_idle) : max_idle_(max_idle) {}
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  /// An idle handle, or a new one; null when libcurl cannot make one (out of
  /// memory). The handle carries no options of an earlier request.
  EasyHandle take();

  /// Takes `h` back after a request: forgets that request's options (and its
  /// pointers into the caller's memory) but keeps its connection. Beyond
  /// `max_idle` idle handles, `h` is closed instead.
  void give_back(EasyHandle h);

 private:
  const std::size_t max_idle_;
  std::mutex mutex_;  // guards idle_
  std::vector<EasyHandle> idle_;
};

}  // namespace marrowvale::http::detail
