// The outer UDP sockets' receive offload: runs of datagrams the kernel hands up coalesced are
// split back into the datagrams that were sent, in order, whatever the number of slots offered.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/bind.h"

namespace device {
namespace {

using Datagram = std::vector<uint8_t>;

// Every datagram unique: its sequence number, then bytes that depend on number and position.
Datagram Make(uint32_t seq, size_t len) {
  Datagram d(len);
  for (size_t i = 0; i < len; i++) d[i] = uint8_t(seq * 31 + i * 7);
  for (size_t i = 0; i < 4 && i < len; i++) d[i] = uint8_t(seq >> (8 * i));
  return d;
}

struct Sender {
  int fd = -1;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  Sender(int family, uint16_t port) {
    fd = ::socket(family, SOCK_DGRAM, 0);
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      toLen = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      toLen = sizeof(sockaddr_in6);
    }
  }
  ~Sender() {
    if (fd >= 0) ::close(fd);
  }
  uint16_t Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  // One send: with segment > 0 the kernel splits the concatenation into datagrams of that size
  // (UDP segmentation); false when the kernel refuses it.
  bool Send(const std::vector<Datagram>& burst, size_t segment) {
    std::vector<iovec> iov;
    for (const Datagram& d : burst) iov.push_back({const_cast<uint8_t*>(d.data()), d.size()});
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = toLen;
    h.msg_iov = iov.data();
    h.msg_iovlen = iov.size();
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    if (segment) {
      h.msg_control = ctrl;
      h.msg_controllen = sizeof(ctrl);
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s = uint16_t(segment);
      std::memcpy(CMSG_DATA(c), &s, sizeof(s));
    }
    return ::sendmsg(fd, &h, 0) >= 0;
  }
};

uint16_t PortOf(const Endpoint& e) {
  return e.Family() == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&e.addr)->sin_port)
                               : ntohs(reinterpret_cast<const sockaddr_in6*>(&e.addr)->sin6_port);
}

// Bursts sent as one segmented send each (segment size, count, size of the last), with single
// datagrams in between, so that one receive meets coalesced and plain datagrams together.
struct Burst {
  size_t segment;
  int count;
  size_t last;
};
const Burst kBursts[] = {
    {1200, 20, 1200},  // equal segments
    {1200, 30, 500},   // the last segment shorter
    {100, 64, 37},     // many small ones
    {1472, 40, 1},     // large ones, a one-byte tail
};

TEST(BindReceive, SplitsCoalescedDatagramsIntactAndInOrder) {
  // Few slots force runs to be handed out over several calls; many take several runs at once.
  for (int family : {AF_INET, AF_INET6}) {
    for (int slotsPerCall : {5, 64}) {
      SCOPED_TRACE((family == AF_INET ? "IPv4, " : "IPv6, ") + std::to_string(slotsPerCall) +
                   " slots per receive");
      Bind bind;
      auto port = bind.Open(0);
      ASSERT_TRUE(port) << port.error().Text();
      int sock = family == AF_INET ? 0 : 1;
      if (!bind.HasSocket(sock)) {
        std::printf("no IPv6 socket here: IPv6 not checked\n");
        continue;
      }
      Sender sender(family, *port);
      ASSERT_GE(sender.fd, 0);
      std::vector<Datagram> sent;
      uint32_t seq = 0;
      for (const Burst& b : kBursts) {
        std::vector<Datagram> burst;
        for (int i = 0; i < b.count; i++)
          burst.push_back(Make(seq++, i + 1 == b.count ? b.last : b.segment));
        if (!sender.Send(burst, b.segment)) GTEST_SKIP() << "the kernel refuses UDP segmentation";
        sent.insert(sent.end(), burst.begin(), burst.end());
        Datagram single = Make(seq, 300 + seq);
        seq++;
        ASSERT_TRUE(sender.Send({single}, 0));
        sent.push_back(single);
      }

      std::vector<uint8_t> slab(size_t(slotsPerCall) * 2048);
      auto slots = std::vector<Bind::Slot>(size_t(slotsPerCall));
      std::vector<Datagram> got;
      for (int calls = 0; got.size() < sent.size() && calls < 1000; calls++) {
        for (int k = 0; k < slotsPerCall; k++)
          slots[size_t(k)] = {slab.data() + size_t(k) * 2048, 2048, 0, {}};
        auto n = bind.Receive(sock, slots.data(), slotsPerCall, 2000);
        ASSERT_TRUE(n) << n.error().Text();
        ASSERT_GT(*n, 0) << "timed out after " << got.size() << " of " << sent.size();
        ASSERT_LE(*n, slotsPerCall);
        for (int k = 0; k < *n; k++) {
          const Bind::Slot& s = slots[size_t(k)];
          EXPECT_EQ(PortOf(s.from), sender.Port());
          EXPECT_EQ(s.from.Family(), family);
          got.emplace_back(s.data, s.data + s.len);
        }
      }
      ASSERT_EQ(got.size(), sent.size());
      for (size_t i = 0; i < sent.size(); i++)
        ASSERT_EQ(got[i], sent[i]) << "datagram " << i << " of " << sent.size();
      if (bind.CoalescedReceives() == 0)
        GTEST_SKIP() << "this kernel handed every datagram up alone: splitting not exercised";
    }
  }
}

TEST(BindReceive, DropsSegmentsLargerThanTheSlot) {
  // A segment that does not fit its slot is reported empty (dropped), like a cut datagram; the
  // ones around it still arrive whole.
  Bind bind;
  auto port = bind.Open(0);
  ASSERT_TRUE(port) << port.error().Text();
  Sender sender(AF_INET, *port);
  std::vector<Datagram> burst = {Make(0, 1000), Make(1, 1000), Make(2, 400)};
  if (!sender.Send(burst, 1000)) GTEST_SKIP() << "the kernel refuses UDP segmentation";
  ASSERT_TRUE(sender.Send({Make(3, 200)}, 0));
  std::vector<uint8_t> slab(4 * 1000);
  // The second slot is too small for its 1000-byte datagram.
  Bind::Slot slots[4];
  for (size_t k = 0; k < 4; k++) {
    slots[k].data = slab.data() + k * 1000;
    slots[k].cap = k == 1 ? 999 : 1000;
  }
  std::vector<Datagram> got;
  for (int calls = 0; got.size() < 4 && calls < 10; calls++) {
    auto n = bind.Receive(0, slots + got.size(), int(4 - got.size()), 2000);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0);
    for (int k = 0; k < *n; k++) {
      const Bind::Slot& s = slots[got.size()];
      got.emplace_back(s.data, s.data + s.len);
    }
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], burst[0]);
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2], burst[2]);
  EXPECT_EQ(got[3], Make(3, 200));
}

}  // namespace
}  // namespace device
