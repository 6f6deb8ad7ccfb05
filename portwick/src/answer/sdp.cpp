#include "portwick/sdp.hpp"

#include <optional>

#include "keel/core/ascii.hpp"
#include "keel/core/json.hpp"
#include "keel/core/num.hpp"

namespace portwick::sdp {

namespace ascii = keel::core::ascii;

namespace {

std::optional<std::vector<unsigned char>> parse_fingerprint_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  while (!hex.empty()) {
    if (hex.size() < 2) return std::nullopt;
    const int hi = ascii::hex_value(static_cast<unsigned char>(hex[0]));
    const int lo = ascii::hex_value(static_cast<unsigned char>(hex[1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    hex.remove_prefix(2);
    if (!hex.empty()) {
      if (hex[0] != ':') return std::nullopt;
      hex.remove_prefix(1);
      if (hex.empty()) return std::nullopt;
    }
  }
  if (out.empty() || out.size() > 64) return std::nullopt;
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const auto end = s.find(' ');
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

// Attributes that may sit at session level and in a section; the section's wins.
struct Shared {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;
  std::string setup;
};

void read_shared(std::string_view name, std::string_view value, Shared& into) {
  if (name == "ice-ufrag") into.ice_ufrag = value;
  if (name == "ice-pwd") into.ice_pwd = value;
  if (name == "fingerprint") into.fingerprint = value;
  if (name == "setup") into.setup = value;
}

}  // namespace

tl::expected<Remote, std::string> read_offer_sdp(std::string_view text) {
  Shared session;
  Shared section;
  Remote out;
  enum class In { Session, DataChannel, Other } in = In::Session;
  bool found = false;
  std::optional<Rejected> other;
  auto close_other = [&] {
    if (other) out.rejected.push_back(std::move(*other));
    other.reset();
  };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char kind = line[0];
    const std::string_view body = line.substr(2);
    if (kind == 'm') {
      close_other();
      const auto w = words(body);
      const bool data = w.size() >= 4 && w[0] == "application" && w[2] == "UDP/DTLS/SCTP" &&
                        w[3] == "webrtc-datachannel";
      if (data && !found) {
        in = In::DataChannel;
        found = true;
      } else {
        in = In::Other;
        Rejected r;
        if (!w.empty()) r.media = w[0];
        if (w.size() > 2) r.proto = w[2];
        for (std::size_t i = 3; i < w.size(); ++i) {
          if (!r.formats.empty()) r.formats += ' ';
          r.formats += w[i];
        }
        other = std::move(r);
      }
      continue;
    }
    if (kind != 'a') continue;
    const auto colon = body.find(':');
    const std::string_view name = body.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : body.substr(colon + 1);
    if (in == In::Session) {
      read_shared(name, value, session);
    } else if (in == In::Other) {
      if (name == "mid") other->mid = value;
    } else {
      read_shared(name, value, section);
      if (name == "mid") out.mid = value;
      if (name == "sctp-port") {
        auto port = keel::core::num::parse_u16(value);
        if (!port || *port == 0)
          return tl::unexpected(std::string("the offer's sctp-port is invalid"));
        out.sctp_port = *port;
      }
      if (name == "max-message-size") {
        auto size = keel::core::num::parse_u64(value);
        if (!size) return tl::unexpected(std::string("the offer's max-message-size is invalid"));
        out.max_message_size = *size;
      }
      if (name == "candidate" && out.candidates.size() < kMaxCandidates) {
        out.candidates.push_back("candidate:" + std::string(value));
      }
    }
  }
  close_other();
  if (!found) return tl::unexpected(std::string("the offer has no data channel section"));
  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  out.ice_ufrag = pick(section.ice_ufrag, session.ice_ufrag);
  out.ice_pwd = pick(section.ice_pwd, session.ice_pwd);
  if (out.ice_ufrag.empty() || out.ice_pwd.empty()) {
    return tl::unexpected(std::string("the offer has no ICE credentials"));
  }
  const std::string fingerprint = pick(section.fingerprint, session.fingerprint);
  const auto space = fingerprint.find(' ');
  if (space == std::string::npos) {
    return tl::unexpected(std::string("the offer has no DTLS fingerprint"));
  }
  out.fingerprint_hash = ascii::lowered(fingerprint.substr(0, space));
  std::string_view hex = std::string_view(fingerprint).substr(space + 1);
  while (!hex.empty() && hex.back() == ' ') hex.remove_suffix(1);
  auto digest = parse_fingerprint_hex(hex);
  if (!digest) return tl::unexpected(std::string("the offer's DTLS fingerprint is invalid"));
  out.fingerprint = std::move(*digest);
  const std::string setup = ascii::lowered(pick(section.setup, session.setup));
  if (setup.empty() || setup == "actpass") {
    out.setup = Setup::ActPass;
  } else if (setup == "active") {
    out.setup = Setup::Active;
  } else if (setup == "passive") {
    out.setup = Setup::Passive;
  } else {
    return tl::unexpected(std::string("the offer's DTLS setup is invalid"));
  }
  return out;
}

Setup answer_setup(Setup offered) noexcept {
  return offered == Setup::Active ? Setup::Passive : Setup::Active;
}

std::string fingerprint_text(const std::vector<unsigned char>& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string write_answer_sdp(const Local& local) {
  std::string s;
  auto line = [&s](std::string_view text) {
    s += text;
    s += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(local.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + local.mid);
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + local.ice_ufrag);
  line("a=ice-pwd:" + local.ice_pwd);
  line("a=fingerprint:" + local.fingerprint);
  line(local.setup == Setup::Passive ? "a=setup:passive" : "a=setup:active");
  line("a=mid:" + local.mid);
  line("a=sctp-port:" + std::to_string(local.sctp_port));
  line("a=max-message-size:" + std::to_string(local.max_message_size));
  for (const auto& c : local.candidates) line("a=" + c);
  line("a=end-of-candidates");
  for (const auto& r : local.rejected) {
    line("m=" + r.media + " 0 " + r.proto + (r.formats.empty() ? "" : " " + r.formats));
    line("c=IN IP4 0.0.0.0");
    if (!r.mid.empty()) line("a=mid:" + r.mid);
    line("a=inactive");
  }
  return s;
}

std::string answer_json(std::string_view sdp_text) {
  std::string out;
  keel::core::json::Writer w(out);
  w.begin_object().member("type", "answer").member("sdp", sdp_text).end_object();
  return out;
}

}  // namespace portwick::sdp
