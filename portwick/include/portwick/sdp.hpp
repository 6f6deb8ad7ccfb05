#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

/// The parts of a session description that a data-channel-only answer reads and writes.
namespace portwick::sdp {

/// The DTLS role a side takes ("a=setup").
enum class Setup { ActPass, Active, Passive };

/// A media section the answer turns down (port 0): only the data channel is carried.
struct Rejected {
  std::string media;  ///< "audio", "video", ...
  std::string proto;
  std::string formats;
  std::string mid;
  bool operator==(const Rejected&) const = default;
};

/// The offer's data-channel section with its session-level fall-backs.
struct Remote {
  std::string ice_ufrag;
  std::string ice_pwd;
  /// Lower-cased hash name ("sha-256") and the certificate's digest.
  std::string fingerprint_hash;
  std::vector<unsigned char> fingerprint;
  Setup setup = Setup::ActPass;
  std::string mid;
  std::uint16_t sctp_port = 5000;
  /// Largest message the browser takes; 0 when it names no limit.
  std::uint64_t max_message_size = 65536;
  /// The "candidate:..." attribute values of the data-channel section, as they are.
  std::vector<std::string> candidates;
  std::vector<Rejected> rejected;
};

/// Candidates beyond this are not read: a browser offers a handful.
inline constexpr std::size_t kMaxCandidates = 64;

/// Reads an offer. Fails with a short text when there is no data-channel section ("m=application
/// ... UDP/DTLS/SCTP webrtc-datachannel"), or it lacks ICE credentials or a fingerprint.
tl::expected<Remote, std::string> read_offer_sdp(std::string_view text);

/// What this side answers.
struct Local {
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  /// "sha-256 AB:CD:..." as it follows "a=fingerprint:".
  std::string fingerprint;
  /// Active or Passive, never ActPass.
  Setup setup = Setup::Active;
  std::string mid;
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 0;
  /// "candidate:..." attribute values.
  std::vector<std::string> candidates;
  std::vector<Rejected> rejected;
};

/// The answer text, CRLF line ends, every candidate included and "a=end-of-candidates".
std::string write_answer_sdp(const Local& local);

/// The answer as the server gets it: {"type":"answer","sdp":...}.
std::string answer_json(std::string_view sdp_text);

/// The role this side takes for the offer's: the browser's "actpass" or "passive" makes this
/// side the DTLS client.
Setup answer_setup(Setup offered) noexcept;

/// "AB:CD:..." of `digest`.
std::string fingerprint_text(const std::vector<unsigned char>& digest);

}  // namespace portwick::sdp
