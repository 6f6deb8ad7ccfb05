/*
 * Checks how a profile's picture reaches a Jellyfin client: which picture addresses may be fetched
 * at all, and what the listener answers when the fetch works or fails. The fixture runs a local
 * TLS picture host and a rig whose home users point at it, so a request goes from the rig to the
 * host and the result comes back as the rig's answer. The host records what it was asked, which
 * lets the tests also prove what was not sent or fetched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jellyfin/jellyfin_rig.hpp"
// Only its certificates and TLS layer are used here; its upstream server shares a name with the
// listener of the rig.
#define TestServer UpstreamTestServer
#include "jellyfin_source/test_server.hpp"
#undef TestServer
#include "keel/server/jellyfin/dto/user.hpp"
#include "keel/server/jellyfin/user_images.hpp"

namespace keel::server::jellyfin {
namespace {

using testing::FakeHomeUser;
using testing::JellyfinRig;

// The match is on exact text: an upper-case scheme or host is refused, not normalised. A subdomain
// needs a non-empty label and a dot in front of the domain, so evilplex.tv and .plex.tv both fail,
// while a port after the host is accepted.
TEST(JellyfinUserImages, OnlyHttpsPicturesOfTheAccountDomain) {
  struct Case {
    std::string thumb;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"https://plex.tv/users/1/avatar?c=2", true},
      {"https://assets.plex.tv/a.png", true},
      {"https://a.b.plex.tv:8443/a.png", true},
      {"http://plex.tv/a.png", false},
      {"HTTPS://plex.tv/a.png", false},
      {"https://PLEX.TV/a.png", false},
      {"https://evilplex.tv/a.png", false},
      {"https://plex.tv.evil.example/a.png", false},
      {"https://user@plex.tv/a.png", false},
      {"https:///a.png", false},
      {"https://.plex.tv/a.png", false},
      {"/library/a.png", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_account_picture(c.thumb, "plex.tv"), c.allowed) << c.thumb;
  }
  // An empty account domain matches nothing, instead of acting as a suffix that fits any host.
  EXPECT_FALSE(is_account_picture("https://plex.tv/a.png", ""));
}

// The declaration order must stay: pki_ is built from the path of dir_, and host_ wraps its
// connections through tls_, so each must outlive what is declared after it.
class UserImages : public ::testing::Test {
 protected:
  // The CA has to exist before it signs the leaf, and the port of host_ must be known before the
  // picture addresses for rig_ can be written.
  UserImages() {
    pki_.make_ca("ca");
    pki_.make_leaf("img", "ca", "IP:127.0.0.1");
    tls_.emplace(pki_.crt("img"), pki_.key("img"));
    host_.emplace(
        [this](const server::testing::PeerRequest& r) -> std::optional<std::string> {
          if (r.target == "/anna.jpg")
            return testing::answer(200, "OK", kJpeg, "Content-Type: image/jpeg\r\n");
          if (r.target == "/gone.png") return testing::answer(404, "Not Found", "");
          if (r.target == "/broken.png") return testing::answer(500, "Oops", "");
          if (r.target == "/huge.png") {
            // One byte over the limit, the smallest body that must be refused.
            return testing::answer(200, "OK", std::string(kUserImageLimit + 1, 'x'));
          }
          return testing::answer(418, "Teapot", "");
        },
        server::testing::PeerOptions{[this](int fd) { return tls_->wrap(fd); }});
    const std::string https = "https://127.0.0.1:" + std::to_string(host_->port());
    plex::HubSeams trust;
    // The host's certificate comes from the test CA, so the rig has to be told to trust that CA
    // before it can fetch anything.
    trust.client.ca_bundle = pki_.crt("ca");
    // Each user stands for one outcome: a picture, none, a plain-http address, and a host that
    // answers 404, 500 or too much.
    rig_.emplace(
        std::vector<FakeHomeUser>{
            {1, "u1", "Anna", https + "/anna.jpg", "", "t1", "s1"},
            {2, "u2", "Ben", std::nullopt, "", "t2", "s2"},
            {3, "u3", "Cleo", "http://127.0.0.1:" + std::to_string(host_->port()) + "/anna.jpg", "",
             "t3", "s3"},
            {4, "u4", "Dan", https + "/gone.png", "", "t4", "s4"},
            {5, "u5", "Eve", https + "/broken.png", "", "t5", "s5"},
            {6, "u6", "Fay", https + "/huge.png", "", "t6", "s6"},
        },
        trust);
  }

  static constexpr std::string_view kJpeg = "\xff\xd8\xff\xe0 not really a jpeg";
  core::testing::TempDir dir_{"keel-jf-pki-"};
  server::testing::TestPki pki_{dir_.path()};
  std::optional<server::testing::PeerTls> tls_;
  std::optional<server::testing::FakePeer> host_;
  std::optional<JellyfinRig> rig_;
};

// For id 1 this gives /Users/75736572000000000000000000000001/Images/Primary.
std::string user_path(std::uint64_t id, const std::string& kind = "Primary") {
  return "/Users/" + dto::profile_user_id(id) + "/Images/" + kind;
}

// The image kind, dashes in the id and a query string make no difference: the four paths yield the
// same picture.
TEST_F(UserImages, ThePictureOfTheProfile) {
  for (const auto& path :
       {user_path(1), user_path(1, "Backdrop"),
        // Dashed upper-case GUID form.
        std::string("/Users/75736572-0000-0000-0000-000000000001/Images/Primary"),
        std::string("/Users/75736572000000000000000000000001/Images/Primary?tag=abc")}) {
    const auto res = rig_->request("GET", path);
    ASSERT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, kJpeg);
    // The host said image/jpeg, so its content type is not what the client gets.
    EXPECT_EQ(res.header("content-type"), "image/png");
    EXPECT_EQ(res.header("cache-control"), "max-age=86400");
  }
  // The account token never goes to a picture host.
  for (const auto& r : host_->requests()) EXPECT_FALSE(r.header("x-plex-token")) << r.head;
}

// User 1 must stay out of these rows, because the check after the loop relies on nothing having
// asked for /anna.jpg.
TEST_F(UserImages, Refusals) {
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // User 3 gets the same message as a 404 from the host, although its address is refused without a
  // fetch. The text for user 5 follows from the status code 500, not from the host's own phrase
  // "Oops".
  const std::vector<Case> cases{
      {user_path(2), 404, "no such picture"},
      {user_path(9), 404, "no such picture"},
      {"/Users/Me/Images/Primary", 404, "no such picture"},
      {user_path(3), 404, "Plex has no such title"},
      {user_path(4), 404, "Plex has no such title"},
      {user_path(5), 502, "Plex answered 500 Internal Server Error"},
      {user_path(6), 502, "Plex sent something Vorelan cannot read"},
  };
  for (const auto& c : cases) {
    const auto res = rig_->request("GET", c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    // The closing quote is part of the search, so a longer message would not pass.
    EXPECT_NE(res.body.find("\"message\":\"" + c.message + "\""), std::string::npos)
        << c.path << " " << res.body;
  }
  // The plain-http picture was never fetched.
  for (const auto& r : host_->requests()) EXPECT_NE(r.target, "/anna.jpg");
}

TEST(JellyfinUserImagesUnlinked, NotLinkedIsAJsonError) {
  JellyfinRig rig;
  // Without a token the answer is 409, distinct from the 404 for a missing picture.
  rig.hub->with_state([](plex::HubState& s) { s.token.reset(); });
  const auto res = rig.request("GET", user_path(1));
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("not_linked"), std::string::npos);
}

}  // namespace
}  // namespace keel::server::jellyfin
