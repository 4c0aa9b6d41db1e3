/*
 * No embedded signatures on Linux: signer check passes, detached signature required.
 */
#include "platform/codesign.h"

namespace platform {

common::Status VerifySameSigner(const std::string&, const std::string&) {
  return common::Ok();
}

bool DetachedSignatureRequired() {
  return true;
}

}  // namespace platform
