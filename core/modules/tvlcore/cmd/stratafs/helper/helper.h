// The SMB helpers of the file service's "/fs/helper" routes (package helper): the
// shares an SMB server on the network offers to an account, and one of them mounted
// as an "smb-client" storage of the caller's space. Parameters are query values;
// replies are the envelope with HTTP 200. Handlers keep no state: every listing opens
// and closes its own connection and logon.
#pragma once

#include "common/web/context.h"

namespace tvl::stratafs::helper {

// GET "/samba/namespaces" with host, user and password: the share names (JSON null
// when none is left) without those holding "IPC". No host: "A00400". A host that
// gives no connection within the probe limit of the SMB client, a refused logon or a
// failed listing: the error's envelope ("A00500" and its text).
void GetSambaNamespace(web::Context& ctx);

// POST "/samba/assemble" with host, user, password and namespace (the share; it may
// be empty): the share mounted for the caller's space, saved so that it comes back
// at every start, answered as the mount routes list a storage. An empty host, user
// or password: "A00400"; a failed mount: its error's envelope.
void AssembleSamba(web::Context& ctx);

}  // namespace tvl::stratafs::helper
