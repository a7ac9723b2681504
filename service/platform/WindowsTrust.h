// How the Windows build judges a TLS server's certificate, for the HTTPS calls (WinHTTP) and the
// WebSocket's TLS layer (SChannel) alike: trusted when Windows' own certificate store vouches for
// it for this host name, or else when it chains to one of the authorities of [TLS] CAFile and names
// the host. A host given as an IP address is matched against the certificate's IP address entries
// here, not by Windows. Windows build only; stateless, any thread.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace vantrel {

// Whether `host` is an IPv4 or IPv6 address (whose match the caller leaves to
// ServerCertificateRefusal).
bool IsAddress(const std::wstring& host);

struct TCertFree {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};

// Empty when `cert` is trusted for `host`; otherwise why not, in one line. Throws when `caFile`
// (may be empty: Windows' store alone) cannot be read or holds no certificate.
std::string ServerCertificateRefusal(const CERT_CONTEXT* cert, const std::string& caFile, const std::wstring& host);

}  // namespace vantrel
