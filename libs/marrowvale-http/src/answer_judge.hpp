#pragma once
// The answer judge of an HTTP source: what one range request asked for,
// what came back, and whether that is the bytes asked for, of the version
// opened; if not, why, and whether another attempt may help.

#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "validator.hpp"

namespace marrowvale::http::detail {

/// One range request: bytes [first, last] of the archive, inclusive.
struct Request {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> length;  ///< the archive's length, once known
  bool opening = false;                 ///< the first request, which learns the length
};

/// What came back for one request: the final answer's status and header
/// fields (a redirect's are dropped when the next answer's status line
/// arrives) and what happened to its body. Filled by read_header_line(),
/// settle_status() and the body callback, then judged.
struct Answer {
  long status = 0;     ///< libcurl's response code, once settled
  std::string reason;  ///< from the status line, when its code is `status`
  std::string etag, last_modified, content_range;  ///< as received, or empty
  std::string content_type;                        ///< as received, or empty
  std::optional<std::uint64_t> content_length;
  bool body_started = false;  ///< header lines after this are not read
  std::uint64_t received = 0;
  bool overflow = false;      ///< more body than asked for
  bool refused = false;       ///< not a 206: body not read
  std::string range_problem;  ///< Content-Range did not match the request

  bool next_is_status_line = true;  ///< after a blank line: another answer follows
  long status_line_code = 0;        ///< the code the last status line gave
};

/// Reads one header line as libcurl hands it over (line end included) into
/// `a`. The first line of each header block is a status line and starts a
/// new answer (after a redirect or a 1xx); its code is kept only to vouch for
/// its reason phrase. Lines once the body has started (chunked trailers) are
/// ignored. Fields read: ETag, Last-Modified, Content-Range, Content-Length.
void read_header_line(Answer& a, std::string_view line);

/// Sets the status to libcurl's response code (CURLINFO_RESPONSE_CODE); the
/// reason phrase is dropped unless the status line gave that same code.
void settle_status(Answer& a, long response_code);

/// A parsed Content-Range: "bytes A-B/T" or "bytes */T"; T may be "*".
struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  std::optional<std::uint64_t> total;
};

/// `value` as a Content-Range, or nothing when malformed.
std::optional<ContentRange> parse_content_range(std::string_view value);

/// The bytes a 206 carries and the archive's length it states.
struct StatedRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

/// The range `a` (a 206) states, when it is the range `r` asked for (cut at
/// the end of the archive) and agrees with the archive's length and the
/// Content-Length; otherwise what is wrong, as "a 206 answer without
/// Content-Range" and the like.
std::expected<StatedRange, std::string> check_content_range(const Request& r, const Answer& a);

/// One part of a multipart/byteranges body: bytes [first, first + data.size()).
struct BodyPart {
  std::uint64_t first = 0;
  std::span<const std::uint8_t> data;
};

/// The parts of a 206 answer to a request for several ranges: a
/// multipart/byteranges body split at its boundary, each part with the range
/// its Content-Range states, or the one range of a plain 206 (a server may
/// merge ranges, or serve only one). Every part must state the archive's
/// `length` and lie within `body`; nothing when any does not.
std::optional<std::vector<BodyPart>> split_byteranges(const Answer& a,
                                                      std::span<const std::uint8_t> body,
                                                      std::uint64_t length);

/// A failure of one attempt, and whether another attempt may help.
struct Failure {
  std::string what;
  bool retry = false;
};

/// The judge: whether answer `a` to request `r`, with libcurl's result `rc`
/// and its error text `curl_detail`, holds the bytes asked for, of the
/// version `validator` identifies (an empty one when opening). On success,
/// the archive's length the answer states (0 for an empty file, which has no
/// range to send). Pure: reads only its arguments.
std::expected<std::uint64_t, Failure> judge(const Request& r, const Answer& a, CURLcode rc,
                                            std::string_view curl_detail,
                                            const Validator& validator, unsigned max_redirects);

}  // namespace marrowvale::http::detail
