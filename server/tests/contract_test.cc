// What the agent relies on in each answer of the central server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "server/tests/fixture.h"
#include "server/tests/wait.h"

namespace kelpa::testing {
namespace {

using std::chrono::seconds;

// Tests call Setup2 only when they need two befriended users. The fields below are filled only by
// Setup2; other tests make their own users.
class ContractTest : public ServerTest {
 protected:
  // bob owns share "docs" on device bob_dev, granted "rw" to his friend alice.
  void Setup2() {
    alice = NewUser("alice");
    bob = NewUser("bob");
    Befriend(alice, bob);
    // The device seeds 'a' and 'b' become 32-byte keys of that character, which later tests
    // compare as std::string(32, 'a') and std::string(32, 'b').
    alice_dev = Device(alice, 'a');
    bob_dev = Device(bob, 'b');
    share = NewShare(bob, bob_dev, "docs");
    // An ASSERT in a void helper returns only from Setup2, so a failed grant ends the setup but
    // not the calling test.
    ASSERT_TRUE(Grant(bob, share, "friend", alice.id(), "rw").ok());
  }

  User alice, bob;
  std::string alice_dev, bob_dev, share;
};

TEST_F(ContractTest, LoginAndRegisterGiveATokenAcceptedAsBearer) {
  User u = NewUser("carol");
  EXPECT_FALSE(u.id().empty());
  // A token is expected to be at least 64 characters long.
  EXPECT_GE(u.a.token.size(), 64u);
  v1::LoginRequest req;
  req.set_username("carol");
  req.set_password("pw-carol");
  v1::AuthResponse resp;
  grpc::ClientContext c;
  ASSERT_TRUE(u.auth->Login(&c, req, &resp).ok());
  EXPECT_EQ(resp.user_id(), u.id());
  // Both tokens are tried: the one kept from registration and the fresh one from Login, so neither
  // replaces the other.
  for (const std::string& token : {u.a.token, resp.token()}) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + token);
    v1::MyProfile p;
    ASSERT_TRUE(u.auth->GetMyProfile(&ctx, {}, &p).ok());
    EXPECT_EQ(p.username(), "carol");
  }
}

