#pragma once
// The system's code-signing check of a program file (Authenticode on Windows). The Linux build
// has no signature inside its executable; there the detached signature beside it is the only
// check (see the updater).

#include <string>

#include "common/error.h"

namespace platform {

// candidate carries a valid signature that the system trusts, and its signer certificate is
// the one reference is signed with. Where the system has no code signing, there is nothing to
// check and this succeeds.
common::Status VerifySameSigner(const std::string& candidate, const std::string& reference);

// True where the detached signature is the only trust check, and so must be present.
bool DetachedSignatureRequired();

}  // namespace platform
