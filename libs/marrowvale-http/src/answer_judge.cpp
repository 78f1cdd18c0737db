/*
 * Judges the outcome of one HTTP range request from what was gathered during the transfer.
 * read_header_line is fed each header line and, with settle_status once libcurl reports the
 * response code, fills an Answer with the final answer's fields only. judge then checks the body
 * callback's findings, libcurl's result code and the status, in that order, and returns the
 * archive's length or a Failure that says whether a retry may help. check_content_range holds a
 * 206 to exactly the range asked for and the known length. split_byteranges cuts a
 * multipart/byteranges body into parts that each state a range within the archive.
 */
#include "answer_judge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace marrowvale::http::detail {

namespace {

// ASCII lowercasing; the cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the trailing side also strips CR and LF, since libcurl hands lines over with their line
// end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be digits: "", "12a", "-1", "+5" and values above 2^64 - 1
// (result_out_of_range) all give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The reason phrase goes into messages that reach a terminal: kept only when
// it is short printable ASCII, so a server cannot write escape sequences or
// pages of text there.
std::string reason_phrase(std::string_view text) {
  constexpr std::size_t kMaxReason = 64;
  if (text.size() > kMaxReason) return {};
  // Whether char is signed or not, every byte from 0x80 up fails one of these two tests.
  for (const char c : text)
    if (c < 0x20 || c > 0x7E) return {};
  return std::string(text);
}

}  // namespace

// Each blank line arms the next call to treat its line as a status line, so a redirect's or a
// 1xx's fields are wiped when the next answer starts.
void read_header_line(Answer& a, std::string_view raw) {
  // Chunked trailers, or anything else a server sends after the body, are
  // no part of the answer: a "HTTP/1.1 200 OK" there is no new answer.
  if (a.body_started) return;
  const std::string_view line = trim(raw);
  if (a.next_is_status_line) {
    // Clears every field, body counters included, keeping nothing of the previous header block.
    a = Answer{};
    a.next_is_status_line = false;
    if (line.substr(0, 5) == "HTTP/") {
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        const auto code = rest.substr(0, rest.find(' '));
        // "HTTP/1.1 206 Partial Content" gives code 206 and reason "Partial Content"; "HTTP/2 200"
        // gives 200 and no reason; a non-numeric code gives 0.
        a.status_line_code = static_cast<long>(parse_u64(code).value_or(0));
        if (rest.size() > code.size()) a.reason = reason_phrase(trim(rest.substr(code.size())));
      }
    }
    return;
  }
  if (line.empty()) {
    a.next_is_status_line = true;  // the end of this header block
    return;
  }
  const auto colon = line.find(':');
  // Lines without a colon are ignored; a repeated field keeps its last value.
  if (colon == std::string_view::npos) return;
  const std::string name = lower(trim(line.substr(0, colon)));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name == "etag") {
    a.etag = value;
  } else if (name == "last-modified") {
    a.last_modified = value;
  } else if (name == "content-range") {
    a.content_range = value;
  } else if (name == "content-length") {
    // An unparsable Content-Length is stored as nothing, the same as an absent one.
    a.content_length = parse_u64(value);
  } else if (name == "content-type") {
    a.content_type = value;
  }
}

void settle_status(Answer& a, long response_code) {
  a.status = response_code;
  // libcurl's code wins; the reason phrase survives only when its own status line gave that code.
  if (a.status_line_code != response_code) a.reason.clear();
}

std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = v.substr(0, slash), total = v.substr(slash + 1);
  ContentRange cr;
  if (total != "*") {
    cr.total = parse_u64(total);
    if (!cr.total) return std::nullopt;
  }
  if (span != "*") {
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = parse_u64(span.substr(0, dash)), b = parse_u64(span.substr(dash + 1));
    if (!a || !b || *a > *b) return std::nullopt;
    cr.range = std::pair{*a, *b};
  }
  if (!cr.range && !cr.total) return std::nullopt;
  return cr;
}