TEST_F(ContractTest, RegisterDeviceGivesAnIdThatAnnounceAccepts) {
  User u = NewUser("dave");
  std::string dev = Device(u, 'd');
  ASSERT_FALSE(dev.empty());
  v1::AnnounceEndpointRequest req;
  req.set_device_id(dev);
  req.add_addrs("127.0.0.1:5000");
  v1::Empty e;
  EXPECT_TRUE(u.share->AnnounceEndpoint(u.Ctx().get(), req, &e).ok());
  // The same request is reused with only the device id changed, so the NOT_FOUND can come only
  // from the unknown id.
  req.set_device_id("no-such-device");
  EXPECT_EQ(u.share->AnnounceEndpoint(u.Ctx().get(), req, &e).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(ContractTest, AnnouncedAddressesComeBackInOrderInTickets) {
  Setup2();
  v1::AnnounceEndpointRequest ann;
  ann.set_device_id(bob_dev);
  for (const char* a : {"127.0.0.1:7001", "192.0.2.9:7001", "10.1.2.3:7001"}) ann.add_addrs(a);
  v1::Empty e;
  ASSERT_TRUE(bob.share->AnnounceEndpoint(bob.Ctx().get(), ann, &e).ok());
  // The owner must be online for announced addresses to appear in a ticket; the RequestAccess test
  // below shows an offline owner's ticket has none.
  Presence p = Online(bob, bob_dev);
  v1::RequestAccessRequest rq;
  rq.set_share_id(share);
  rq.set_consumer_device_id(alice_dev);
  v1::AccessTicket t;
  ASSERT_TRUE(alice.share->RequestAccess(alice.Ctx().get(), rq, &t).ok());
  ASSERT_EQ(t.owner_addrs_size(), 3);
  // The server must keep the announced order, not just the same set of addresses.
  for (int i = 0; i < 3; i++) EXPECT_EQ(t.owner_addrs(i), ann.addrs(i));
  // Cancelling the signal stream takes bob offline before the server is torn down.
  p.ctx->TryCancel();
}

TEST_F(ContractTest, CreateShareGivesTheNewShareId) {
  User u = NewUser("erin");
  std::string id = NewShare(u, Device(u, 'e'), "photos");
  EXPECT_FALSE(id.empty());
  v1::ListSharesRecordResponse mine;
  ASSERT_TRUE(u.share->ListMyShares(u.Ctx().get(), {}, &mine).ok());
  ASSERT_EQ(mine.shares_size(), 1);
  EXPECT_EQ(mine.shares(0).share_id(), id);
}

TEST_F(ContractTest, AccessibleSharesNameOwnerAndPresence) {
  Setup2();
  v1::ListAccessibleSharesResponse r;
  ASSERT_TRUE(alice.share->ListAccessibleShares(alice.Ctx().get(), {}, &r).ok());
  ASSERT_EQ(r.shares_size(), 1);
  EXPECT_EQ(r.shares(0).share_id(), share);
  EXPECT_EQ(r.shares(0).name(), "docs");
  EXPECT_EQ(r.shares(0).owner_username(), "bob");
  // Nobody has opened bob's signal stream yet, so he counts as offline.
  EXPECT_FALSE(r.shares(0).owner_online());
  Presence p = Online(bob, bob_dev);
  // Presence may be seen with a delay, so the list is polled until it shows bob online rather than
  // checked once.
  EXPECT_TRUE(Eventually([&] {
    v1::ListAccessibleSharesResponse r2;
    alice.share->ListAccessibleShares(alice.Ctx().get(), {}, &r2);
    return r2.shares_size() == 1 && r2.shares(0).owner_online();
  }));
  // The stream is cancelled and then finished; the owner is then expected to go offline, again
  // polled.
  p.ctx->TryCancel();
  p.s->Finish();
  EXPECT_TRUE(Eventually([&] {
    v1::ListAccessibleSharesResponse r2;
    alice.share->ListAccessibleShares(alice.Ctx().get(), {}, &r2);
    return r2.shares_size() == 1 && !r2.shares(0).owner_online();
  }));
}

TEST_F(ContractTest, RequestAccessGivesATicketWithOwnerKey) {
  Setup2();
  v1::AnnounceEndpointRequest ann;
  ann.set_device_id(bob_dev);
  ann.add_addrs("127.0.0.1:7001");
  v1::Empty e;
  ASSERT_TRUE(bob.share->AnnounceEndpoint(bob.Ctx().get(), ann, &e).ok());
  v1::RequestAccessRequest rq;
  rq.set_share_id(share);
  rq.set_consumer_device_id(alice_dev);
  v1::AccessTicket offline;
  ASSERT_TRUE(alice.share->RequestAccess(alice.Ctx().get(), rq, &offline).ok());
  EXPECT_GE(offline.token().size(), 64u);
  EXPECT_EQ(offline.owner_device_id(), bob_dev);
  // This is the key Device(bob, 'b') registered in Setup2.
  EXPECT_EQ(offline.owner_pubkey(), std::string(32, 'b'));
  EXPECT_EQ(offline.perm(), "rw");
  // Even with an address announced, an offline owner's ticket carries no addresses.
  EXPECT_EQ(offline.owner_addrs_size(), 0) << "owner is offline";
  Presence p = Online(bob, bob_dev);
  v1::AccessTicket online;
  ASSERT_TRUE(alice.share->RequestAccess(alice.Ctx().get(), rq, &online).ok());
  EXPECT_EQ(online.owner_addrs_size(), 1);
  // Each RequestAccess issues a fresh token, not a cached one.
  EXPECT_NE(online.token(), offline.token());
  p.ctx->TryCancel();
}

TEST_F(ContractTest, ValidateAccessNamesShareConsumerKeyAndPerm) {
  Setup2();
  v1::RequestAccessRequest rq;
  rq.set_share_id(share);
  rq.set_consumer_device_id(alice_dev);
  v1::AccessTicket t;
  ASSERT_TRUE(alice.share->RequestAccess(alice.Ctx().get(), rq, &t).ok());
  v1::ValidateAccessRequest vr;
  vr.set_token(t.token());
  v1::AccessGrant g;
  ASSERT_TRUE(bob.share->ValidateAccess(bob.Ctx().get(), vr, &g).ok());
  EXPECT_EQ(g.share_id(), share);
  EXPECT_EQ(g.consumer_user_id(), alice.id());
  EXPECT_EQ(g.perm(), "rw");
  // This is the key of alice_dev, seeded with 'a', because the ticket named alice_dev as the
  // consumer device.
  EXPECT_EQ(g.consumer_pubkey(), std::string(32, 'a'));
  // One extra character is enough for a token to be refused.
  vr.set_token(t.token() + "x");
  EXPECT_FALSE(bob.share->ValidateAccess(bob.Ctx().get(), vr, &g).ok());
}

TEST_F(ContractTest, SubscribeFromZeroSendsHistoryThenNewOnesIncludingOwn) {
  Setup2();
  auto send = [&](const User& from, const User& to, const std::string& body) {
    v1::SendMessageRequest m;
    m.set_target_type(v1::TARGET_USER);
    m.set_target_id(to.id());
    m.set_body(body);
    v1::SendMessageResponse r;
    EXPECT_TRUE(from.message->SendMessage(from.Ctx().get(), m, &r).ok());
    return r;
  };
  auto r1 = send(alice, bob, "one");
  auto r2 = send(bob, alice, "two");
  // server_seq grows with each message, whoever sends it; the stream below replays in this order.
  EXPECT_LT(r1.server_seq(), r2.server_seq());
  EXPECT_NE(r1.message_id(), r2.message_id());

  auto ctx = alice.Ctx();
  // The deadline bounds each blocking Read, so a missing message fails the test instead of hanging
  // it.
  ctx->set_deadline(std::chrono::system_clock::now() + seconds(30));
  v1::SubscribeRequest sr;
  // A default SubscribeRequest starts from zero, so both earlier messages come first as history.
  auto stream = alice.message->Subscribe(ctx.get(), sr);
  v1::Message m;
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.message_id(), r1.message_id());
  EXPECT_EQ(m.body(), "one");
  EXPECT_EQ(m.sender_id(), alice.id());
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.message_id(), r2.message_id());
  EXPECT_EQ(m.server_seq(), r2.server_seq());
  // Sent after the history was read, this one must arrive live, even though alice sent it herself.
  auto r3 = send(alice, bob, "three");  // own message, live
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.message_id(), r3.message_id());
  EXPECT_EQ(m.target_type(), v1::TARGET_USER);
  EXPECT_EQ(m.target_id(), bob.id());
  ctx->TryCancel();
}

