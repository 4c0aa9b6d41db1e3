#include "common/error.h"

#include <cstring>

namespace common {

Error Error::FromErrno(int err, const std::string& op, const std::string& path) {
  std::string text = op;
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += std::strerror(err);
  return WithPayload(std::move(text), SysErrno{err});
}

int Error::Errno() const {
  const SysErrno* e = As<SysErrno>();
  return e ? e->code : 0;
}

}  // namespace common
