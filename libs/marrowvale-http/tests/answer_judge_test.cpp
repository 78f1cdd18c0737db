// The answer judge over tables of answers: what a header line sequence
// makes of an answer, and what the judge says of each answer (accepted with
// the archive's length, or the failure and whether a retry may help).

#include "answer_judge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using marrowvale::http::detail::Answer;
using marrowvale::http::detail::judge;
using marrowvale::http::detail::read_header_line;
using marrowvale::http::detail::Request;
using marrowvale::http::detail::settle_status;
using marrowvale::http::detail::Validator;

// The header lines libcurl hands over, "<body>" where the body starts.
Answer read_lines(const std::vector<std::string>& lines) {
  // Each line goes through read_header_line in order, as libcurl's header callback would hand it
  // over. The "<body>" marker only sets body_started, so the lines after it reach read_header_line
  // as trailers. The cases below check that those trailers leave the answer unchanged.
  Answer a;
  for (const auto& line : lines) {
    if (line == "<body>")
      a.body_started = true;
    else
      read_header_line(a, line);
  }
  return a;
}

// Each case gives the reason, ETag, Content-Range and status-line code that the last status line
// before the body, and the fields after it, should leave in the Answer. An empty string means the
// field was dropped or never sent.
TEST(HttpAnswer, HeaderLinesMakeTheFinalAnswerAndNothingAfterTheBodyCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string reason, etag, content_range;
    long status_line_code;
  };
  // This one Content-Range line of a 10-byte archive is shared by several cases, so their expected
  // content_range is always "bytes 0-9/10".
  const std::string cr = "Content-Range: bytes 0-9/10\r\n";
  // The 64- and 65-byte cases mark the bound on the reason phrase: 64 bytes of 'A' are kept whole,
  // while 65 leave the reason empty. A phrase with escape bytes is also dropped whole. In both
  // cases the status-line code 404 is still read.
  const std::vector<Case> cases{
      {"one answer",
       {"HTTP/1.1 206 Partial Content\r\n", "ETag: \"v1\"\r\n", cr, "\r\n"},
       "Partial Content",
       "\"v1\"",
       "bytes 0-9/10",
       206},
      {"names in any case, values trimmed",
       {"HTTP/1.1 206 Partial Content\r\n", "etag:  \"v1\" \r\n",
        "CONTENT-RANGE:\tbytes 0-9/10\r\n"},
       "Partial Content",
       "\"v1\"",
       "bytes 0-9/10",
       206},
      {"a redirect's fields are dropped",
       {"HTTP/1.1 301 Moved\r\n", "ETag: \"old\"\r\n", "Location: /b\r\n", "\r\n",
        "HTTP/1.1 206 Partial Content\r\n", cr, "\r\n"},
       "Partial Content",
       "",
       "bytes 0-9/10",
       206},
      {"a 100 Continue before the answer",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 206 Partial Content\r\n", cr, "\r\n"},
       "Partial Content",
       "",
       "bytes 0-9/10",
       206},
      {"HTTP/2: no reason phrase",
       {"HTTP/2 206 \r\n", "etag: \"v1\"\r\n", "content-range: bytes 0-9/10\r\n", "\r\n"},
       "",
       "\"v1\"",
       "bytes 0-9/10",
       206},
      {"a status line among the fields is no new answer",
       {"HTTP/1.1 206 Partial Content\r\n", "ETag: \"v1\"\r\n", "HTTP/1.1 200 OK\r\n", cr, "\r\n"},
       "Partial Content",
       "\"v1\"",
       "bytes 0-9/10",
       206},
      // The reason phrase reaches terminals: only short printable ASCII is kept.
      {"a reason phrase with escape sequences",
       {"HTTP/1.1 404 \x1b[31mRED\x07\r\n", "\r\n"},
       "",
       "",
       "",
       404},
      {"a reason phrase of a page",
       {"HTTP/1.1 404 " + std::string(65, 'A') + "\r\n", "\r\n"},
       "",
       "",
       "",
       404},
      {"a reason phrase of 64 bytes",
       {"HTTP/1.1 404 " + std::string(64, 'A') + "\r\n", "\r\n"},
       std::string(64, 'A'),
       "",
       "",
       404},
      {"trailers after the body",
       {"HTTP/1.1 206 Partial Content\r\n", "ETag: \"v1\"\r\n", cr, "\r\n", "<body>",
        "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK: x\r\n", "ETag: \"v2\"\r\n",
        "Content-Range: bytes 5-9/10\r\n", "\r\n", "HTTP/1.1 416 No\r\n"},
       "Partial Content",
       "\"v1\"",
       "bytes 0-9/10",
       206},
  };
  // SCOPED_TRACE adds the case name to any failure inside the loop, since all cases share one test
  // body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = read_lines(c.lines);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.etag, c.etag);
    EXPECT_EQ(a.content_range, c.content_range);
    EXPECT_EQ(a.status_line_code, c.status_line_code);
    EXPECT_EQ(a.status, 0);  // only libcurl's response code sets it
  }
}