TEST_F(ContractTest, UploadedAttachmentDownloadsWithItsName) {
  User u = NewUser("frank");
  v1::UploadAttachmentRequest up;
  // The explicit length of 6 keeps the bytes that follow the leading NUL; without it the string
  // would be empty.
  up.set_data(std::string("\x00\x01\x02png", 6));
  up.set_file_name("pic.png");
  v1::UploadAttachmentResponse ur;
  ASSERT_TRUE(u.message->UploadAttachment(u.Ctx().get(), up, &ur).ok());
  v1::DownloadAttachmentRequest dr;
  dr.set_attachment_id(ur.attachment_id());
  v1::DownloadAttachmentResponse d;
  ASSERT_TRUE(u.message->DownloadAttachment(u.Ctx().get(), dr, &d).ok());
  EXPECT_EQ(d.data(), up.data());
  EXPECT_EQ(d.file_name(), "pic.png");
}

TEST_F(ContractTest, SignalEnvelopeReachesTargetWithSenderDevice) {
  Setup2();
  Presence b = Online(bob, bob_dev);
  Presence a = Online(alice, alice_dev);
  auto& bob_stream = b.s;
  auto& alice_stream = a.s;
  v1::SignalEnvelope env;
  env.set_to_device_id(bob_dev);
  // The sender writes a false from_device_id; the server is expected to replace it with the device
  // bound to the stream.
  env.set_from_device_id("forged");
  env.set_kind("punch-offer");
  // The payload is treated as opaque and must come back byte for byte.
  env.set_payload(R"({"s":"abc","a":["1.2.3.4:5"]})");
  ASSERT_TRUE(alice_stream->Write(env));
  v1::SignalEnvelope got;
  ASSERT_TRUE(bob_stream->Read(&got));
  EXPECT_EQ(got.from_device_id(), alice_dev);
  EXPECT_EQ(got.to_device_id(), bob_dev);
  EXPECT_EQ(got.kind(), "punch-offer");
  EXPECT_EQ(got.payload(), env.payload());
  a.ctx->TryCancel();
  b.ctx->TryCancel();
}

