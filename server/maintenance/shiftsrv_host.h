// The maintenance requests as members of the web class SHIFTSRV.
#pragma once

#include "server/request/shiftsrv.h"

namespace orgshift {

// Registers the change requests 201 to 213; the host program calls it at start-up.
void RegisterMaintenanceMembers(MemberTable& table);

}  // namespace orgshift
