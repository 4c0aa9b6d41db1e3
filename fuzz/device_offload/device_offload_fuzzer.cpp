// The TUN offload code on arbitrary packets: merging decrypted packets that a peer sent (the
// input cut into packets by one-byte lengths) and splitting what the kernel hands over.

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/tun_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Packets: [len/8 byte][len bytes]... (lengths up to 2040 bytes).
  std::vector<std::vector<uint8_t>> pkts;
  size_t pos = 0;
  while (pos < size && pkts.size() < 16) {
    size_t len = size_t(data[pos++]) * 8;
    if (len > size - pos) len = size - pos;
    pkts.emplace_back(data + pos, data + pos + len);
    pos += len;
  }
  if (!pkts.empty()) {
    const uint8_t* ptrs[16];
    size_t lens[16];
    for (size_t k = 0; k < pkts.size(); k++) {
      ptrs[k] = pkts[k].data();
      lens[k] = pkts[k].size();
    }
    device::GroMerger merger;
    int done = 0, n = int(pkts.size());
    while (done < n) {
      int m = merger.Plan(ptrs + done, lens + done, n - done);
      if (m < 1 || m > n - done) __builtin_trap();
      if (m > 1) {
        std::vector<iovec> iov;
        merger.Build(ptrs + done, lens + done, m, iov);
        size_t total = 0;
        for (const iovec& v : iov) total += v.iov_len;
        if (total > device::kVnetHdrLen + 65535 + 120) __builtin_trap();
      }
      done += m;
    }
  }
  // The whole input as a packet with a virtio-net header from the kernel.
  device::TsoSplitter split;
  split.Start(data, size);
  std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(1600));
  uint8_t* bufs[8];
  size_t sizes[8];
  for (int k = 0; k < 8; k++) bufs[k] = out[k].data();
  for (int rounds = 0; split.Pending() && rounds < 10000; rounds++) {
    int got = split.Next(bufs, 1600, sizes, 8);
    for (int k = 0; k < got; k++) {
      if (sizes[k] > 1600) __builtin_trap();
    }
    if (got == 0) break;
  }
  return 0;
}
