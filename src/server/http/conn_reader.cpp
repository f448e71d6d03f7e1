#include "server/http/conn_reader.hpp"

#include <algorithm>
#include <cstring>

namespace quellor::server::http {

bool ConnReader::fill() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  constexpr std::size_t kChunk = 16 * 1024;
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  std::size_t n = t_.read_some(buf_.data() + old, kChunk);
  buf_.resize(old + n);
  return n > 0;
}

std::string ConnReader::read_line(std::size_t max) {
  std::string out;
  while (out.size() < max) {
    if (buffered() == 0 && !fill()) break;
    const char* data = buf_.data() + pos_;
    std::size_t avail = std::min(buffered(), max - out.size());
    const void* nl = std::memchr(data, '\n', avail);
    std::size_t take =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : avail;
    out.append(data, take);
    pos_ += take;
    if (nl) break;
  }
  return out;
}

std::string ConnReader::read_exact(std::size_t n) {
  std::string out;
  std::size_t have = std::min(n, buffered());
  // A declared length is only a claim: memory is committed as bytes arrive, starting small and
  // growing by kBodyGrowthFactor once full, so a head that announces 50 MiB and sends nothing
  // costs 64 KiB. (Four rather than two: a 50 MiB body then costs about what one allocation of
  // its whole length did; doubling copied and faulted in twice as much.) The socket reads go
  // straight into the result, without a second copy.
  out.resize(std::min(n, std::max(have, kFirstBodyBuffer)));
  std::memcpy(out.data(), buf_.data() + pos_, have);
  pos_ += have;
  while (have < n) {
    if (have == out.size()) out.resize(std::min(n, out.size() * kBodyGrowthFactor));
    std::size_t got = t_.read_some(out.data() + have, out.size() - have);
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

bool ConnReader::discard(std::size_t n) {
  while (n > 0) {
    if (buffered() == 0 && !fill()) return false;
    std::size_t take = std::min(n, buffered());
    pos_ += take;
    n -= take;
  }
  return true;
}

}  // namespace quellor::server::http
