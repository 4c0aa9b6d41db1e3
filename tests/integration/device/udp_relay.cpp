// A UDP relay that misbehaves on purpose: it forwards datagrams between one client and one
// server, losing, duplicating, reordering and delaying them at the given rates.
//
//   device_udp_relay --listen PORT --to IP:PORT [--loss P] [--dup P] [--reorder P] [--delay-ms N]
//
// P are percentages. The first datagram fixes the client's address; datagrams from the server
// go back to the latest client address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

namespace {

struct Pending {
  std::chrono::steady_clock::time_point due;
  int fd;
  sockaddr_in to;
  std::string data;
};

volatile sig_atomic_t stop = 0;

int Usage() {
  std::fprintf(
      stderr,
      "usage: device_udp_relay --listen PORT --to IP:PORT [--loss P] [--dup P] [--reorder P] "
      "[--delay-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int listenPort = 0, delayMs = 0;
  double loss = 0, dup = 0, reorder = 0;
  std::string to;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--listen")
      listenPort = std::atoi(v.c_str());
    else if (a == "--to")
      to = v;
    else if (a == "--loss")
      loss = std::atof(v.c_str());
    else if (a == "--dup")
      dup = std::atof(v.c_str());
    else if (a == "--reorder")
      reorder = std::atof(v.c_str());
    else if (a == "--delay-ms")
      delayMs = std::atoi(v.c_str());
    else
      return Usage();
  }
  auto colon = to.rfind(':');
  if (listenPort <= 0 || colon == std::string::npos) return Usage();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(uint16_t(std::atoi(to.substr(colon + 1).c_str())));
  if (inet_pton(AF_INET, to.substr(0, colon).c_str(), &server.sin_addr) != 1) return Usage();

  signal(SIGTERM, [](int) { stop = 1; });
  signal(SIGINT, [](int) { stop = 1; });
  int front = socket(AF_INET, SOCK_DGRAM, 0), back = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_port = htons(uint16_t(listenPort));
  if (bind(front, reinterpret_cast<sockaddr*>(&la), sizeof(la)) < 0) {
    std::perror("bind");
    return 1;
  }
  sockaddr_in client{};
  bool haveClient = false;
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> pct(0, 100);
  std::deque<Pending> queue;
  Pending held{};
  bool holding = false;
  unsigned long in = 0, out = 0, dropped = 0;

  auto emit = [&](int fd, const sockaddr_in& dst, std::string data) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    queue.push_back({due, fd, dst, std::move(data)});
  };
  auto forward = [&](int fd, const sockaddr_in& dst, std::string data) {
    in++;
    if (pct(rng) < loss) {
      dropped++;
      return;
    }
    int copies = pct(rng) < dup ? 2 : 1;
    for (int c = 0; c < copies; c++) {
      if (!holding && pct(rng) < reorder) {
        // Hold this one back and send it after the next datagram.
        held = {{}, fd, dst, data};
        holding = true;
        continue;
      }
      emit(fd, dst, data);
      if (holding) {
        emit(held.fd, held.to, std::move(held.data));
        holding = false;
      }
    }
  };

  while (!stop) {
    pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    int wait = queue.empty() ? 100 : 1;
    if (poll(p, 2, wait) < 0 && errno != EINTR) break;
    char buf[65536];
    if (p[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(front, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) {
        client = from;
        haveClient = true;
        forward(back, server, std::string(buf, size_t(n)));
      }
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = recv(back, buf, sizeof(buf), 0);
      if (n >= 0 && haveClient) forward(front, client, std::string(buf, size_t(n)));
    }
    auto now = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      Pending& q = queue.front();
      sendto(q.fd, q.data.data(), q.data.size(), 0, reinterpret_cast<sockaddr*>(&q.to),
             sizeof(q.to));
      out++;
      queue.pop_front();
    }
  }
  std::fprintf(stderr, "relay: %lu in, %lu out, %lu dropped\n", in, out, dropped);
  return 0;
}
