// TLS records on SChannel: the handshake tokens, then each write sealed into one record
// (EncryptMessage) and what arrives opened record by record (DecryptMessage), with the bytes of a
// record not yet whole kept for the next read.
#include "service/beast/SchannelStream.h"

#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantrel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A TLS record holds at most 16 KiB of data plus its header and trailer; a peer that sends more
// than this without completing a record is not speaking TLS.
constexpr std::size_t kMaxPending = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

error_code StatusError(SECURITY_STATUS status) {
  return error_code(static_cast<int>(status), boost::system::system_category());
}

[[noreturn]] void Throw(SECURITY_STATUS status) { throw boost::system::system_error(StatusError(status)); }

// What an operation that ended with `failure` reports to its caller: not a guard but the
// translation of its exception into the error code Beast's interface gives (the caller logs it).
error_code ErrorOf(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return asio::error::fault;
  }
}

constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                           ISC_REQ_MANUAL_CRED_VALIDATION;

}  // namespace

struct TSchannelStream::TState {
  // A token SChannel allocated (ISC_REQ_ALLOCATE_MEMORY).
  struct TToken {
    SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
    ~TToken() {
      if (buffer.pvBuffer != nullptr) ::FreeContextBuffer(buffer.pvBuffer);
    }
    std::size_t Size() const { return buffer.pvBuffer != nullptr ? buffer.cbBuffer : 0; }
  };

  explicit TState(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  ~TState() {
    if (haveContext) ::DeleteSecurityContext(&context);
    if (haveCredentials) ::FreeCredentialsHandle(&credentials);
  }

  asio::ip::tcp::socket socket;
  CredHandle credentials{};
  CtxtHandle context{};
  bool haveCredentials = false;
  bool haveContext = false;
  SecPkgContext_StreamSizes sizes{};
  std::vector<std::uint8_t> in;     // received, not yet opened
  std::vector<std::uint8_t> plain;  // opened, not yet read
  std::size_t plainAt = 0;
  bool closed = false;  // the peer's close_notify came

  // Reads more bytes into `in`.
  asio::awaitable<void> ReadMore() {
    if (in.size() >= kMaxPending) throw boost::system::system_error(asio::error::message_size);
    const std::size_t at = in.size();
    in.resize(at + kReadChunk);
    error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(in.data() + at, kReadChunk),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      in.resize(at);
      throw boost::system::system_error(ec);  // the operation's caller is told the code (ErrorOf)
    }
    in.resize(at + n);
  }

  // Runs one step of the client's side of a handshake (or of the closing) on `in`; sends the
  // token it makes. Returns the status of InitializeSecurityContext.
  asio::awaitable<SECURITY_STATUS> Step(const std::wstring& host, bool first) {
    SecBuffer inBuffers[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
    TToken token;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token.buffer};
    DWORD attributes = 0;
    std::wstring name = host;
    const SECURITY_STATUS status = ::InitializeSecurityContextW(
        &credentials, first ? nullptr : &context, name.empty() ? nullptr : name.data(), kRequest, 0, 0,
        first ? nullptr : &inDesc, 0, first ? &context : nullptr, &outDesc, &attributes, nullptr);
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) haveContext = true;
    if (status == SEC_E_INCOMPLETE_MESSAGE) co_return status;  // `in` is kept whole
    if (!first) {
      if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer <= in.size()) {
        in.erase(in.begin(), in.end() - inBuffers[1].cbBuffer);
      } else if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
        in.clear();
      }
    }
    if (token.Size() > 0 && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || FAILED(status))) {
      // A failure may carry an alert for the server: sent, then the failure thrown by the caller.
      error_code ignored;
      co_await asio::async_write(socket, asio::buffer(token.buffer.pvBuffer, token.Size()),
                                 asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return status;
  }

  // Opens the records in `in` into `plain`. False when a record is still incomplete.
  bool Open() {
    while (!in.empty()) {
      SecBuffer buffers[4] = {{static_cast<unsigned long>(in.size()), SECBUFFER_DATA, in.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = ::DecryptMessage(&context, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
      if (status == SEC_I_CONTEXT_EXPIRED) {
        closed = true;
        in.clear();
        return true;
      }
      if (status != SEC_E_OK) Throw(status == SEC_I_RENEGOTIATE ? SEC_E_UNSUPPORTED_FUNCTION : status);
      std::size_t extra = 0;
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          const auto* data = static_cast<const std::uint8_t*>(b.pvBuffer);
          if (plainAt == plain.size()) {
            plain.clear();
            plainAt = 0;
          }
          plain.insert(plain.end(), data, data + b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA) {
          extra = b.cbBuffer;
        }
      }
      if (extra > in.size()) extra = 0;
      in.erase(in.begin(), in.end() - extra);
      if (plainAt < plain.size()) return true;
    }
    return false;
  }

  asio::awaitable<std::size_t> Read(std::vector<asio::mutable_buffer> buffers) {
    for (;;) {
      if (plainAt < plain.size()) {
        std::size_t copied = 0;
        for (const asio::mutable_buffer& b : buffers) {
          const std::size_t n = std::min(b.size(), plain.size() - plainAt);
          std::memcpy(b.data(), plain.data() + plainAt, n);
          plainAt += n;
          copied += n;
          if (plainAt == plain.size()) break;
        }
        co_return copied;
      }
      if (closed) throw boost::system::system_error(asio::error::eof);
      if (Open() || closed) continue;
      co_await ReadMore();
    }
  }

  // Seals up to one record's worth of `buffers` and writes it; returns the bytes taken.
  asio::awaitable<std::size_t> Write(std::vector<asio::const_buffer> buffers) {
    std::vector<std::uint8_t> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
    std::size_t taken = 0;
    for (const asio::const_buffer& b : buffers) {
      const std::size_t n = std::min<std::size_t>(b.size(), sizes.cbMaximumMessage - taken);
      std::memcpy(record.data() + sizes.cbHeader + taken, b.data(), n);
      taken += n;
      if (taken == sizes.cbMaximumMessage) break;
    }
    if (taken == 0) co_return 0;
    SecBuffer parts[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                          {static_cast<unsigned long>(taken), SECBUFFER_DATA, record.data() + sizes.cbHeader},
                          {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + taken},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    const SECURITY_STATUS status = ::EncryptMessage(&context, 0, &desc, 0);
    if (status != SEC_E_OK) Throw(status);
    const std::size_t total = parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer;
    co_await asio::async_write(socket, asio::buffer(record.data(), total), asio::use_awaitable);
    co_return taken;
  }

  // The close_notify alert, made ready to send (empty when SChannel cannot make it).
  std::vector<std::uint8_t> CloseNotify() {
    if (!haveContext) return {};
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (::ApplyControlToken(&context, &controlDesc) != SEC_E_OK) return {};
    TToken token;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token.buffer};
    DWORD attributes = 0;
    const SECURITY_STATUS status =
        ::InitializeSecurityContextW(&credentials, &context, nullptr, kRequest, 0, 0, nullptr, 0, nullptr, &outDesc,
                                     &attributes, nullptr);
    if (FAILED(status) || token.Size() == 0) return {};
    const auto* data = static_cast<const std::uint8_t*>(token.buffer.pvBuffer);
    return {data, data + token.Size()};
  }
};

TSchannelStream::TSchannelStream(asio::ip::tcp::socket socket) : fState(std::make_shared<TState>(std::move(socket))) {}

TSchannelStream::~TSchannelStream() = default;

asio::awaitable<void> TSchannelStream::Handshake(std::wstring host) {
  const std::shared_ptr<TState> s = fState;
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // The certificate is judged by the owner (the Windows store and the configured authorities).
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry{};
  wchar_t package[] = UNISP_NAME_W;
  const SECURITY_STATUS acquired = ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                                               &cred, nullptr, nullptr, &s->credentials, &expiry);
  if (acquired != SEC_E_OK) Throw(acquired);
  s->haveCredentials = true;

  SECURITY_STATUS status = co_await s->Step(host, true);
  while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
    co_await s->ReadMore();
    status = co_await s->Step(host, false);
  }
  if (status != SEC_E_OK) Throw(status);
  const SECURITY_STATUS sized = ::QueryContextAttributesW(&s->context, SECPKG_ATTR_STREAM_SIZES, &s->sizes);
  if (sized != SEC_E_OK) Throw(sized);
  // Application data that came with the server's last handshake message stays in `in`.
}

