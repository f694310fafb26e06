/*
 * Runs the add, list and revoke commands for technician and bot accounts directly on the state
 * store, then hands back an exit status. runAccountCommand first decides whether the command line
 * is meant for it, then parses the options, finds the state folder through stateDirFor, opens the
 * store there and carries out one action. Results go to the out stream and problems to err. Status
 * 0 means done, 1 means that the folder, the store or the account operation failed, and 2 means
 * wrong usage.
 */
#include "account_cli.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "state_store.h"

namespace velanto::server {
namespace {

constexpr int kMaxNameLength = 80;

// Control characters are dropped, not replaced, so a tab between two words joins them, while runs
// of spaces shrink to one and the ends are trimmed. This keeps tabs and line breaks in a new name
// from splitting the rows that list prints.
QString cleanText(const QString &raw) {
  QString out;
  for (QChar c : raw) {
    if (c.isPrint() || c == QLatin1Char(' ')) out.append(c);
  }
  return out.simplified();
}

QString when(qint64 ms) {
  // UTC keeps the output the same whatever the machine's time zone; 0 would print as 1970-01-01
  // 00:00 UTC.
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
}

// --state-dir, else the configuration file's state_dir, else systemd's
// STATE_DIRECTORY, else the package's folder.
std::optional<QString> stateDirFor(const QCommandLineParser &p, const QProcessEnvironment &env, QString *error) {
  if (p.isSet(QStringLiteral("state-dir"))) return p.value(QStringLiteral("state-dir"));
  if (p.isSet(QStringLiteral("config"))) {
    QFile f(p.value(QStringLiteral("config")));
    // A configuration file that was named but cannot be opened is an error, not a reason to try
    // the next source, which could be a different database.
    if (!f.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("No se pudo leer %1: %2").arg(f.fileName(), f.errorString());
      return std::nullopt;
    }
    // At most 1 MiB is read. Content that does not parse as a JSON object, or has no string
    // state_dir, falls through to the next source.
    const QJsonObject config = QJsonDocument::fromJson(f.read(1024 * 1024)).object();
    if (config.value(QStringLiteral("state_dir")).isString()) return config.value(QStringLiteral("state_dir")).toString();
  }
  // systemd may list several folders separated by colons, and the first is used: "/a:/b" gives
  // "/a". Splitting an empty value still yields one empty item, so first() is valid when the
  // variable is unset.
  const QString fromSystemd = env.value(QStringLiteral("STATE_DIRECTORY")).split(QLatin1Char(':')).first();
  if (!fromSystemd.isEmpty()) return fromSystemd;
  return QString::fromLatin1(kPackageStateDir);
}

}  // namespace

std::optional<int> runAccountCommand(const QStringList &args, QTextStream &out, QTextStream &err,
                                     const QProcessEnvironment &env) {
  // nullopt means that this is not an account command and the caller should carry on; it differs
  // from 0, which means a command ran and succeeded.
  if (args.size() < 2) return std::nullopt;
  const QString kind = args.at(1);
  if (kind != QLatin1String("technician") && kind != QLatin1String("bot")) return std::nullopt;
  const QString usage = QStringLiteral(
                            "Uso:\n"
                            "  velanto-support-server %1 add --name NOMBRE [--team EQUIPO]%2 [--state-dir DIR]\n"
                            "  velanto-support-server %1 list [--state-dir DIR]\n"
                            "  velanto-support-server %1 revoke ID [--state-dir DIR]\n"
                            "La base de datos está en DIR/%3 (por defecto %4, o state_dir de --config).")
                            .arg(kind, kind == QLatin1String("technician") ? QStringLiteral(" [--admin]") : QString(),
                                 StateStore::fileName(), QString::fromLatin1(kPackageStateDir));

  QCommandLineParser p;
  // The descriptions stay empty because the parser's own help is not used; the usage text above is
  // printed instead.
  p.addOption({QStringLiteral("name"), QString(), QStringLiteral("name")});
  p.addOption({QStringLiteral("team"), QString(), QStringLiteral("team")});
  p.addOption({QStringLiteral("admin"), QString()});
  p.addOption({QStringLiteral("state-dir"), QString(), QStringLiteral("dir")});
  p.addOption({QStringLiteral("config"), QString(), QStringLiteral("file")});
  p.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
  QStringList rest = args;
  // With the account kind removed, the action becomes the first positional: "technician revoke 7"
  // leaves "revoke" and "7". The program name stays in front, since the parser skips the first
  // item.
  rest.removeAt(1);
  if (!p.parse(rest)) {
    err << p.errorText() << "\n" << usage << "\n";
    return 2;
  }
  const QStringList positional = p.positionalArguments();
  // Requested help is a normal result on out with status 0, while a missing action prints the same
  // text to err with status 2.
  if (p.isSet(QStringLiteral("help")) || positional.isEmpty()) {
    (p.isSet(QStringLiteral("help")) ? out : err) << usage << "\n";
    return p.isSet(QStringLiteral("help")) ? 0 : 2;
  }
  const QString action = positional.first();
  QString error;
  const auto dir = stateDirFor(p, env, &error);
  if (!dir) {
    err << error << "\n";
    return 1;
  }
  auto store = StateStore::open(*dir, &error);
  if (!store) {
    err << error << "\n";
    return 1;
  }
  const qint64 now = QDateTime::currentMSecsSinceEpoch();

  // The size test makes stray words fall through to the usage text at the end instead of being
  // ignored.
  if (action == QLatin1String("add") && positional.size() == 1) {
    const QString name = cleanText(p.value(QStringLiteral("name")));
    const QString team = cleanText(p.value(QStringLiteral("team")));
    // Lengths are measured after cleaning, so a name made up of spaces counts as missing. An empty
    // team is accepted.
    if (name.isEmpty() || name.size() > kMaxNameLength || team.size() > kMaxNameLength) {
      err << "Indica --name (y, si quieres, --team) de hasta 80 caracteres.\n";
      return 2;
    }
    // --admin counts for technicians alone; on a bot it is parsed but the account is created
    // without it.
    const bool admin = kind == QLatin1String("technician") && p.isSet(QStringLiteral("admin"));
    const auto created = store->addAccount(kind, name, team, admin, now, &error);
    if (!created) {
      err << "No se pudo crear la cuenta: " << error << "\n";
      return 1;
    }
    out << "Cuenta " << created->account.id << " creada: " << name;
    if (!team.isEmpty()) out << " (" << team << ")";
    if (admin) out << ", administrador";
    out << "\nToken (se muestra solo esta vez; el servidor guarda solo su huella):\n"
        << created->token << "\n";
    return 0;
  }
  if (action == QLatin1String("list") && positional.size() == 1) {
    const QList<Account> list = store->accounts(kind);
    if (list.isEmpty()) out << "No hay cuentas.\n";
    for (const Account &a : list) {
      out << a.id << "\t" << a.name << "\t" << (a.team.isEmpty() ? QStringLiteral("-") : a.team) << "\t"
          << (a.admin ? "admin\t" : "") << "creada " << when(a.createdMs) << "\t"
          << (a.revokedMs ? QStringLiteral("revocada ") + when(a.revokedMs) : QStringLiteral("vigente")) << "\n";
    }
    return 0;
  }
  if (action == QLatin1String("revoke") && positional.size() == 2) {
    bool ok = false;
    const qint64 id = positional.at(1).toLongLong(&ok);
    // An ID that is not a number and one that the store does not revoke end in the same message
    // and status.
    if (!ok || !store->revoke(kind, id, now)) {
      err << "No hay una cuenta vigente con ese número.\n";
      return 1;
    }
    out << "Cuenta " << id << " revocada; sus conexiones abiertas se cierran ahora.\n";
    return 0;
  }
  err << usage << "\n";
  return 2;
}

}  // namespace velanto::server
