// The certificate checks shared by the Windows build's HTTPS calls and WebSocket TLS layer.
#include "service/platform/WindowsTrust.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "service/core/os/WinText.h"

namespace vantrel {

namespace {

[[noreturn]] void Fail(const char* what) {
  const DWORD err = ::GetLastError();
  throw std::runtime_error(fmt::format("{}: {}", what, os::ErrorText(err)));
}

struct TStoreClose {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct TChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { ::CertFreeCertificateChain(c); }
};

// The certificates of a PEM file in a store of their own.
std::unique_ptr<void, TStoreClose> LoadPemStore(const std::string& file) {
  std::ifstream in(std::filesystem::path(os::Wide(file)), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read [TLS] CAFile " + file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  std::unique_ptr<void, TStoreClose> store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) Fail("cannot make a certificate store");
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end;
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                               reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
        ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) throw std::runtime_error("no certificate in [TLS] CAFile " + file);
  return store;
}

// The SSL policy's flag that lets a root Windows does not trust through (SECURITY_FLAG_IGNORE_UNKNOWN_CA
// of the WinINet and WinHTTP headers).
constexpr DWORD kIgnoreUnknownAuthority = 0x00000100;
// ... and the one that leaves the host name unchecked (SECURITY_FLAG_IGNORE_CERT_CN_INVALID): for an
// address, which is checked here against the certificate's IP address entries instead (not every
// Windows matches those itself).
constexpr DWORD kIgnoreName = 0x00001000;

// The bytes of `host` when it is an IPv4 or IPv6 address.
std::optional<std::vector<BYTE>> AddressOf(const std::wstring& host) {
  in_addr v4{};
  if (::InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const BYTE*>(&v4);
    return std::vector<BYTE>(b, b + sizeof v4);
  }
  in6_addr v6{};
  std::wstring bare = host;
  if (bare.size() > 2 && bare.front() == L'[' && bare.back() == L']') bare = bare.substr(1, bare.size() - 2);
  if (::InetPtonW(AF_INET6, bare.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const BYTE*>(&v6);
    return std::vector<BYTE>(b, b + sizeof v6);
  }
  return std::nullopt;
}

// Whether `cert` names `address` among its subject alternative names.
bool NamesAddress(const CERT_CONTEXT* cert, const std::vector<BYTE>& address) {
  const CERT_EXTENSION* ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                  cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
    return false;
  }
  const std::unique_ptr<CERT_ALT_NAME_INFO, decltype(&::LocalFree)> owned(info, &::LocalFree);
  for (DWORD i = 0; i < info->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = info->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
        std::equal(address.begin(), address.end(), entry.IPAddress.pbData)) {
      return true;
    }
  }
  return false;
}

// 0 when `cert` chains to a root and is valid for `host` as a TLS server; otherwise the error that
// says why. The chain is built by Windows' own engine, with `extra` (may be null) as further
// certificates to build it from. With `anchors`, a root that Windows does not trust is accepted
// when it is one of them: the policy is then checked with an unknown authority let through, and
// the chain's last certificate must be in `anchors`.
DWORD ChainError(const CERT_CONTEXT* cert, HCERTSTORE extra, HCERTSTORE anchors, const std::wstring& host) {
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  const CERT_CHAIN_CONTEXT* chainRaw = nullptr;
  if (!::CertGetCertificateChain(nullptr, cert, nullptr, extra != nullptr ? extra : cert->hCertStore, &chainPara, 0,
                                 nullptr, &chainRaw)) {
    return ::GetLastError() != 0 ? ::GetLastError() : static_cast<DWORD>(CERT_E_CHAINING);
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, TChainFree> chain(chainRaw);
  // The chain's own verdict, read here as well as through the policy below (wine's policy lets an
  // incomplete chain through). Revocation is not asked for; an unknown root is judged below when
  // there are anchors.
  const DWORD allowed = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                        (anchors != nullptr ? CERT_TRUST_IS_UNTRUSTED_ROOT : 0);
  const DWORD trust = chain->TrustStatus.dwErrorStatus & ~allowed;
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (trust & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  if (trust != 0) return static_cast<DWORD>(CERT_E_CHAINING);
  std::wstring name = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  const std::optional<std::vector<BYTE>> address = AddressOf(host);
  ssl.fdwChecks = (anchors != nullptr ? kIgnoreUnknownAuthority : 0) | (address ? kIgnoreName : 0);
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status)) {
    return ::GetLastError() != 0 ? ::GetLastError() : static_cast<DWORD>(CERT_E_CHAINING);
  }
  if (status.dwError != 0) return status.dwError;
  if (address && !NamesAddress(cert, *address)) return static_cast<DWORD>(CERT_E_CN_NO_MATCH);
  if (anchors == nullptr) return 0;
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return static_cast<DWORD>(CERT_E_CHAINING);
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const CERT_CONTEXT* found =
      ::CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (found == nullptr) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  ::CertFreeCertificateContext(found);
  return 0;
}

// What a chain error means, in words an operator can act on (Windows' own text may be missing).
std::string TrustErrorText(DWORD error) {
  const char* meaning = nullptr;
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_UNTRUSTEDROOT: meaning = "issued by an authority that is not trusted"; break;
    case CERT_E_CN_NO_MATCH: meaning = "made out to another host name or address"; break;
    case CERT_E_EXPIRED: meaning = "expired or not yet valid"; break;
    case CERT_E_CHAINING: meaning = "its chain to an authority is incomplete"; break;
    case CRYPT_E_REVOKED: meaning = "revoked"; break;
    case CERT_E_WRONG_USAGE: meaning = "not made for a TLS server"; break;
    default: break;
  }
  const std::string code = fmt::format("0x{:08X}", error);
  return meaning != nullptr ? fmt::format("{} ({})", meaning, code) : fmt::format("{} ({})", os::ErrorText(error), code);
}

}  // namespace

bool IsAddress(const std::wstring& host) { return AddressOf(host).has_value(); }

std::string ServerCertificateRefusal(const CERT_CONTEXT* cert, const std::string& caFile, const std::wstring& host) {
  const DWORD byWindows = ChainError(cert, nullptr, nullptr, host);
  if (byWindows == 0) return {};
  if (caFile.empty()) return fmt::format("the server's certificate is refused: {}", TrustErrorText(byWindows));
  const auto anchors = LoadPemStore(caFile);
  // The chain may be built from what the server sent and the authorities of the file.
  std::unique_ptr<void, TStoreClose> both(
      ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!both || !::CertAddStoreToCollection(both.get(), cert->hCertStore, 0, 0) ||
      !::CertAddStoreToCollection(both.get(), anchors.get(), 0, 0)) {
    Fail("cannot make a certificate store");
  }
  const DWORD byFile = ChainError(cert, both.get(), anchors.get(), host);
  if (byFile == 0) return {};
  return fmt::format("the server's certificate is trusted neither by Windows nor by [TLS] CAFile: {}",
                     TrustErrorText(byFile));
}

}  // namespace vantrel