// settle_status stores libcurl's response code as the status. The reason is kept only while
// status_line_code matches that code. Here the line said 206, so settling with 200 clears "Partial
// Content".
TEST(HttpAnswer, TheStatusIsLibcurlsAndTheReasonOnlyWhenItsLineAgrees) {
  Answer a = read_lines({"HTTP/1.1 206 Partial Content\r\n", "\r\n"});
  settle_status(a, 206);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.reason, "Partial Content");
  settle_status(a, 200);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.reason, "");
}

// An answer as the callbacks leave it.
Answer answer(long status, std::string reason, std::string content_range,
              std::uint64_t received = 0, bool body_started = true) {
  // Only these five fields are set. Every other field (etag, content_length, range_problem,
  // overflow, refused) keeps the Answer's default, and the cases change them through `with`.
  Answer a;
  a.status = status;
  a.reason = std::move(reason);
  a.content_range = std::move(content_range);
  a.received = received;
  a.body_started = body_started;
  return a;
}

TEST(HttpJudge, EachAnswerIsAcceptedOrRefusedWithItsReason) {
  // 300 KiB is 307200 bytes, the archive length that every accepted case returns unless it gives
  // another.
  constexpr std::uint64_t kLen = 300 * 1024;
  const std::string len = std::to_string(kLen);
  // A request of bytes 0-16383 is checked against the known length. The `open` request has no
  // length yet and its flag set, so any length the answer states is accepted there.
  const Request read{0, 16383, kLen, false};
  const Request open{0, 16383, std::nullopt, true};
  // Bytes 294912-311295 run past 307199, the last byte. A sound answer therefore covers
  // 294912-307199, 307200 - 294912 = 12288 bytes, and is still accepted.
  const Request tail{294912, 311295, kLen, false};  // past the end of the archive
  const Validator none;
  // Validators are built from an ETag and an empty second value. `weak` carries the W/ prefix, and
  // `none` is the default, which compares with nothing.
  const Validator v1 = Validator::from_answer("\"v1\"", "");
  const Validator weak = Validator::from_answer("W/\"v1\"", "");
  // The trailing space lets each case append its parenthesised detail, such as the old and new
  // ETag.
  const std::string changed = "archive changed on the server since it was opened ";
  // This is the Content-Range that exactly matches `read`: "bytes 0-16383/307200".
  const std::string sound = "bytes 0-16383/" + len;
  struct Case {
    const char* name;
    Request request;
    Answer answer;
    // An empty `expected` means the judge must accept the answer and return `length`. The
    // empty-file cases set `length` to 0. Only the cases that list `true` expect a retry.
    CURLcode rc = CURLE_OK;
    const Validator* validator = nullptr;  // none when null
    std::string expected = {};             // empty: accepted
    bool retry = false;
    std::uint64_t length = kLen;  // when accepted
  };
  // `with` takes its own copy of the answer, applies the mutation and returns it. A case can thus
  // set one odd field inline without another helper.
  auto with = [](Answer a, auto&& change) {
    change(a);
    return a;
  };
  const std::vector<Case> cases{
      {"a sound 206", read, answer(206, "Partial Content", sound, 16384)},
      {"a sound 206 when opening", open, answer(206, "Partial Content", sound, 16384)},
      {"the last block, cut at the end", tail,
       answer(206, "Partial Content", "bytes 294912-307199/" + len, 12288)},
      {"a sound 206 of the version opened", read,
       with(answer(206, "Partial Content", sound, 16384), [](Answer& a) { a.etag = "\"v1\""; }),
       CURLE_OK, &v1},
      {"a 206 whose body started without Content-Range", read,
       answer(206, "Partial Content", "", 16384), CURLE_OK, nullptr,
       "server sent a 206 answer without Content-Range"},
      {"a 206 without a body or Content-Range", read, answer(206, "Partial Content", "", 0, false),
       CURLE_OK, nullptr, "server sent a 206 answer without Content-Range"},
      {"a 206 without the bytes sent", read, answer(206, "Partial Content", "bytes */" + len),
       CURLE_OK, nullptr, "server sent a malformed Content-Range \"bytes */" + len + "\""},
      {"a 206 without the length", read, answer(206, "Partial Content", "bytes 0-16383/*"),
       CURLE_OK, nullptr,
       "server sent a Content-Range without the archive's length \"bytes 0-16383/*\""},
      {"a 206 of other bytes", read, answer(206, "", "bytes 1-16384/" + len, 16384), CURLE_OK,
       nullptr,
       "server sent Content-Range \"bytes 1-16384/" + len + "\" for a request of bytes 0-16383"},
      {"a 206 of another length", read, answer(206, "", "bytes 0-16383/5", 16384), CURLE_OK,
       nullptr,
       "server sent a length of 5 bytes where the archive had " + len +
           " (replaced on the server?)"},
      {"a 206 whose Content-Length disagrees", read,
       with(answer(206, "", sound, 16384), [](Answer& a) { a.content_length = 20000; }), CURLE_OK,
       nullptr, "server sent Content-Length 20000 with Content-Range \"" + sound + "\""},
      {"a 206 cut short", read, answer(206, "", sound, 100), CURLE_OK, nullptr,
       "answer ended after 100 of the 16384 bytes announced for bytes 0-16383"},
      {"a 206 of another ETag", read,
       with(answer(206, "", sound, 16384), [](Answer& a) { a.etag = "\"v2\""; }), CURLE_OK, &v1,
       changed + "(ETag \"v1\" is now \"v2\")"},
      {"a 206 of another weak ETag", read,
       with(answer(206, "", sound, 16384), [](Answer& a) { a.etag = "W/\"v2\""; }), CURLE_OK, &weak,
       changed + "(ETag W/\"v1\" is now W/\"v2\")"},
      {"a 206 without the weak ETag", read, answer(206, "", sound, 16384), CURLE_OK, &weak,
       changed + "(ETag W/\"v1\" is now absent)"},
      {"the range refused by the body callback", read,
       with(answer(206, "", sound), [](Answer& a) { a.range_problem = "something odd"; }),
       CURLE_WRITE_ERROR, nullptr, "server sent something odd"},
      {"more body than asked for", read,
       with(answer(206, "", sound, 16384), [](Answer& a) { a.overflow = true; }), CURLE_WRITE_ERROR,
       nullptr, "server sent more than the bytes 0-16383 asked for"},
      {"no connection", read, answer(0, "", "", 0, false), CURLE_COULDNT_CONNECT, nullptr,
       "cannot connect: what libcurl said"},
      {"a time-out", read, answer(0, "", "", 0, false), CURLE_OPERATION_TIMEDOUT, nullptr,
       "timed out: what libcurl said"},
      {"too many redirects", read, answer(302, "Found", "", 0, false), CURLE_TOO_MANY_REDIRECTS,
       nullptr, "more than 5 redirects"},
      {"a body shorter than its Content-Length", read,
       with(answer(206, "", sound, 1000), [](Answer& a) { a.content_length = 16384; }),
       CURLE_PARTIAL_FILE, nullptr, "answer ended after 1000 of the 16384 body bytes announced"},
      {"a body shorter, no Content-Length", read, answer(206, "", sound, 1000), CURLE_PARTIAL_FILE,
       nullptr, "answer ended after 1000 of the ? body bytes announced"},
      {"a connection broken off", read, answer(206, "", sound, 1000), CURLE_RECV_ERROR, nullptr,
       "connection broken off: what libcurl said", true},
      {"nothing at all", read, answer(0, "", "", 0, false), CURLE_GOT_NOTHING, nullptr,
       "connection broken off: what libcurl said", true},
      {"a write error not ours", read, answer(206, "", sound, 10), CURLE_WRITE_ERROR, nullptr,
       "request failed: what libcurl said"},
      {"the whole file, refused", read,
       with(answer(200, "OK", ""), [](Answer& a) { a.refused = true; }), CURLE_WRITE_ERROR, nullptr,
       "server ignored the request for bytes 0-16383 and answered 200 OK with the whole file; "
       "refused (range requests are required)"},
      {"the whole new file (If-Range)", read,
       with(answer(200, "OK", ""),
            [](Answer& a) {
              // Once the new ETag is set, the 200 with the whole file is reported as an archive
              // change against v1, not as a server that ignored the range.
              a.refused = true;
              a.etag = "\"v2\"";
            }),
       CURLE_WRITE_ERROR, &v1, changed + "(ETag \"v1\" is now \"v2\")"},
      {"an empty file: 200 with nothing", open,
       with(answer(200, "OK", "", 0, false), [](Answer& a) { a.content_length = 0; }), CURLE_OK,
       nullptr, "", false, 0},
      {"an empty file: 416 */0", open, answer(416, "Range Not Satisfiable", "bytes */0", 0, false),
       CURLE_OK, nullptr, "", false, 0},
      {"416 */0 after opening", read, answer(416, "Range Not Satisfiable", "bytes */0", 0, false),
       CURLE_OK, nullptr,
       "server answered 416 Range Not Satisfiable to a request for bytes 0-16383"},
      {"416 of a file not empty", open,
       answer(416, "Range Not Satisfiable", "bytes */99", 0, false), CURLE_OK, nullptr,
       "server answered 416 Range Not Satisfiable to a request for bytes 0-16383"},
      {"412", read, answer(412, "Precondition Failed", "", 0, false), CURLE_OK, &v1,
       changed + "(answered 412 Precondition Failed)"},
      {"503", read, answer(503, "Service Unavailable", ""), CURLE_WRITE_ERROR, nullptr,
       "server answered 503 Service Unavailable to a request for bytes 0-16383", true},
      {"404 without a reason phrase", read, answer(404, "", ""), CURLE_OK, nullptr,
       "server answered 404 to a request for bytes 0-16383"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.answer;
    // A non-206 answer ending in CURLE_WRITE_ERROR is marked refused here, so cases such as the
    // 503 need not set it themselves. The table's own answers stay untouched because the loop
    // works on a copy.
    if (c.rc == CURLE_WRITE_ERROR && c.answer.status != 206) a.refused = true;
    // The fixed libcurl text "what libcurl said" shows where the judge quotes libcurl's message. A
    // null validator pointer falls back to `none`.
    const auto got = judge(c.request, a, c.rc, "what libcurl said",
                           c.validator != nullptr ? *c.validator : none, 5);
    if (c.expected.empty()) {
      // On an unexpected failure, the judge's message is printed so the cause is visible. ASSERT
      // stops the case before the value is read.
      ASSERT_TRUE(got) << got.error().what;
      EXPECT_EQ(*got, c.length);
    } else {
      // A refusal is checked by its exact text and by whether a retry may help; both must match.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what, c.expected);
      EXPECT_EQ(got.error().retry, c.retry);
    }
  }
}

}  // namespace

