/*
 * Speaks the UAPI line protocol over a Connection: bytes from read are buffered into lines,
 * "get=1" plus an empty line answers with the device dump, and "set=1" gathers lines up to an
 * empty line and passes them to IpcSet. Each answer ends with an errno line and a blank line;
 * anything else ends the connection.
 */
#include "device/uapi_server_protocol.h"

#include <cstdint>
#include <string>

namespace device::uapi {

namespace {

constexpr size_t kMaxRequest = 1 << 20;

// Reads one line (without "\n"); false at the end, on an error or on an overlong line.
bool ReadLine(const Connection& conn, std::string& buf, std::string& line) {
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    // Checked before each read, so a line stays under kMaxRequest plus one 4096-byte read.
    if (buf.size() > kMaxRequest) return false;
    char tmp[4096];
    long n = conn.read(tmp, sizeof(tmp));
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

std::string Answer(int64_t code) {
  return "errno=" + std::to_string(code) + "\n\n";
}

}  // namespace

void ServeConnection(Device& dev, const Connection& conn) {
  std::string buf, line;
  while (ReadLine(conn, buf, line)) {
    if (line == "get=1") {
      // The request ends with an empty line.
      if (!ReadLine(conn, buf, line) || !line.empty()) return;
      auto dump = dev.IpcGet();
      if (!conn.write(dump ? *dump + Answer(0) : Answer(ErrnoOf(dump.error())))) return;
    } else if (line == "set=1") {
      std::string body;
      bool complete = false;
      while (ReadLine(conn, buf, line)) {
        if (line.empty()) {
          complete = true;
          break;
        }
        body += line;
        body += '\n';
        if (body.size() > kMaxRequest) return;
      }
      // A body cut off by the end of the connection is never applied.
      if (!complete) return;
      auto st = dev.IpcSet(body);
      if (!conn.write(st ? Answer(0) : Answer(ErrnoOf(st.error())))) return;
    } else {
      conn.write(Answer(-22));
      return;
    }
  }
}

}  // namespace device::uapi
