#include "marrowvale/common/error_chain.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "marrowvale/common/read_error.hpp"

using marrowvale::common::error_messages;
using marrowvale::common::ErrorRef;
using marrowvale::common::IoError;
using marrowvale::common::ReadError;
using marrowvale::common::render_error_chain;

namespace {

// A chain of plain texts, outermost first, for walking and rendering.
struct Link {
  std::string text;
  std::shared_ptr<Link> next;
  std::string message() const { return text; }
  std::optional<ErrorRef> cause() const {
    if (next) return ErrorRef(*next);
    return std::nullopt;
  }
};

std::shared_ptr<Link> chain_of(std::vector<std::string> texts) {
  std::shared_ptr<Link> head;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it)
    head = std::make_shared<Link>(Link{*it, head});
  return head;
}

}  // namespace

TEST(ErrorChain, WalksEveryMessageOutermostFirst) {
  const auto link = chain_of({"outer", "IO error: gone", "gone"});
  EXPECT_EQ(error_messages(*link), (std::vector<std::string>{"outer", "IO error: gone", "gone"}));
  // A type without cause() ends the chain.
  const IoError io = IoError::unexpected_eof();
  EXPECT_EQ(error_messages(io), (std::vector<std::string>{"failed to fill whole buffer"}));
  const ReadError read = ReadError::end_of_data();
  EXPECT_FALSE(ErrorRef(read).cause());
}

TEST(ErrorChain, RendersEachDistinctMessageOnce) {
  struct Row {
    std::vector<std::string> chain;
    std::string rendered;
  };
  const Row rows[] = {
      {{"alone"}, "p: alone"},
      {{"outer", "inner"}, "p: outer\n  caused by: inner"},
      // The message already quotes its cause.
      {{"IO error: failed to fill whole buffer", "failed to fill whole buffer"},
       "p: IO error: failed to fill whole buffer"},
      {{"same", "same"}, "p: same"},
      // A skipped cause leaves the line above as it was: the next cause is
      // compared with what was printed last.
      {{"mount a.mva", "IO error: Too many open files", "Too many open files"},
       "p: mount a.mva\n  caused by: IO error: Too many open files"},
      {{"load catalog", "failed to parse table", "failed to fill whole buffer"},
       "p: load catalog\n  caused by: failed to parse table\n  caused by: failed to fill whole "
       "buffer"},
      // Only a cause that ends the line above is a repetition.
      {{"gone: and more", "gone"}, "p: gone: and more\n  caused by: gone"},
      {{"x", "outer x"}, "p: x\n  caused by: outer x"},
  };
  for (const auto& row : rows) {
    const auto link = chain_of(row.chain);
    EXPECT_EQ(render_error_chain("p: ", *link), row.rendered) << row.chain.front();
  }
}
