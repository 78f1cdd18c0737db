#include "context.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <new>
#include <system_error>

#include "marrowvale/common/error_chain.hpp"
#if MVA_HTTP
#include "marrowvale/http/http_source.hpp"
#endif

namespace mva {

namespace {

int report(const Failure& f, const Context& cx) {
  print_error(f.error, cx);
  return f.status;
}

Status run_guarded(const Command& command, const Context& cx) {
  try {
    return command(cx);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::filesystem::filesystem_error& e) {
    // A name the system cannot convert (on Windows, outside its code page).
    return fail(std::string(e.what()));
  } catch (const std::system_error& e) {
    // fmt reports a failed write to standard output this way.
    return fail(fmt::format("cannot write to standard output: {}", e.what()));
  } catch (const std::exception& e) {
    // On Windows fmt converts what it prints to a console, and refuses text
    // that is not UTF-8, such as a name given in the system's code page.
    return fail(fmt::format("cannot print: {}", e.what()));
  }
}

}  // namespace

marrowvale::content::MountOptions Context::mount_options() const {
#if MVA_HTTP
  return {.memory_mapped = false, .limits = limits, .open_url = marrowvale::http::url_opener()};
#else
  return {.memory_mapped = false, .limits = limits, .open_url = {}};
#endif
}

void print_error(const Error& error, const Context& cx) {
  // The report first, so the error follows it when both go to one file.
  std::fflush(cx.out);
  std::fprintf(cx.err, "%s\n",
               marrowvale::common::render_error_chain("mva: error: ", error).c_str());
}

int execute(const Command& command, const Context& cx) {
  const Status status = run_guarded(command, cx);
  if (!status) return report(status.error(), cx);
  // Output lost to a full disk or a closed pipe is a failure, not a success.
  if (std::fflush(cx.out) != 0 || std::ferror(cx.out))
    return report(Failure{Error("cannot write to standard output")}, cx);
  return *status;
}

}  // namespace mva