TEST_F(ContractTest, RelayListenGetsOneDialPerConnectAndJoinsTheStreams) {
  Setup2();
  grpc::ClientContext lctx;
  Authorize(lctx, bob.a.token);
  v1::RelayListenRequest lr;
  lr.set_device_id(bob_dev);
  auto listen = bob.relay->Listen(&lctx, lr);

  listen->WaitForInitialMetadata();  // registered from here on
  v1::RelayDial dial;
  grpc::ClientContext cctx;
  Authorize(cctx, alice.a.token);
  // The target header names the owner device whose Listen stream gets the dial.
  cctx.AddMetadata("x-relay-target", bob_dev);
  auto consumer = alice.relay->Connect(&cctx);
  v1::RelayChunk c1;
  c1.set_data("from consumer");
  // The consumer writes before the owner has accepted; the chunk must be held and delivered once
  // Accept joins the session.
  ASSERT_TRUE(consumer->Write(c1));
  // One dial arrives on the listen stream for each Connect.
  ASSERT_TRUE(listen->Read(&dial));
  EXPECT_FALSE(dial.session_id().empty());
  EXPECT_EQ(dial.consumer_user_id(), alice.id());

  grpc::ClientContext actx;
  Authorize(actx, bob.a.token);
  // The session header ties this Accept to the dial just read, which joins the two streams.
  actx.AddMetadata("x-relay-session", dial.session_id());
  auto owner = bob.relay->Accept(&actx);
  v1::RelayChunk got;
  ASSERT_TRUE(owner->Read(&got));
  EXPECT_EQ(got.data(), "from consumer");
  v1::RelayChunk c2;
  c2.set_data("from owner");
  ASSERT_TRUE(owner->Write(c2));
  ASSERT_TRUE(consumer->Read(&got));
  EXPECT_EQ(got.data(), "from owner");
  // The consumer ends: the owner's stream ends too.
  consumer->WritesDone();
  EXPECT_FALSE(owner->Read(&got));
  // Both sides are finished, and the listen context cancelled, so no call outlives the test's
  // server.
  owner->Finish();
  consumer->Finish();
  lctx.TryCancel();
}

TEST_F(ContractTest, StunBindingGetsTheMappedAddress) {
  // UDP socket bound to loopback with port 0, so the kernel picks the port; getsockname then reads
  // it back for the address checks.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);

  std::string stun = srv->stun_addr();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // rfind takes only the digits after the last colon as the port. The host part of stun_addr is
  // ignored, because the request always goes to 127.0.0.1.
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(stun.substr(stun.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // A 20-byte request header; bytes 4 to 19 must be echoed unchanged in the reply, which the
  // memcmp below checks.
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Not STUN: ignored.
  sendto(fd, "kelpa-punch", 11, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The non-STUN datagram goes first, so the only reply within the poll must be the answer to req.
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  unsigned char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // 20 bytes is the header alone; anything shorter cannot be parsed.
  ASSERT_GE(n, 20);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x01);
  EXPECT_EQ(std::memcmp(buf + 4, req + 4, 16), 0);
  // The total is the header plus the header's length field. For example, two 12-byte attributes
  // give a length of 24 and a total of 44, which must equal the bytes received.
  size_t total = 20 + ((buf[2] << 8) | buf[3]);
  ASSERT_EQ(static_cast<size_t>(n), total);
  bool xor_seen = false, plain_seen = false;
  // Each attribute needs at least 4 header bytes before the end, so a truncated one stops the
  // loop.
  for (size_t i = 20; i + 4 <= total;) {
    unsigned type = (buf[i] << 8) | buf[i + 1], alen = (buf[i + 2] << 8) | buf[i + 3];
    const unsigned char* v = buf + i + 4;
    // Every attribute here must hold an IPv4 address: 8 bytes, with family 1 in the second byte.
    ASSERT_EQ(alen, 8u);
    EXPECT_EQ(v[1], 1);  // IPv4
    uint16_t port = static_cast<uint16_t>((v[2] << 8) | v[3]);
    uint32_t addr;
    std::memcpy(&addr, v + 4, 4);
    // For type 0x0020 the port is xored with the top 16 bits of the constant in req's bytes 4 to
    // 7, and the address with the whole constant, to recover the plain values.
    if (type == 0x0020) {
      xor_seen = true;
      port ^= 0x2112;
      addr ^= htonl(0x2112A442);
    } else if (type == 0x0001) {
      plain_seen = true;
    }
    // Both the xored and the plain attribute must decode to the socket's own loopback address and
    // port.
    EXPECT_EQ(port, ntohs(local.sin_port));
    EXPECT_EQ(addr, local.sin_addr.s_addr);
    // Values are padded to 4 bytes, for example a length of 5 advances 4 + 8. An 8-byte value
    // advances 12.
    i += 4 + ((alen + 3) & ~3u);
  }
  EXPECT_TRUE(xor_seen);
  EXPECT_TRUE(plain_seen);
}

}  // namespace
}  // namespace kelpa::testing
