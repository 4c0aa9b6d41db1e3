#pragma once
// Who besides the system and the Administrators may open the UAPI endpoint. On Windows the pipe
// carries a descriptor that grants them alone; the tunnel's run adds the user it runs as, so that
// an elevated user's own tools reach the pipe. On Linux the socket already belongs to the
// process's user.

#include <string>

#include "common/error.h"

namespace device {

// From now on, UAPI endpoints this process creates also grant the current user (the token's
// user) full access from its elevated (high integrity) processes only; the local system account
// has it already, so nothing changes for it. Where the system does not take the integrity label,
// the user gets no entry of its own (its elevated processes pass as Administrators).
// Linux: nothing to do.
common::Status GrantUAPIAccessToCurrentUser();

// Windows: the UAPI pipe's descriptor (SDDL) for a user given by its SID text: the fixed one
// for the local system account (or no SID) or where the label is not taken, else the fixed one
// plus one entry granting that user generic-all, not inherited, and the mandatory label of high
// integrity with no read up and no write up.
std::string UAPIPipeSDDLFor(const std::string& userSid, bool labelTaken);

}  // namespace device
