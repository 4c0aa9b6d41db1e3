// The Wintun TUN device over the stand-in driver library (wintun_standin.cpp), reached through
// the real loading path: the stand-in is "wintun.dll" in this test program's own folder.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/log_capture.h"
#include "device/tun.h"
#include "wintun_standin_calls.h"

namespace device {
namespace {

using namespace std::chrono_literals;

using wintun_standin::count;
using wintun_standin::recordedCalls;
using wintun_standin::standIn;

// Builds a packet whose bytes count up from first and wrap at 256, so each test packet has
// distinct contents and any swap, cut or mix-up between packets shows in a comparison.
std::vector<uint8_t> packet(size_t size, uint8_t first) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; i++) p[i] = uint8_t(first + i);
  return p;
}

void queue(const std::vector<uint8_t>& p) {
  standIn<void (*)(const BYTE*, DWORD)>("StandInQueue")(p.data(), DWORD(p.size()));
}

std::vector<std::vector<uint8_t>> sentPackets() {
  auto countFn = standIn<DWORD (*)()>("StandInSentCount");
  auto get = standIn<DWORD (*)(DWORD, BYTE*, DWORD)>("StandInSent");
  std::vector<std::vector<uint8_t>> out;
  for (DWORD i = 0; i < countFn(); i++) {
    std::vector<uint8_t> p(65536);
    p.resize(get(i, p.data(), DWORD(p.size())));
    out.push_back(p);
  }
  return out;
}

class WintunTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The carried library must never stand in for the stand-in: it would try a real driver.
    ASSERT_NE(standIn<void*>("StandInCalls"), nullptr)
        << "the wintun.dll beside this test is not the stand-in";
    standIn<void (*)()>("StandInReset")();
  }
  void TearDown() override {
    EXPECT_EQ(count(recordedCalls(), "MISUSE"), 0) << recordedCalls();
    EXPECT_EQ(standIn<DWORD (*)()>("StandInOutstanding")(), 0u);
  }
  // Opens the adapter "ostrel-tunnel" and gives nullptr on failure, after reporting the error
  // text, so callers can ASSERT_TRUE on the result.
  std::unique_ptr<Tun> open(TunOptions opts = {}) {
    auto t = CreateTUNWithOptions("ostrel-tunnel", 0, opts);
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? std::move(*t) : nullptr;
  }
  // Four 2048-byte receive buffers: bufs_ is the pointer array Read fills, and sizes_ gets each
  // packet's length.
  uint8_t buf_[4][2048];
  uint8_t* bufs_[4] = {buf_[0], buf_[1], buf_[2], buf_[3]};
  size_t sizes_[4] = {};
};

// The expected call logs show how options reach the driver: defaults give type WireGuard, no GUID
// and capacity 0x800000 = 8388608; the GUID bytes are in Windows order, so 78 56 34 12 print as
// Data1 12345678.
TEST_F(WintunTunTest, CreatesTheAdapterAndSessionAsAsked) {
  std::array<uint8_t, 16> guid{};
  guid[0] = 0x78, guid[1] = 0x56, guid[2] = 0x34, guid[3] = 0x12;  // Data1, little-endian
  guid[8] = 0xab, guid[15] = 0xcd;
  struct {
    TunOptions opts;
    std::string created;
  } cases[] = {
      {{},
       "CreateAdapter name=ostrel-tunnel type=WireGuard guid=none\n"
       "GetAdapterLUID\nStartSession capacity=8388608\n"},
      {{"Other", guid, 0x20000},
       "CreateAdapter name=ostrel-tunnel type=Other "
       "guid={12345678-0000-0000-AB00-0000000000CD}\n"
       "GetAdapterLUID\nStartSession capacity=131072\n"},
      {{"WireGuard", std::nullopt, 0x4000000},
       "CreateAdapter name=ostrel-tunnel type=WireGuard guid=none\n"
       "GetAdapterLUID\nStartSession capacity=67108864\n"},
  };
  for (const auto& c : cases) {
    // Each case's tun is destroyed at the end of the loop body, and its EndSession and
    // CloseAdapter land in the log, so the log is cleared before the next open.
    standIn<void (*)()>("StandInReset")();
    auto tun = open(c.opts);
    ASSERT_TRUE(tun);
    EXPECT_EQ(recordedCalls(), c.created);
    EXPECT_EQ(tun->Name(), "ostrel-tunnel");
    EXPECT_EQ(tun->MTU(), 1420);
    // The interface configuration's MTU is what the engine pads to from then on.
    tun->ForceMTU(1280);
    EXPECT_EQ(tun->MTU(), 1280);
    // A zero MTU is ignored: the value stays 1280.
    tun->ForceMTU(0);
    EXPECT_EQ(tun->MTU(), 1280);
  }
}

