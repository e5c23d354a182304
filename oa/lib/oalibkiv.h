// The deployment, mail and Consul procs of the flat global namespace:
// deploymentinfo, setmailhost, sendmail, and consulavailable,
// consulcheckerror, consulcheckkey, consulgetkey, consulgetkeys,
// consulputkey, consulsetkeys and consuldeletekeys.
//
// The mail settings that setmailhost stores are process-wide, shared by
// every state. Mail goes to port 25 of the mail host; credentials go only
// to the host they were given for, and to any host but the local one only
// over TLS with the server's certificate checked. The deployment record and
// the Consul client are made afresh on every call.
#pragma once

#include <string>

#include "oa/api/oalibaux.h"

namespace tls {
class Settings;
}

namespace oa {

// The rows of the deployment, mail and Consul family.
LibProcs kivLibProcs();

// For tests: forgets what setmailhost stored; then sendmail connects to
// connectTo ("host:port") instead of port 25 of the mail host, the TLS
// checks still naming the mail host, and trusts the roots of `settings`
// (null: the process's). An empty connectTo restores port 25. `settings`
// must outlive its use.
void SetMailRouteForTesting(std::string connectTo, const tls::Settings* settings);

}  // namespace oa
