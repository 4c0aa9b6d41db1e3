#include "common/error.h"

#include <cstring>

namespace common {

Error Error::FromErrno(int err, const std::string& op, const std::string& path) {
  std::string text = op;
  if (!path.empty()) text += " " + path;
  text += ": ";
  // The system's texts in lower case, as the rest of the system's error texts are.
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  text += msg;
  return WithPayload(std::move(text), SysErrno{err});
}

int Error::Errno() const {
  const SysErrno* e = As<SysErrno>();
  return e ? e->code : 0;
}

}  // namespace common