// Capacities 0x20000 and 0x4000000 are accepted in the test above, yet 0x10000, 0x20001 and
// 0x8000000 are refused here, as are an empty name and a 128-character one.
TEST_F(WintunTunTest, RefusesBadOptionsBeforeTouchingTheDriver) {
  struct {
    std::string name;
    uint32_t capacity;
    std::string error;
  } cases[] = {
      {"", 0x800000, "invalid Wintun adapter name \"\""},
      {std::string(128, 'a'), 0x800000, "invalid Wintun adapter name"},
      {"t", 0, "invalid Wintun ring capacity 0"},
      {"t", 0x10000, "invalid Wintun ring capacity 65536"},
      {"t", 0x20001, "invalid Wintun ring capacity 131073"},
      {"t", 0x8000000, "invalid Wintun ring capacity 134217728"},
  };
  for (const auto& c : cases) {
    TunOptions o;
    o.ringCapacity = c.capacity;
    auto t = CreateTUNWithOptions(c.name, 0, o);
    ASSERT_FALSE(t) << c.name << " " << c.capacity;
    EXPECT_NE(t.error().Text().find(c.error), std::string::npos) << t.error().Text();
  }
  // None of the refused options reached the driver: the call log stays empty.
  EXPECT_EQ(recordedCalls(), "");
}

TEST_F(WintunTunTest, AFailedCreateNamesTheAdapterAndStartsNoSession) {
  standIn<void (*)(DWORD)>("StandInSetCreateError")(ERROR_ACCESS_DENIED);
  testlog::Capture log;
  auto t = CreateTUN("ostrel-tunnel", 0);
  ASSERT_FALSE(t);
  // "Wintun" and "adapter" are what the manager's retry looks for.
  EXPECT_EQ(t.error().Text().rfind("create Wintun adapter ostrel-tunnel: ", 0), 0u)
      << t.error().Text();
  EXPECT_EQ(count(recordedCalls(), "StartSession"), 0);
  // The driver's own reason reaches the log.
  EXPECT_TRUE(log.Has("[wintun] error: Failed to create adapter: stand-in refusal")) << log.Text();
}

TEST_F(WintunTunTest, MovesPacketsBothWaysInBatches) {
  auto tun = open();
  ASSERT_TRUE(tun);
  const auto a = packet(60, 1), b = packet(1500, 2), c = packet(40, 3), big = packet(3000, 4);
  queue(a);
  queue(big);  // larger than the reader's buffers: dropped, and released all the same
  queue(b);
  queue(c);
  // Asking for 2 packets: a and b come back, and the 3000-byte packet between them is consumed
  // without counting, so the next Read gets only c although 4 were asked for.
  auto n = tun->Read(bufs_, 2048, sizes_, 2, 0);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(*n, 2);
  EXPECT_EQ(std::vector<uint8_t>(buf_[0], buf_[0] + sizes_[0]), a);
  EXPECT_EQ(std::vector<uint8_t>(buf_[1], buf_[1] + sizes_[1]), b);
  n = tun->Read(bufs_, 2048, sizes_, 4, 0);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1);
  EXPECT_EQ(std::vector<uint8_t>(buf_[0], buf_[0] + sizes_[0]), c);

  const uint8_t* pkts[] = {a.data(), b.data(), c.data()};
  const size_t lens[] = {a.size(), b.size(), c.size()};
  // Batched and single writes reach the adapter in call order: a, b, c, then b.
  ASSERT_TRUE(tun->WriteBatch(pkts, lens, 3));
  ASSERT_TRUE(tun->Write(b.data(), b.size()));
  EXPECT_EQ(sentPackets(), (std::vector<std::vector<uint8_t>>{a, b, c, b}));
}

TEST_F(WintunTunTest, ReadWaitsForAPacketAndTimesOut) {
  auto tun = open();
  ASSERT_TRUE(tun);
  // With nothing queued, a 30 ms timeout ends in zero packets, not an error.
  auto n = tun->Read(bufs_, 2048, sizes_, 4, 30);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // A packet that arrives during the wait ends it through the session's read event.
  auto reader =
      std::async(std::launch::async, [&] { return tun->Read(bufs_, 2048, sizes_, 4, 20000); });
  // Checks that the reader is really blocked before the packet is queued, so the wake-up comes
  // from the read event.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  queue(packet(80, 9));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(sizes_[0], 80u);
}

