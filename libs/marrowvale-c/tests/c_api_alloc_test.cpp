// Running out of memory anywhere inside a C call ends that call with a status
// that says so, never with a crash, a leak or wrong bytes. A replaced global
// operator new fails the Nth allocation made inside C calls (once, or from
// then on); the sweep goes on until a run completes with no failure fired.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "marrowvale/content/asset.hpp"
#include "marrowvale/dat/signing.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/marrowvale.h"
#include "test_support.hpp"

namespace {

// Allocations left before one fails, counted only while armed.
std::atomic<bool> g_armed{false};
std::atomic<long> g_left{-1};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_fired{false};

void* allocate(std::size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    const long left = g_left.fetch_sub(1);
    if (left == 0 || (left < 0 && g_persistent && g_fired)) {
      g_fired = true;
      throw std::bad_alloc();
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// What a run of the sequence below produced, to compare with a run without faults.
struct Results {
  std::vector<std::uint8_t> payload;
  std::string json;
  std::string pose;
  std::size_t listed = 0, viewed = 0;
  std::uint64_t checked = 0;
  std::vector<std::uint8_t> repo_payload;
  bool wrote = false;
  friend bool operator==(const Results&, const Results&) = default;
};

// Runs C calls armed; the first failure ends the run, after checking that it
// is one of memory.
class Run {
 public:
  bool call(const std::function<mv_status(mv_error**)>& c) {
    if (failed_) return false;
    mv_error* err = nullptr;
    g_armed = true;
    const mv_status status = c(&err);
    g_armed = false;
    if (status == MV_OK) {
      EXPECT_EQ(err, nullptr);
      return true;
    }
    failed_ = true;
    const std::string long_form = mv_error_long_form(err, nullptr);
    // Decoders report memory as the read error of ENOMEM, the rest as its own status.
    const bool about_memory = status == MV_E_OUT_OF_MEMORY ||
                              long_form.find("Cannot allocate memory") != std::string::npos;
    EXPECT_TRUE(about_memory) << mv_status_name(status) << ": " << long_form;
    EXPECT_TRUE(g_fired.load()) << "a failure with no allocation refused: " << long_form;
    // Without memory for the error object, the status alone.
    if (err == nullptr) {
      EXPECT_EQ(status, MV_E_OUT_OF_MEMORY);
    }
    mv_error_free(err);
    return false;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Every kind of call once: open, read, walk, decode, resolve, verify, mount,
// write signed. `token` is one the sample's emote catalog holds.
std::optional<Results> sequence(const std::vector<std::uint8_t>& archive, const fs::path& dir,
                                const std::string& token) {
  Results r;
  Run run;
  mv_options* options = nullptr;
  mv_archive* a = nullptr;
  mv_iter* it = nullptr;
  mv_emotes* emotes = nullptr;
  mv_repo* repo = nullptr;
  mv_writer* w = nullptr;
  void* out = nullptr;
  void* repo_out = nullptr;
  char* json = nullptr;
  std::size_t len = 0, repo_len = 0;
  const char* pose = nullptr;
  // Walks `it` to its end, counting the entries; frees it.
  const auto walk = [&](std::size_t& count) {
    for (int done = 0;;) {
      if (!run.call([&](mv_error** e) { return mv_iter_next(it, &done, e); }) || done) break;
      if (!run.call([&](mv_error** e) {
            return mv_iter_entry(it, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 e);
          }))
        break;
      ++count;
    }
    mv_iter_free(it);
    it = nullptr;
    return !run.failed();
  };
  const std::string file = (dir / "assets.mva").string();
  const std::string target = (dir / "out" / "written.mva").string();
  const std::string key = (dir / "k").string();
  const std::function<bool()> steps[] = {
      [&] { return run.call([&](mv_error** e) { return mv_options_create(&options, e); }); },
      [&] {
        return run.call(
            [&](mv_error** e) { return mv_options_set_u64(options, MV_OPT_OVERWRITE, 1, e); });
      },
      [&] {
        return run.call([&](mv_error** e) {
          return mv_options_set_signing_key(options, key.data(), key.size(), e);
        });
      },
      [&] {
        return run.call([&](mv_error** e) {
          return mv_archive_open_memory(archive.data(), archive.size(), options, &a, e);
        });
      },
      [&] {
        return run.call([&](mv_error** e) {
          return mv_archive_read_alloc(a, "eor/portal", 10, 0x0E000004, &out, &len, e);
        });
      },
      [&] {
        return run.call(
            [&](mv_error** e) { return mv_archive_iter_open(a, nullptr, 0, 0, &it, e); });
      },
      [&] { return walk(r.listed); },
      [&] {
        return run.call([&](mv_error** e) {
          return mv_archive_decode_json(a, MV_RECORD_CHATPOSE, &json, nullptr, e);
        });
      },
      [&] { return run.call([&](mv_error** e) { return mv_archive_emotes_open(a, &emotes, e); }); },
      [&] {
        return run.call([&](mv_error** e) {
          return mv_emotes_resolve(emotes, token.data(), token.size(), &pose, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, e);
        });
      },
      [&] {
        return run.call([&](mv_error** e) {
          return mv_archive_verify(a, nullptr, nullptr, &r.checked, nullptr, e);
        });
      },
      // From the file: libstdc++ 12 lists a directory inside a noexcept
      // function that allocates, so no fault may be injected there.
      [&] {
        const char* source = file.data();
        const std::size_t file_len = file.size();
        return run.call([&](mv_error** e) {
          return mv_repo_open_sources(1, &source, &file_len, nullptr, &repo, e);
        });
      },
      [&] {
        return run.call([&](mv_error** e) {
          return mv_repo_read_alloc(repo, "eor/portal", 10, 0x0E000018, &repo_out, &repo_len, e);
        });
      },
      [&] {
        return run.call(
            [&](mv_error** e) { return mv_repo_view_open(repo, nullptr, 0, 0, &it, e); });
      },
      [&] { return walk(r.viewed); },
      [&] { return run.call([&](mv_error** e) { return mv_writer_create(options, &w, e); }); },
      [&] {
        return run.call(
            [&](mv_error** e) { return mv_writer_add(w, "eor/cell", 8, 1, 0, out, len, 0, e); });
      },
      [&] {
        return run.call(
            [&](mv_error** e) { return mv_writer_write(w, target.data(), target.size(), e); });
      },
  };
  for (const auto& step : steps)
    if (!step()) break;
  if (!run.failed()) {
    const auto* p = static_cast<const std::uint8_t*>(out);
    r.payload.assign(p, p + len);
    const auto* q = static_cast<const std::uint8_t*>(repo_out);
    r.repo_payload.assign(q, q + repo_len);
    r.json = json;
    r.pose = pose;
    r.wrote = true;
  }
  mv_free(out);
  mv_free(repo_out);
  mv_free(json);
  mv_iter_free(it);
  mv_writer_free(w);
  mv_repo_free(repo);
  mv_emotes_free(emotes);
  mv_archive_free(a);
  mv_options_free(options);
  if (run.failed()) return std::nullopt;
  return r;
}

}  // namespace

TEST(AllocationFailure, EveryCallEndsWithMemoryOrTheRightAnswer) {
  TempDir dir;
  ASSERT_TRUE(marrowvale::forge::write_sample_archive(dir / "assets.mva"));
  fs::create_directory(dir / "out");
  ASSERT_TRUE(marrowvale::dat::SigningKey::generate()->save(dir / "k", false));
  const auto archive = test_support::read_file(dir / "assets.mva");
  const auto reader = marrowvale::dat::MvaReader::open(dir / "assets.mva");
  ASSERT_TRUE(reader);
  const auto catalog = marrowvale::content::read_soul_emote_catalog(*reader);
  ASSERT_TRUE(catalog && !catalog->tokens().empty());
  const std::string token = catalog->tokens().begin()->first;
  const auto clean = sequence(archive, dir.path(), token);
  ASSERT_TRUE(clean);
  ASSERT_EQ(clean->listed, 6u);
  ASSERT_TRUE(clean->wrote);
  for (const bool persistent : {false, true}) {
    g_persistent = persistent;
    long n = 0;
    for (;; ++n) {
      g_fired = false;
      g_left = n;
      const auto got = sequence(archive, dir.path(), token);
      g_left = -1;
      if (got) {
        EXPECT_EQ(*got, *clean) << "allocation " << n << (persistent ? " on" : "");
      }
      if (!g_fired) break;
      if (HasFailure()) break;
    }
    EXPECT_GT(n, 100) << "the sequence allocates";
    std::printf("%s failure: %ld allocation points swept\n", persistent ? "persistent" : "one", n);
  }
}
