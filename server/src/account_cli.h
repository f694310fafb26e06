// The team's accounts from the command line, beside the running server:
//   velanto-support-server technician add --name "Ana Pérez" [--team "Caracas"] [--admin]
//   velanto-support-server technician list
//   velanto-support-server technician revoke ID
// and the same for bots ("bot add --name …"). They work on the database in
// the server's state folder, which the running server re-reads at once.
#pragma once

#include <QProcessEnvironment>
#include <QStringList>
#include <QTextStream>
#include <optional>

namespace velanto::server {

// Where the package's service keeps its state (systemd's StateDirectory).
inline constexpr const char kPackageStateDir[] = "/var/lib/velanto-support-server";

// The exit status of an account command when `args` (the whole command line)
// is one, nothing otherwise.
std::optional<int> runAccountCommand(const QStringList &args, QTextStream &out, QTextStream &err,
                                     const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

}  // namespace velanto::server