TEST_F(WintunTunTest, CloseWakesABlockedReadAndEndsTheSessionOnce) {
  auto tun = open();
  ASSERT_TRUE(tun);
  auto reader =
      std::async(std::launch::async, [&] { return tun->Read(bufs_, 2048, sizes_, 4, -1); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  tun->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tun: closed");
  // Closing again, and closing in the destructor, leaves the driver untouched: exactly one
  // EndSession and one CloseAdapter, with the session ended before the adapter is closed.
  tun->Close();
  EXPECT_FALSE(tun->Read(bufs_, 2048, sizes_, 4, 0));
  EXPECT_FALSE(tun->Write(bufs_[0], 20));
  tun.reset();  // the destructor closes once more
  const std::string calls = recordedCalls();
  EXPECT_EQ(count(calls, "EndSession"), 1) << calls;
  EXPECT_EQ(count(calls, "CloseAdapter"), 1) << calls;
  EXPECT_LT(calls.find("EndSession"), calls.find("CloseAdapter")) << calls;
}

TEST_F(WintunTunTest, AFullRingIsRetriedBrieflyThenDropped) {
  auto tun = open();
  ASSERT_TRUE(tun);
  const auto p = packet(100, 7);
  auto setFull = standIn<void (*)(LONG)>("StandInSetFull");
  // The next three allocations fail as a full ring and the fourth succeeds, so this Write gets
  // through only by retrying.
  setFull(3);  // drained while we retry
  ASSERT_TRUE(tun->Write(p.data(), p.size()));
  EXPECT_EQ(sentPackets().size(), 1u);

  setFull(-1);  // never drained: the batch is dropped and the writer does not hang
  const uint8_t* pkts[] = {p.data(), p.data(), p.data()};
  const size_t lens[] = {p.size(), p.size(), p.size()};
  ASSERT_TRUE(tun->WriteBatch(pkts, lens, 3));
  EXPECT_EQ(sentPackets().size(), 1u);
  // Caps the allocations the dropped batch may make, so a ring that never drains cannot keep the
  // writer retrying without end.
  EXPECT_LE(count(recordedCalls(), "AllocateSendPacket"), 4 + 20 + 3);

  // A zero count ends the refusals, and the next allocation succeeds.
  setFull(0);  // the device still works once the ring has room
  ASSERT_TRUE(tun->Write(p.data(), p.size()));
  EXPECT_EQ(sentPackets().size(), 2u);
}

TEST_F(WintunTunTest, AnAdapterGoingAwayEndsReadAndWriteWithAnError) {
  auto tun = open();
  ASSERT_TRUE(tun);
  auto reader =
      std::async(std::launch::async, [&] { return tun->Read(bufs_, 2048, sizes_, 4, -1); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  // Marks the adapter gone and sets the read event, which wakes the blocked reader; from then on
  // receive and allocate fail with ERROR_HANDLE_EOF.
  standIn<void (*)()>("StandInSetGone")();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tun: Wintun adapter \"ostrel-tunnel\" is gone");
  auto w = tun->Write(bufs_[0], 20);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "tun: Wintun adapter \"ostrel-tunnel\" is gone");
}

TEST_F(WintunTunTest, GivesTheAdaptersLUIDAndInterfaceIndex) {
  {
    auto tun = open();  // a LUID the system does not know: no index, looked up by name instead
    ASSERT_TRUE(tun);
    EXPECT_EQ(tun->InterfaceLUID(), 0x1234u);
    EXPECT_EQ(tun->InterfaceIndex(), 0u);
  }
  // Borrows the LUID and index of the first real interface, using a 64 KiB buffer, and skips the
  // test if that call fails or gives index 0.
  ULONG size = 64 * 1024;
  std::vector<unsigned char> list(size);
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.data());
  if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_UNICAST, nullptr, first, &size) !=
          ERROR_SUCCESS ||
      first->IfIndex == 0)
    GTEST_SKIP() << "no network interface to borrow a LUID from";
  const uint64_t luid = first->Luid.Value;
  const uint32_t index = first->IfIndex;
  // Set before open, so the adapter reports a LUID the system knows, and the device must resolve
  // the matching interface index.
  standIn<void (*)(ULONG64)>("StandInSetLUID")(luid);
  auto tun = open();
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->InterfaceLUID(), luid);
  EXPECT_EQ(tun->InterfaceIndex(), index);
}

}  // namespace
}  // namespace device
