/*
 * Checks how each DatError kind is built, named and shown. The first table pairs a constructor
 * with its kind and display message; file ids print as eight uppercase hex digits. Later tests
 * cover source(), which gives monostate for kinds with no cause and an IoError pointer for a path
 * error, and the debug forms, which print ids in decimal and escape quotes. The last test shows an
 * invalid UTF-8 path rendered with a replacement character.
 */
#include <gtest/gtest.h>

#include "marrowvale/dat/error.hpp"

using namespace marrowvale::dat;
namespace de = dat_error;

// Each row builds the error in a different way: a static factory, a dat_error alternative
// converted implicitly, or an IoError/ReadError wrapped as Io or BinRead. Both kind() and
// message() must agree with the row.
TEST(DatError, MessageTemplatesAndKinds) {
  struct Row {
    DatError error;
    DatError::Kind kind;
    const char* message;
  };
  const Row rows[] = {
      {IoError::unexpected_eof(), DatError::Kind::Io, "IO error: failed to fill whole buffer"},
      {ReadError::end_of_data(), DatError::Kind::BinRead,
       "Binary read error: failed to fill whole buffer"},
      {DatError::not_found(0x1234), DatError::Kind::NotFound,
       "File ID 00001234 not found in provider"},
      {DatError::not_found(0xFFFFFFFF), DatError::Kind::NotFound,
       "File ID FFFFFFFF not found in provider"},
      {de::DuplicateId{0xAB}, DatError::Kind::DuplicateId, "Duplicate File ID 000000AB detected"},
      {de::DuplicateNamespacedId{"eor/portal", 0x0A000001}, DatError::Kind::DuplicateNamespacedId,
       "Duplicate namespaced file eor/portal:0A000001 detected"},
      {de::InvalidMagic{"MVA"}, DatError::Kind::InvalidMagic, "Invalid magic for format: MVA"},
      {de::UnsupportedVersion{3}, DatError::Kind::UnsupportedVersion, "Unsupported version: 3"},
      {DatError::invalid_namespace("namespace label cannot be empty"),
       DatError::Kind::InvalidNamespace, "Invalid namespace: namespace label cannot be empty"},
      {DatError::corruption("MVA namespace span overflow"), DatError::Kind::Corruption,
       "Corruption detected: MVA namespace span overflow"},
      {de::DecompressionFailed{0x0600002A}, DatError::Kind::DecompressionFailed,
       "Failed to recover compressed file 0600002A"},
      {de::PathError{"/no/such.mva", IoError::from_errno(2)}, DatError::Kind::PathError,
       "Failed to open file at /no/such.mva: No such file or directory (os error 2)"},
      {de::Other{"anything"}, DatError::Kind::Other, "Other error: anything"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.kind(), row.kind) << row.message;
    EXPECT_EQ(row.error.message(), row.message);
  }
}

TEST(DatError, SourceChain) {
  // Not-found, corruption and invalid-namespace errors carry no underlying cause, so source()
  // yields the empty monostate alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(DatError::not_found(1).source()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(DatError::corruption("x").source()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(DatError::invalid_namespace("x").source()));

  const DatError path = de::PathError{"/a", IoError::from_errno(13)};
  auto src = path.source();
  ASSERT_TRUE(std::holds_alternative<const IoError*>(src));
  // The path error's source is a pointer to the IoError it holds, so its OS code (13 here) can be
  // read back directly.
  EXPECT_EQ(std::get<const IoError*>(src)->os_code(), 13);
  EXPECT_EQ(path.source_message(), "Permission denied (os error 13)");

  const DatError io = IoError::write_zero();
  EXPECT_EQ(io.source_message(), "failed to write whole buffer");
  // For a binary read error, source_message adds the stream position in hex: an assertion at 16
  // reads "bad at 0x10".
  const DatError bin = ReadError::assertion(16, "bad");
  EXPECT_EQ(bin.source_message(), "bad at 0x10");
}

TEST(DatError, DebugForms) {
  // Debug forms print file ids in decimal: 42 stays "NotFound(42)" and is not padded to hex the
  // way message() does it.
  EXPECT_EQ(DatError::not_found(42).debug(), "NotFound(42)");
  EXPECT_EQ(DatError(de::DuplicateNamespacedId{"eor/portal", 1}).debug(),
            "DuplicateNamespacedId { namespace: \"eor/portal\", file_id: 1 }");
  // Quotes inside the corruption text come back escaped inside a quoted debug string.
  EXPECT_EQ(DatError::corruption("a \"b\"").debug(), "Corruption(\"a \\\"b\\\"\")");
  EXPECT_EQ(DatError(IoError::unexpected_eof()).debug(),
            "Io(IoError { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
  EXPECT_EQ(DatError(de::PathError{"/x", IoError::from_errno(2)}).debug(),
            "PathError { path: \"/x\", source: IoError { kind: Os, code: 2, message: \"No such "
            "file or directory "
            "(os error 2)\" } }");
}

TEST(DatError, PathWithInvalidUtf8IsShownLossily) {
  const DatError e = de::PathError{std::filesystem::path(std::string("/tmp/a\xFF"
                                                                     "b.mva")),
                                   IoError::from_errno(2)};
  // The 0xFF byte in the path, which is not valid UTF-8, comes out as the three-byte UTF-8
  // replacement character. The bytes around it stay unchanged.
  EXPECT_EQ(e.message(),
            "Failed to open file at /tmp/a\xEF\xBF\xBD"
            "b.mva: No such file or directory (os error 2)");
}
