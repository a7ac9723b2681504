// Why a server's certificate was refused, in words a site's technician acts on: an authority this
// machine does not trust, a certificate for another host, an expired one, or one not valid yet
// (most often this machine's clock is wrong). Maps OpenSSL's verification results; used by the
// HTTPS calls' outcome and the self-check. Stateless, any thread.
#pragma once

#include <string>

namespace vantrel {

// The text for OpenSSL's verification result `verifyResult` (X509_V_ERR_*; 0 when the chain was
// trusted, so a refusal then was the host name's) of a connection to `host`; `localTime` is this
// machine's time as text, named for a certificate not valid yet.
std::string CertificateProblemText(long verifyResult, const std::string& host, const std::string& localTime);

}  // namespace vantrel
