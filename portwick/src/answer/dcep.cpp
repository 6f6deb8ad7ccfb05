/*
 * Reads and writes the data-channel OPEN message, and joins the pieces of incoming messages per
 * stream under one shared byte limit.
 */
#include "portwick/dcep.hpp"

namespace portwick::dcep {

namespace {

std::uint32_t be(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void put_be(std::string& out, std::uint32_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::optional<Open> read_open(std::string_view m) {
  constexpr std::size_t kFixed = 12;
  if (m.size() < kFixed || static_cast<unsigned char>(m[0]) != kOpen) return std::nullopt;
  Open o;
  o.channel_type = static_cast<std::uint8_t>(m[1]);
  o.priority = static_cast<std::uint16_t>(be(m, 2, 2));
  o.reliability = be(m, 4, 4);
  const std::size_t label = be(m, 8, 2);
  const std::size_t protocol = be(m, 10, 2);
  // The subtraction cannot wrap because the fixed part was checked first. A label of 4 and a
  // protocol of 3 need 19 bytes in all; bytes beyond that are ignored.
  if (m.size() - kFixed < label + protocol) return std::nullopt;
  o.label = m.substr(kFixed, label);
  o.protocol = m.substr(kFixed + label, protocol);
  return o;
}

std::string write_open(const Open& o) {
  std::string out(1, static_cast<char>(kOpen));
  put_be(out, o.channel_type, 1);
  put_be(out, o.priority, 2);
  put_be(out, o.reliability, 4);
  put_be(out, static_cast<std::uint32_t>(o.label.size()), 2);
  put_be(out, static_cast<std::uint32_t>(o.protocol.size()), 2);
  return out + o.label + o.protocol;
}

// `held_` sums the unfinished bytes of all streams, so one stream's backlog counts against
// another's message. With a limit of 100 and 60 bytes pending on stream 1, a whole 50-byte message
// on stream 2 is TooLarge.
Assembler::Piece Assembler::take(std::uint16_t stream, std::string_view data, bool end) {
  auto found = pending_.find(stream);
  if (found == pending_.end() && end) {
    // The common case: a whole message in one delivery.
    if (data.size() > max_ || held_ + data.size() > max_) return {Status::TooLarge, {}};
    return {Status::Whole, std::string(data)};
  }
  Pending& p = found == pending_.end() ? pending_[stream] : found->second;
  Piece out;
  if (!p.refused) {
    if (held_ + data.size() > max_ || p.bytes.size() + data.size() > max_) {
      // Gives the bytes back to the shared count, but keeps the entry marked refused, so the
      // message's later pieces are dropped until its end and TooLarge is reported once.
      held_ -= p.bytes.size();
      p.bytes = std::string();
      p.refused = true;
      out.status = Status::TooLarge;
    } else {
      p.bytes.append(data);
      held_ += data.size();
    }
  }
  if (end) {
    if (!p.refused) {
      // Must come before the move, which leaves the size of `p.bytes` unspecified.
      held_ -= p.bytes.size();
      out = {Status::Whole, std::move(p.bytes)};
    }
    pending_.erase(stream);
  }
  return out;
}

}  // namespace portwick::dcep
