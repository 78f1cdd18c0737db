// mva serve: the explorer of a stack of archives, in a browser.

#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "commands.hpp"
#include "serve/explorer.hpp"
#include "serve/guard.hpp"
#include "serve/server.hpp"
#include "sources.hpp"

// Lets posix_spawnp pass this process's environment to xdg-open.
extern char** environ;

namespace mva {

namespace content = marrowvale::content;

namespace {

Result<content::ContentRepository> mount(std::span<const std::string> sources,
                                         const content::MountOptions& options) {
  for (const auto& s : sources) {
    // Standard input is refused before any archive is mounted.
    if (s == STDIO_NAME) return usage_error("serve reads no archive from standard input (-)");
  }
  auto repo = content::ContentRepository::from_sources(sources, options);
  if (!repo) return fail(std::move(repo).error());
  return std::move(*repo);
}

std::string url_of(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", address, v6 ? "]" : "", port);
}

// Hands `url` to the desktop's browser, without waiting for it.
void open_browser(const std::string& url, const Context& cx) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  // The child is never waited for. A failure to start only prints a note, and serving goes on.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    std::fprintf(cx.err, "mva: note: cannot start xdg-open; open %s by hand\n", url.c_str());
  }
}

// Stops `server` on SIGINT or SIGTERM. The signals are blocked in every
// thread and taken here by sigwait, so the stop runs in an ordinary thread.
class SignalStop {
 public:
  explicit SignalStop(serve::Server& server) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this, &server] {
      int sig = 0;
      ::sigwait(&set_, &sig);
      // done_ tells the destructor's own wake-up apart from a real signal, so that wake-up does
      // not stop the server again.
      if (!done_) server.stop();
    });
  }
  ~SignalStop() {
    done_ = true;
    ::pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  sigset_t set_{}, old_{};
  std::atomic<bool> done_ = false;
  std::thread waiter_;
};

}  // namespace

Status run_serve(const ServeArgs& a, const Context& cx) {
  if (a.sources.empty() && a.diff.empty())
    return usage_error("serve needs a SOURCE, or --diff OLD NEW");
  // Every payload the explorer reads is checked whole, its checksum too.
  auto options = cx.mount_options();
  options.limits.verify_checksums = true;
  serve::ExplorerSources sources;
  sources.limits = options.limits;
  // With only --diff, the main stack is NEW, the second --diff source.
  sources.names = a.sources.empty() ? std::vector<std::string>{a.diff[1]} : a.sources;
  auto stack = mount(sources.names, options);
  if (!stack) return fail(std::move(stack).error());
  sources.stack = std::move(*stack);
  for (const auto& s : sources.stack.skipped()) {
    std::fprintf(cx.err, "mva: warning: skipped %s: %s\n",
                 marrowvale::dat::display_path(s.path).c_str(), s.reason.c_str());
  }
  if (!a.diff.empty()) {
    // Each side of the diff is mounted alone as a one-element span, with the same
    // checksum-verifying options.
    auto old_stack = mount({&a.diff[0], 1}, options);
    if (!old_stack) return fail(std::move(old_stack).error());
    auto new_stack = mount({&a.diff[1], 1}, options);
    if (!new_stack) return fail(std::move(new_stack).error());
    sources.diff = serve::ExplorerSources::Diff{a.diff[0], a.diff[1], std::move(*old_stack),
                                                std::move(*new_stack)};
  }
  const serve::Explorer explorer(std::move(sources));
  // Burst is twice the rate, so the default of 200 per second allows 400 requests at once.
  serve::Server server(explorer, {.bind = a.bind,
                                  .port = a.port,
                                  .allow_hosts = a.allow_hosts,
                                  .requests_per_second = a.rate,
                                  .burst = 2 * a.rate});
  // Binding happens before the URL is printed, so a port of 0 is replaced by the port actually
  // bound.
  auto port = server.bind();
  if (!port) return fail(std::move(port).error());
  if (!serve::is_loopback(a.bind)) {
    std::fprintf(cx.err,
                 "mva: warning: serving on %s, which other machines may reach: the explorer has "
                 "no access control (bind 127.0.0.1 unless they should), and answers only to the "
                 "names given with --allow-host besides localhost and %s\n",
                 a.bind.c_str(), a.bind.c_str());
  }
  const std::string url = url_of(a.bind, *port);
  fmt::print(cx.out, "mva: serving {}\n", url);
  // Flushing shows the URL before run() blocks.
  std::fflush(cx.out);
  if (a.open) open_browser(url, cx);
  bool served = false;
  {
    // The scope destroys SignalStop, which joins the waiter and restores the mask, before the
    // result is checked.
    SignalStop stop(server);
    served = server.run();
  }
  if (!served) return fail(fmt::format("serving {} failed", url));
  return 0;
}

}  // namespace mva
