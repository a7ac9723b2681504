#include "service/check/SiteChecks.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include <fmt/format.h>

#include "service/core/Utf8Path.h"
#include "service/core/os/PortHolder.h"
#include "service/storage/ConnectionPool.h"
#include "service/storage/DataSet.h"

namespace vantrel::check {

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// The database's failure in plain words, with the driver's own text after it.
std::string DatabaseFailureText(const std::string& reason, const TSQLConnPool& pool) {
  const auto& c = pool.Config();
  const std::string where = pool.Kind() == TDbKind::SQLite ? ShownPath(PathFromUtf8(pool.DatabaseName()))
                                                            : fmt::format("{}:{} database {}", c.Server, c.Port, c.Database);
  if (reason.find("Access denied") != std::string::npos || reason.find("Login failed") != std::string::npos) {
    return fmt::format("the database at {} refused the login of user \"{}\" ({})", where, c.User_Name, reason);
  }
  if (reason.find("Can't connect") != std::string::npos || reason.find("timed out") != std::string::npos ||
      reason.find("Lost connection") != std::string::npos) {
    return fmt::format("no database answers at {} ({})", where, reason);
  }
  if (reason.find("t_b_device") != std::string::npos || reason.find("no such table") != std::string::npos) {
    return fmt::format("the database at {} has no readable table t_b_device ({})", where, reason);
  }
  return fmt::format("the database at {} cannot be used: {}", where, reason);
}

}  // namespace

TCheckItem CheckPort(const char* name, std::int32_t port, const fs::path& instanceLock) {
  TCheckItem item{name, false, {}};
  if (port < 1 || port > 65535) {
    item.text = fmt::format("port {} is not a TCP port", port);
    return item;
  }
  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)), ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (!ec) {
    acceptor.close(ec);
    item.ok = true;
    item.text = fmt::format("port {} can be opened", port);
    return item;
  }
  const auto holder = os::FindPortHolder(static_cast<std::uint16_t>(port), instanceLock);
  if (holder && holder->thisService) {
    item.ok = true;
    item.text = fmt::format("port {} is held by the running service (pid {})", port, holder->pid);
  } else if (holder && holder->sameProgram) {
    item.text = fmt::format("port {} is taken by another vantrel (pid {}), the service of another home folder", port,
                            holder->pid);
  } else if (holder) {
    item.text = fmt::format("port {} is taken by another program: {} (pid {})", port,
                            holder->name.empty() ? std::string("unknown") : holder->name, holder->pid);
  } else {
    item.text = fmt::format("port {} cannot be opened: {}", port, ec.message());
  }
  return item;
}

TCheckItem CheckDatabase(const fs::path& home, TClock& clock) {
  TCheckItem item{"database", false, {}};
  std::string reason;
  TPoolOptions options;
  options.appPath = home;
  TSQLConnPool pool(TDataBaseChannel::iDBChlServer, clock, std::move(options));
  pool.SetFailureSink([&reason](const std::string& text) { reason = text; });
  if (pool.Kind() == TDbKind::Unknown) {
    item.text = fmt::format("Database.ini names an unknown database type \"{}\"", pool.GetDbType());
    return item;
  }
  std::error_code ec;
  if (pool.Kind() == TDbKind::SQLite && !fs::exists(PathFromUtf8(pool.DatabaseName()), ec)) {
    // Opened, SQLite would make the file: the service does so at its first start.
    const fs::path folder = PathFromUtf8(pool.DatabaseName()).parent_path();
    item.ok = fs::is_directory(folder, ec);
    item.text = item.ok ? fmt::format("the SQLite file {} does not exist yet: the service makes it at its first start",
                                      ShownPath(PathFromUtf8(pool.DatabaseName())))
                        : fmt::format("the folder of the SQLite file {} does not exist", ShownPath(PathFromUtf8(pool.DatabaseName())));
    return item;
  }
  TDataSet rows;
  if (!pool.SQLQuery("SELECT COUNT(*) AS n FROM t_b_device", {}, rows, false) || rows.RecordCount() != 1 ||
      rows.Rows.front().empty()) {
    item.text = DatabaseFailureText(reason.empty() ? std::string("no answer") : reason, pool);
    return item;
  }
  item.ok = true;
  item.text = fmt::format("the {} database {} opens and t_b_device can be read ({} meters)", pool.GetDbType(),
                          ShownPath(PathFromUtf8(pool.DatabaseName())), ValueAsString(rows.Rows.front().front()));
  return item;
}

TCheckItem CheckLogFolder(const fs::path& home) {
  TCheckItem item{"log_folder", false, {}};
  std::error_code ec;
  const fs::path logs = home / "log";
  const bool exists = fs::is_directory(logs, ec);
  // The service makes the log folder at its start; until then its home folder must take it.
  const fs::path folder = exists ? logs : home;
  const fs::path probe = folder / ".vantrel-check.tmp";
  bool written = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    written = static_cast<bool>(out << "vantrel --check\n") && static_cast<bool>(out.flush());
  }
  fs::remove(probe, ec);
  const auto space = fs::space(folder, ec);
  const std::uintmax_t freeMB = ec ? 0 : space.available / (1024 * 1024);
  const std::string where = exists ? "the log folder " + ShownPath(logs)
                                   : "the log folder does not exist yet (the service makes it at start); its home " +
                                         ShownPath(home);
  if (!written) {
    item.text = where + " cannot be written";
  } else if (freeMB < kMinLogRoomMB) {
    item.text = fmt::format("{} has only {} MiB free (at least {} MiB wanted)", where, freeMB, kMinLogRoomMB);
  } else {
    item.ok = true;
    item.text = fmt::format("{} can be written (a temporary file was made and removed) and has {} MiB free", where, freeMB);
  }
  return item;
}

}  // namespace vantrel::check
