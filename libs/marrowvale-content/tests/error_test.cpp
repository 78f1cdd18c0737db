/*
 * Checks how content::Error builds and renders its chain of causes. Each error holds its messages
 * outermost first; Error::wrap puts a new message in front of an existing error, and the dat or
 * read error at the bottom can still be fetched after any number of wraps. long_form prints the
 * chain with "caused by:" lines and debug prints it as a quoted list.
 */
#include <gtest/gtest.h>

#include "marrowvale/content/error.hpp"

using namespace marrowvale;
using content::Error;

TEST(ContentError, ChainsOutermostFirst) {
  const Error plain("just this");
  EXPECT_EQ(plain.message(), "just this");
  EXPECT_EQ(plain.chain().size(), 1u);
  EXPECT_EQ(plain.dat_error(), nullptr);

  // A DatError wrapping a PathError gives two chain entries: the DatError's own message, which
  // already quotes the OS text, and then the IoError beneath it.
  const Error from_path(
      dat::DatError(dat::dat_error::PathError{"/x.mva", dat::IoError::from_errno(2)}));
  EXPECT_EQ(from_path.chain(),
            (std::vector<std::string>{
                "Failed to open file at /x.mva: No such file or directory (os error 2)",
                "No such file or directory (os error 2)"}));
  ASSERT_NE(from_path.dat_error(), nullptr);
  EXPECT_EQ(from_path.dat_error()->kind(), dat::DatError::Kind::PathError);

  // Two wraps over an end-of-data ReadError give a three-entry chain. read_error() still finds the
  // innermost cause through both wraps.
  const Error wrapped =
      Error::wrap("outer", Error::wrap("middle", Error(dat::ReadError::end_of_data())));
  EXPECT_EQ(wrapped.message(), "outer");
  // long_form joins the chain with a newline and two spaces before each "caused by:".
  EXPECT_EQ(wrapped.long_form(),
            "outer\n  caused by: middle\n  caused by: failed to fill whole buffer");
  ASSERT_NE(wrapped.read_error(), nullptr);
  EXPECT_TRUE(wrapped.read_error()->is_end_of_data());
  EXPECT_EQ(wrapped.debug(),
            "Error { chain: [\"outer\", \"middle\", \"failed to fill whole buffer\"] }");
}

TEST(ContentError, KeepsItsCausesAsObjectsAndRendersEachMessageOnce) {
  // A DatError's message already quotes its cause.
  const Error from_path(
      dat::DatError(dat::dat_error::PathError{"/x.mva", dat::IoError::from_errno(2)}));
  // Even though the chain has two entries here, long_form prints only the first, because the
  // second is already quoted inside it. Compare the mount case below, where each message is
  // printed once.
  EXPECT_EQ(from_path.long_form(),
            "Failed to open file at /x.mva: No such file or directory (os error 2)");

  // The chain is the context, the DatError and its IoError, which makes three entries. long_form
  // leaves out the IoError because the DatError's "IO error: ..." text already contains it.
  const Error mount = Error::wrap("Could not mount MVA archive a.mva",
                                  Error(dat::DatError(dat::IoError::from_errno(24))));
  EXPECT_EQ(mount.chain().size(), 3u);
  EXPECT_EQ(mount.long_form(),
            "Could not mount MVA archive a.mva\n  caused by: IO error: Too many open files (os "
            "error 24)");
  // The innermost DatError stays inspectable under the context.
  ASSERT_NE(mount.dat_error(), nullptr);
  EXPECT_EQ(mount.dat_error()->kind(), dat::DatError::Kind::Io);
  // A copy keeps the same chain, so its debug rendering is identical.
  const Error copy = mount;
  EXPECT_EQ(copy.debug(), mount.debug());
}