const _CERT_CONTEXT* TSchannelStream::RemoteCertificate() const {
  PCCERT_CONTEXT cert = nullptr;
  if (!fState->haveContext ||
      ::QueryContextAttributesW(&fState->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK) {
    return nullptr;
  }
  return cert;
}

unsigned long TSchannelStream::Protocol() const {
  SecPkgContext_ConnectionInfo info{};
  if (!fState->haveContext ||
      ::QueryContextAttributesW(&fState->context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
    return 0;
  }
  return info.dwProtocol;
}

TAnyStream::executor_type TSchannelStream::Executor() { return fState->socket.get_executor(); }

namespace {

// Runs a read or a write of the state on the socket's executor and reports it to `done`.
void SpawnIo(const std::shared_ptr<TSchannelStream::TState>& state, asio::awaitable<std::size_t> io, TIoDone done) {
  asio::co_spawn(state->socket.get_executor(), std::move(io),
                 [keep = state, done = std::move(done)](std::exception_ptr failure, std::size_t n) mutable {
                   done(ErrorOf(failure), failure ? 0 : n);
                 });
}

}  // namespace

void TSchannelStream::ReadSome(std::vector<asio::mutable_buffer> buffers, TIoDone done) {
  SpawnIo(fState, fState->Read(std::move(buffers)), std::move(done));
}

void TSchannelStream::WriteSome(std::vector<asio::const_buffer> buffers, TIoDone done) {
  SpawnIo(fState, fState->Write(std::move(buffers)), std::move(done));
}

void TSchannelStream::AsyncTeardown(boost::beast::role_type, TTeardownDone done) {
  asio::co_spawn(
      fState->socket.get_executor(),
      [s = fState]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> notify = s->CloseNotify();
        error_code ignored;
        if (!notify.empty()) {
          co_await asio::async_write(s->socket, asio::buffer(notify), asio::redirect_error(asio::use_awaitable, ignored));
        }
        s->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s->socket.close(ignored);
      },
      [done = std::move(done)](std::exception_ptr failure) mutable { done(ErrorOf(failure)); });
}

void TSchannelStream::Teardown(boost::beast::role_type, error_code& ec) {
  const std::vector<std::uint8_t> notify = fState->CloseNotify();
  error_code ignored;
  if (!notify.empty()) asio::write(fState->socket, asio::buffer(notify), ignored);
  fState->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  fState->socket.close(ec);
}

void TSchannelStream::Close() {
  error_code ignored;
  fState->socket.close(ignored);
}

void TSchannelStream::ShutdownSend() {
  error_code ignored;
  fState->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace vantrel