std::expected<StatedRange, std::string> check_content_range(const Request& r, const Answer& a) {
  if (a.content_range.empty()) return std::unexpected("a 206 answer without Content-Range");
  const auto cr = parse_content_range(a.content_range);
  if (!cr || !cr->range)
    return std::unexpected(fmt::format("a malformed Content-Range \"{}\"", a.content_range));
  if (!cr->total) {
    return std::unexpected(
        fmt::format("a Content-Range without the archive's length \"{}\"", a.content_range));
  }
  const std::uint64_t total = *cr->total;
  // While opening, the length is unknown and any total is accepted.
  if (r.length && total != *r.length) {
    return std::unexpected(
        fmt::format("a length of {} bytes where the archive had {} (replaced on the server?)",
                    total, *r.length));
  }
  // The request is cut at the archive's end: bytes 0-65535 of a 1000-byte archive must come back
  // as 0-999, announcing 1000 bytes. The total == 0 test keeps total - 1 from wrapping, and the
  // next check rejects a 206 for an empty archive.
  const std::uint64_t want_last = std::min(r.last, total == 0 ? 0 : total - 1);
  if (total == 0 || cr->range->first != r.first || cr->range->second != want_last) {
    return std::unexpected(fmt::format("Content-Range \"{}\" for a request of bytes {}-{}",
                                       a.content_range, r.first, r.last));
  }
  const std::uint64_t announced = want_last - r.first + 1;
  // An absent Content-Length is not checked here; judge compares the bytes actually received.
  if (a.content_length && *a.content_length != announced) {
    return std::unexpected(fmt::format("Content-Length {} with Content-Range \"{}\"",
                                       *a.content_length, a.content_range));
  }
  return StatedRange{r.first, want_last, total};
}

namespace {

// The boundary parameter of a multipart/byteranges Content-Type, unquoted.
std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const std::string lowered = lower(content_type);
  if (!lowered.starts_with("multipart/byteranges")) return std::nullopt;
  const auto at = lowered.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  // `lower` keeps the length, so the offset found in the lowered text locates the boundary in the
  // original, whose case is kept.
  std::string_view b = content_type.substr(at + 9);
  // A quoted boundary runs to the closing quote or to the end; an unquoted one runs to ';',
  // trimmed.
  if (b.starts_with('"')) {
    b.remove_prefix(1);
    b = b.substr(0, b.find('"'));
  } else {
    b = trim(b.substr(0, b.find(';')));
  }
  if (b.empty() || b.size() > 70) return std::nullopt;  // RFC 2046 bounds it to 70
  return std::string(b);
}

// The part whose range `range` states, within the archive of `length` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> stated_part(std::string_view range,
                                                                   std::uint64_t length) {
  const auto cr = parse_content_range(range);
  if (!cr || !cr->range || !cr->total || *cr->total != length) return std::nullopt;
  // "bytes 0-99/1000" with length 1000 gives {0, 99}; an end at 1000 or beyond gives nothing.
  if (cr->range->second >= length) return std::nullopt;
  return cr->range;
}

}  // namespace

