/*
 * Turns a certificate verification code into one sentence through a single switch, where codes
 * with the same remedy share a text. The function only words a refusal that has already happened:
 * it checks nothing itself and has no result meaning success.
 */
#include "service/platform/TlsProblem.h"

#include <fmt/format.h>

namespace vantrel {

namespace {

// OpenSSL's X509_V_ERR_* values (stable across its versions), spelled here so that the mapping
// does not need OpenSSL's headers.
enum : long {
  kTrusted = 0,
  kUnspecified = 1,
  kNoIssuer = 2,
  kNotYetValid = 9,
  kExpired = 10,
  kSelfSigned = 18,
  kSelfSignedInChain = 19,
  kNoLocalIssuer = 20,
  kLeafUnverifiable = 21,
  kRevoked = 23,
  kInvalidAuthority = 24,
  kWrongPurpose = 26,
  kUntrusted = 27,
  kHostMismatch = 62,
  kIpMismatch = 64,
};

}  // namespace

std::string CertificateProblemText(long verifyResult, const std::string& host, const std::string& localTime) {
  switch (verifyResult) {
    // These seven codes all end in the same advice, so 18 and 20 give an identical text and the
    // number is not shown.
    case kNoIssuer:
    case kSelfSigned:
    case kSelfSignedInChain:
    case kNoLocalIssuer:
    case kLeafUnverifiable:
    case kInvalidAuthority:
    case kUntrusted:
      return "unknown authority: the platform's certificate is not signed by an authority this machine trusts "
             "(add the platform's CA to [TLS] CAFile or the system's store)";
    // Zero also lands here, so a caller must ask only after a refusal; otherwise a good connection
    // is described as a wrong host.
    case kTrusted:
    case kUnspecified:  // what libcurl leaves after its own host-name check refused
    case kHostMismatch:
    case kIpMismatch:
      return fmt::format("wrong host: the platform's certificate is not made out to \"{}\" (check the URL's host "
                         "name against the certificate)",
                         host);
    // The local time is inserted as given, so the caller chooses its format.
    case kExpired:
      return "expired: the platform's certificate is past its end date (the platform must renew it, or this "
             "machine's clock is ahead: it says " + localTime + ")";
    case kNotYetValid:
      return "not yet valid: the platform's certificate starts later than this machine's clock, which is "
             "probably wrong (it says " + localTime + ")";
    case kRevoked: return "revoked: the platform's certificate has been withdrawn by its authority";
    case kWrongPurpose: return "the platform's certificate is not one for a server";
    // Unlisted codes keep their number for looking up: 3 ends in "(OpenSSL verification result
    // 3)".
    default: return fmt::format("the platform's certificate was refused (OpenSSL verification result {})", verifyResult);
  }
}

}  // namespace vantrel