// A multipart/byteranges body as nginx sends it, split into its parts; a
// plain 206 is one part; any part that does not state a range of the archive
// within the body refuses the whole answer.
TEST(HttpByteranges, PartsAreSplitAtTheBoundaryOrTheAnswerIsRefused) {
  using marrowvale::http::detail::split_byteranges;
  // This is the archive length that every part's Content-Range must state, as "/1000".
  constexpr std::uint64_t kLength = 1000;
  // A part is a CRLF, then the "--" delimiter with the boundary, then its headers, a blank line
  // and the data. The next part's leading CRLF or the closing delimiter ends it.
  const auto part = [](std::string_view boundary, std::string_view range, std::string_view data) {
    return "\r\n--" + std::string(boundary) + "\r\nContent-Type: application/octet-stream\r\n" +
           "Content-Range: bytes " + std::string(range) + "/1000\r\n\r\n" + std::string(data);
  };
  // The two parts cover bytes 10-14 and 990-999 and are followed by the closing "--00000000001--"
  // delimiter. Without that delimiter the answer is refused, as the "no closing delimiter" case
  // shows.
  const std::string two = part("00000000001", "10-14", "hello") +
                          part("00000000001", "990-999", "0123456789") + "\r\n--00000000001--\r\n";
  struct Case {
    const char* name;
    std::string content_type, content_range, body;
    // Each pair holds a part's first archive offset and its data.
    std::vector<std::pair<std::uint64_t, std::string>> parts;  // empty: refused
  };
  // The media type and boundary are matched regardless of case and quotes, as the second case
  // shows. A body that is not multipart is taken as one part at its Content-Range. It is refused
  // when its length differs: "bytes 10-19" claims 10 bytes, but "hello" is 5.
  const std::vector<Case> cases{
      {"two parts",
       "multipart/byteranges; boundary=00000000001",
       "",
       two,
       {{10, "hello"}, {990, "0123456789"}}},
      {"quoted boundary",
       "Multipart/Byteranges; boundary=\"00000000001\"",
       "",
       two,
       {{10, "hello"}, {990, "0123456789"}}},
      {"one range answered plainly",
       "application/octet-stream",
       "bytes 10-14/1000",
       "hello",
       {{10, "hello"}}},
      {"plain answer shorter than its range", "", "bytes 10-19/1000", "hello", {}},
      {"plain answer of another archive length", "", "bytes 10-14/999", "hello", {}},
      {"no closing delimiter",
       "multipart/byteranges; boundary=00000000001",
       "",
       part("00000000001", "10-14", "hello"),
       {}},
      {"part longer than the body",
       "multipart/byteranges; boundary=00000000001",
       "",
       part("00000000001", "10-40", "hello") + "\r\n--00000000001--\r\n",
       {}},
      {"part of another archive length",
       "multipart/byteranges; boundary=00000000001",
       "",
       "\r\n--00000000001\r\nContent-Range: bytes 10-14/999\r\n\r\nhello\r\n--00000000001--\r\n",
       {}},
      {"part without its range",
       "multipart/byteranges; boundary=00000000001",
       "",
       "\r\n--00000000001\r\nContent-Type: text/plain\r\n\r\nhello\r\n--00000000001--\r\n",
       {}},
      {"other boundary", "multipart/byteranges; boundary=XYZ", "", two, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    a.content_type = c.content_type;
    a.content_range = c.content_range;
    // The std::string's characters are viewed as bytes without copying, since split_byteranges
    // takes a span of std::uint8_t.
    const std::span body(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size());
    // The answer supplies only the content type and content range. The body and kLength are passed
    // separately, and each result element gives its offset as `first` and its bytes as `data`.
    const auto got = split_byteranges(a, body, kLength);
    if (c.parts.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    // The count is asserted before the loop indexes `*got`, so a short result cannot be read past
    // its end.
    ASSERT_EQ(got->size(), c.parts.size());
    for (std::size_t k = 0; k < c.parts.size(); ++k) {
      EXPECT_EQ((*got)[k].first, c.parts[k].first);
      EXPECT_EQ(std::string((*got)[k].data.begin(), (*got)[k].data.end()), c.parts[k].second);
    }
  }
}
