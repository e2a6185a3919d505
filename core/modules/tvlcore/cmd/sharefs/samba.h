// The Samba routes ("/tvl/fs/samba", behind the login check): a user's main Samba login,
// which shares whole spaces, and further logins that share single folders; the
// administrator starts, stops and tunes the service. Every login is a "samba" virtual
// user of the caller's owner triple (the identity headers) whose ext is a ShareExt.
//
// Each space and folder a login is to share must be the caller's: the personal space;
// the public space only with the caller's write permission on it; the private space
// only from a request made in it (which passed the PIN check); folders only on a pool
// or mount of the caller's space. Names written into the Samba configuration hold no
// control character and no "%", share names no "[", "]" or "/". A failing entry is
// refused before anything is stored.
//
// Replies (HTTP 200, the reply envelope):
//   "A00200" "ok" with the route's data
//   "A00400" "error.common.param_err" (the request's language): a body that does not
//            decode, an empty login, an empty list of spaces (main) or folders (sub),
//            a folder without share name, an entry the caller may not share
//   "A00500" "unsupported smb protocol": a minimum protocol other than NT1, SMB2, SMB3
//   "A00500" the facade's error text (untranslated key): the configuration routes
//   otherwise the facade's error as the envelope forms it (translated)
#pragma once

#include "common/web/context.h"

namespace tvl::core::sharefs {

void IsSambaServiceActive(web::Context& ctx);
void StartSambaService(web::Context& ctx);
void StopSambaService(web::Context& ctx);
void GetSambaCommonConfig(web::Context& ctx);
void PostSambaCommonConfig(web::Context& ctx);
void ConfigMainSambaConfig(web::Context& ctx);
void GetMainSambaConfig(web::Context& ctx);
void ConfigSubSamba(web::Context& ctx);
void ListSubSambaConfigs(web::Context& ctx);
void RemoveSambaConfig(web::Context& ctx);
void SambaDisable(web::Context& ctx);

}  // namespace tvl::core::sharefs
