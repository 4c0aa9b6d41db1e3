// Sends standard input to a UAPI socket and prints the reply up to its terminating empty line.
//   device_uapi_client SOCKET < request

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: device_uapi_client SOCKET < request\n");
    return 2;
  }
  std::string req((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, argv[1], sizeof(sa.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    std::perror("connect");
    return 1;
  }
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return 1;
  std::string out;
  char buf[65536];
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return 1;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
