/*
 * Turns the raw parts of a request into usable values: query text into a map, framed body bytes
 * into one buffer, and that buffer into JSON. The body is lazy: construction settles only the
 * framing, and the connection is first read when raw(), or a drain in its place, asks for it.
 * Reading and draining share consumed_ and read_, which tell whether the connection can carry
 * another request. JSON decoding works on the finished buffer, in the order gunzip, BOM, UTF-8
 * repair, trim, parse.
 */
#include "server/http/request.hpp"

#include <zlib.h>

#include <cctype>
#include <cstring>
#include <limits>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/lenient.hpp"
#include "common/text.hpp"
#include "server/constants.hpp"

namespace quellor::server::http {

// Splits on '&' and '=' before decoding, so an encoded separator stays inside its name or value.
// For example "a=1&a=2&b=&c" gives only a=1.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The last part sets pos to size + 1, which ends the loop; an empty query makes one harmless
  // pass.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    pos = amp + 1;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;  // a name without '=' carries no value
    std::string name = url_decode(part.substr(0, eq), true);
    std::string value = url_decode(part.substr(eq + 1), true);
    // Skipped before the insert, so an empty value does not claim the name: "a=&a=2" gives a=2.
    if (value.empty()) continue;
    out.emplace(std::move(name), std::move(value));  // emplace keeps the first value
  }
  return out;
}

// Keeps a reference to the reader, which must outlive this object; traffic may be null.
RequestBody::RequestBody(ConnReader& reader, std::optional<std::string> transfer_encoding,
                         std::optional<std::string> content_length, bool expect_continue,
                         HttpTraffic* traffic)
    : reader_(reader), expect_continue_(expect_continue), traffic_(traffic) {
  // A refusal is stored instead of thrown, so the request can still be built; raw() throws it once
  // somebody wants the body.
  try {
    framing_ = body_framing(transfer_encoding, content_length);
  } catch (const ClientBadRequestError& e) {
    framing_error_ = e.what();
  }
  consumed_ = !declared();
}

// Refused framing counts as a body, so consumed_ starts false and the connection is not taken as
// ready for another request.
bool RequestBody::declared() const {
  return framing_error_ || framing_.kind != BodyFraming::Kind::None;
}

// Clears the flag before writing, so the interim response goes out at most once.
void RequestBody::send_continue() {
  if (!expect_continue_) return;
  expect_continue_ = false;
  reader_.transport().write_all("HTTP/1.1 100 Continue\r\n\r\n");
}

std::string RequestBody::take() {
  raw();
  return std::move(body_);
}

const std::string& RequestBody::raw() {
  if (read_) return body_;
  // Set before anything can throw, so a failed read is never resumed at an unknown position in the
  // stream.
  read_ = true;
  if (framing_error_) throw ClientBadRequestError(*framing_error_);
  if (framing_.kind == BodyFraming::Kind::Chunked) {
    read_chunked();
    return body_;
  }
  if (framing_.kind == BodyFraming::Kind::None) return body_;
  const auto limit = static_cast<std::uint64_t>(MAX_REQUEST_BODY_BYTES);
  // Compared in 64 bits before the cast, and before send_continue(), so an oversized body is
  // neither invited nor allocated.
  if (framing_.length > limit) throw ClientBadRequestError("Request body exceeds 50 MB limit.");
  const auto n = static_cast<std::size_t>(framing_.length);
  send_continue();
  body_ = reader_.read_exact(n);
  if (body_.size() < n) throw ClientDisconnected("connection ended inside the request body");
  if (traffic_) traffic_->bytes_received += body_.size();
  consumed_ = true;
  return body_;
}

// Each pass reads a size line, that many bytes and the closing CRLF; a zero size leads to the
// trailer and ends the body.
void RequestBody::read_chunked() {
  const std::int64_t limit = MAX_REQUEST_BODY_BYTES;
  send_continue();
  std::int64_t total = 0;
  for (;;) {
    std::string line = reader_.read_line(64);
    if (line.empty()) return;  // end of stream
    auto semi = line.find(';');
    // Drops a chunk extension: "1a;x=y" leaves "1a", which is 26 bytes.
    if (semi != std::string::npos) line.resize(semi);
    std::string size_text = trim(line);
    if (size_text.empty()) continue;
    bool negative = size_text[0] == '-';
    std::string digits = negative ? size_text.substr(1) : size_text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
      digits = digits.substr(2);
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) throw ClientBadRequestError("Invalid chunk size in Transfer-Encoding: " + size_text);
    // Leading zeros go first, so the digit count below measures magnitude and a heavily padded
    // small size is still accepted.
    auto first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    // Fifteen hex digits stay below 2^60, so neither stoll nor the addition to total can overflow.
    if (!negative && digits.size() > 15) {
      throw ClientBadRequestError("Chunked request body exceeds 50 MB limit.");
    }
    if (negative && digits.size() > 15) {
      throw ClientBadRequestError("Negative chunk size in Transfer-Encoding.");
    }
    std::int64_t size = std::stoll(digits, nullptr, 16);
    if (negative && size != 0)
      throw ClientBadRequestError("Negative chunk size in Transfer-Encoding.");
    if (size == 0) {
      read_trailer();
      consumed_ = true;
      return;
    }
    total += size;
    // Checked on the announced size, before the chunk's data is read into memory.
    if (total > limit) throw ClientBadRequestError("Chunked request body exceeds 50 MB limit.");
    std::string data = reader_.read_exact(static_cast<std::size_t>(size));
    if (data.size() < static_cast<std::size_t>(size)) {
      throw ClientDisconnected("connection ended inside a chunk");
    }
    body_.append(data);
    // The chunk must end exactly here: bytes that do not are not read as the next chunk.
    std::string end = reader_.read_exact(2);
    if (end.size() < 2) throw ClientDisconnected("connection ended inside a chunk");
    if (end != "\r\n") throw ClientBadRequestError("Chunk data is not followed by CRLF.");
  }
}