std::optional<std::vector<BodyPart>> split_byteranges(const Answer& a,
                                                      std::span<const std::uint8_t> body,
                                                      std::uint64_t length) {
  std::vector<BodyPart> parts;
  const auto boundary = byteranges_boundary(a.content_type);
  // A plain 206: its body must be exactly the stated range, 100 bytes for "bytes 100-199/1000".
  if (!boundary) {
    const auto range = stated_part(a.content_range, length);
    if (!range || range->second - range->first + 1 != body.size()) return std::nullopt;
    parts.push_back({range->first, body});
    return parts;
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const std::string delimiter = "--" + *boundary;
  std::size_t pos = 0;
  for (;;) {
    // Any preamble before the first delimiter, and the CRLF after each part's data, is skipped by
    // this search.
    const auto at = text.find(delimiter, pos);
    if (at == std::string_view::npos) return std::nullopt;  // no closing delimiter
    pos = at + delimiter.size();
    // "--boundary--" closes the body.
    if (text.substr(pos, 2) == "--") break;
    if (text.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    // The part's header lines, up to the empty line; one must state the range.
    for (;;) {
      const auto eol = text.find("\r\n", pos);
      if (eol == std::string_view::npos) return std::nullopt;
      const std::string_view line = text.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) {
        // A part whose headers end without a Content-Range rejects the whole body.
        if (!range) return std::nullopt;
        break;
      }
      const auto colon = line.find(':');
      if (colon != std::string_view::npos &&
          lower(trim(line.substr(0, colon))) == "content-range") {
        range = stated_part(trim(line.substr(colon + 1)), length);
        if (!range) return std::nullopt;
      }
    }
    const std::uint64_t size = range->second - range->first + 1;
    // Compared with the bytes left, not pos + size, so a huge stated size cannot overflow.
    if (size > text.size() - pos) return std::nullopt;
    parts.push_back({range->first, body.subspan(pos, static_cast<std::size_t>(size))});
    pos += static_cast<std::size_t>(size);
  }
  // A body that closes at once has no parts and is rejected.
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::expected<std::uint64_t, Failure> judge(const Request& r, const Answer& a, CURLcode rc,
                                            std::string_view curl_detail,
                                            const Validator& validator, unsigned max_redirects) {
  const std::string asked = fmt::format("bytes {}-{}", r.first, r.last);
  // The body callback's findings come first, since libcurl then reports only that the write was
  // cut off.
  if (!a.range_problem.empty())
    return std::unexpected(Failure{fmt::format("server sent {}", a.range_problem)});
  if (a.overflow) {
    return std::unexpected(Failure{fmt::format("server sent more than the {} asked for", asked)});
  }
  // A write error that the body callback caused by refusing a non-206 body falls through to the
  // status checks.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.refused)) {
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return std::unexpected(Failure{fmt::format("cannot connect: {}", curl_detail)});
      case CURLE_OPERATION_TIMEDOUT:
        return std::unexpected(Failure{fmt::format("timed out: {}", curl_detail)});
      case CURLE_TOO_MANY_REDIRECTS:
        return std::unexpected(Failure{fmt::format("more than {} redirects", max_redirects)});
      case CURLE_PARTIAL_FILE:
        return std::unexpected(
            Failure{fmt::format("answer ended after {} of the {} body bytes announced", a.received,
                                a.content_length ? fmt::to_string(*a.content_length) : "?")});
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        // Among libcurl failures only these allow a retry; a timeout or a short body fails at
        // once.
        return std::unexpected(
            Failure{fmt::format("connection broken off: {}", curl_detail), true});
      default:
        return std::unexpected(Failure{fmt::format("request failed: {}", curl_detail)});
    }
  }
  // "404 Not Found", or just "404" when no reason phrase was kept.
  const std::string answered =
      fmt::format("{}{}{}", a.status, a.reason.empty() ? "" : " ", a.reason);
  if (a.status == 206) {
    // Checked again here, not taken from the body callback: a 206 with no
    // body at all still has to state its range.
    const auto stated = check_content_range(r, a);
    if (!stated) return std::unexpected(Failure{fmt::format("server sent {}", stated.error())});
    const std::uint64_t want = stated->last - stated->first + 1;
    // The bytes received must be exactly the stated range, 1000 for 0-999.
    if (a.received != want) {
      return std::unexpected(Failure{fmt::format(
          "answer ended after {} of the {} bytes announced for {}", a.received, want, asked)});
    }
    // A non-empty text from the validator fails the attempt with that text.
    if (auto changed = validator.changed(a.etag, a.last_modified); !changed.empty())
      return std::unexpected(Failure{changed});
    // The stated total is what an opening request learns as the archive's length.
    return stated->total;
  }
  // An empty file has no range to send: servers answer 416 "bytes */0",
  // or 200 with an empty body.
  if (a.status == 416 && r.opening) {
    auto cr = parse_content_range(a.content_range);
    if (cr && cr->total && *cr->total == 0) return 0;
  }
  // content_length == 0 holds only when the field was present and zero.
  if (a.status == 200 && r.opening && a.content_length == 0 && !a.body_started) return 0;
  if (a.status == 200) {
    // If-Range sends the whole file once the version changed: say that.
    if (auto changed = validator.changed(a.etag, a.last_modified); !r.opening && !changed.empty())
      return std::unexpected(Failure{changed});
    return std::unexpected(Failure{fmt::format(
        "server ignored the request for {} and answered {} with the whole file; refused "
        "(range requests are required)",
        asked, answered)});
  }
  // 412 is the answer to an If-Match or If-Unmodified-Since precondition that no longer holds.
  if (a.status == 412) {
    return std::unexpected(Failure{
        fmt::format("archive changed on the server since it was opened (answered {})", answered)});
  }
  // Only 5xx answers are retried; everything else below fails for good.
  if (a.status >= 500 && a.status <= 599) {
    return std::unexpected(
        Failure{fmt::format("server answered {} to a request for {}", answered, asked), true});
  }
  return std::unexpected(
      Failure{fmt::format("server answered {} to a request for {}", answered, asked)});
}

}  // namespace marrowvale::http::detail