void RequestBody::read_trailer() {
  // Trailer fields up to the empty line are read and ignored, so none of them is taken for the
  // next request.
  for (std::size_t i = 0; i <= kMaxTrailerLines; ++i) {
    std::string line = reader_.read_line(kMaxTrailerLine + 1);
    if (line.empty()) return;  // end of stream
    if (line.back() != '\n') throw ClientBadRequestError("Chunked body trailer is too long.");
    if (line == "\r\n" || line == "\n") return;
  }
  throw ClientBadRequestError("Chunked body trailer is too long.");
}

// A body partly read, or one whose sender still awaits 100 Continue, cannot be skipped by count; a
// chunked one has no length known ahead.
bool RequestBody::drainable(std::size_t max_bytes) const {
  if (consumed_) return true;
  if (read_ || expect_continue_ || framing_error_) return false;
  return framing_.kind == BodyFraming::Kind::Length && framing_.length <= max_bytes;
}

bool RequestBody::drain_if_small(std::size_t max_bytes) {
  if (consumed_) return true;
  if (!drainable(max_bytes)) return false;
  if (!reader_.discard(static_cast<std::size_t>(framing_.length))) return false;
  consumed_ = true;
  return true;
}

std::string gunzip(std::string_view data, std::size_t max_size) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("zlib init failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buf - zs.avail_out;
    // Inflating stops at the cap: a small bomb never costs more than the cap.
    if (produced > max_size - out.size()) {
      inflateEnd(&zs);
      throw GunzipTooLarge("decompressed data exceeds " + std::to_string(max_size) + " bytes");
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding goes on right behind the finished
      // member; trailing bytes that are not gzip then fail as a bad header.
      inflateReset(&zs);  // another gzip member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress with no input left means the data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw std::runtime_error("Compressed file ended before the end-of-stream marker was reached");
    }
    std::string msg = zs.msg ? zs.msg : "invalid gzip data";
    inflateEnd(&zs);
    throw std::runtime_error(msg);
  }
  inflateEnd(&zs);
  return out;
}

std::string decode_json_text(std::string raw, const std::optional<std::string>& content_encoding) {
  // The magic bytes are enough without a header, since no JSON text can start with 0x1F.
  const bool gz = (content_encoding && contains_ci(*content_encoding, "gzip")) ||
                  (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0x1F &&
                   static_cast<unsigned char>(raw[1]) == 0x8B);
  if (gz && !raw.empty()) {
    try {
      std::string decompressed = gunzip(raw, static_cast<std::size_t>(MAX_REQUEST_BODY_BYTES));
      raw = std::move(decompressed);  // the compressed bytes go now
    } catch (const GunzipTooLarge&) {
      throw ClientBadRequestError("Decompressed request body exceeds 50 MB limit.");
    } catch (const std::exception& e) {
      throw ClientBadRequestError(std::string("Malformed gzip body: ") + e.what());
    }
  }
  std::string_view view = raw;
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  if (!is_valid_utf8(view)) {
    std::string repaired = repair_utf8(view);
    raw = std::move(repaired);
    // The view pointed into the old buffer and must be taken again after the move.
    view = raw;
  }
  view = trim_view(view);
  // Keep the text in place: move it to the front and cut the rest (no second copy).
  const std::size_t offset = static_cast<std::size_t>(view.data() - raw.data());
  const std::size_t length = view.size();
  // The view is stale from here on, hence the saved numbers. A BOM followed by " {} " gives offset
  // 4 and length 2, leaving "{}".
  if (offset > 0) raw.erase(0, offset);
  raw.resize(length);
  return raw;
}

Json decode_json_body(const std::string& raw, const std::optional<std::string>& content_encoding) {
  if (raw.empty()) return Json::object();
  // Passes a copy, so the caller's bytes stay as received.
  return parse_json_text(decode_json_text(raw, content_encoding));
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && to_lower(k) == to_lower(name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Request::param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

bool Request::flag_param(const std::string& name) const {
  auto v = param(name);
  if (!v) return false;
  const std::string lower = to_lower(*v);
  return lower == "1" || lower == "true" || lower == "yes";
}

std::optional<double> Request::float_param(const std::string& name) const {
  auto v = param(name);
  return v ? safe_float_text(*v) : std::nullopt;
}

std::int64_t Request::int_param(const std::string& name, std::int64_t def) const {
  auto v = param(name);
  return v ? safe_int_text(*v, def).value_or(def) : def;
}

// Needs body to be set. Repeated calls decode the same buffered bytes again without touching the
// connection.
Json Request::read_json_body() const {
  return decode_json_body(body->raw(), header("Content-Encoding"));
}

// An empty body passes, because it decodes to {}; an array or a bare value is refused.
Json Request::read_json_object() const {
  Json j = read_json_body();
  if (!j.is_object()) throw ClientBadRequestError("JSON request body must be an object.");
  return j;
}

}  // namespace quellor::server::http
