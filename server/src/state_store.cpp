/*
 * Keeps accounts and an audit trail in one SQLite database, on disk or in memory. Opening
 * registers a Qt connection under a unique name, brings the schema up to date and notes the data
 * version; the other methods then fetch that connection by name, so they run on the thread that
 * opened it. Tokens are stored only as hashes, and a login hashes what it was given and looks for
 * a row not yet revoked. Audit rows are appended, read newest first and deleted by age. Once
 * watching starts, one timer reports changes made through other connections and another prunes.
 */
#include "state_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>

#include "security.h"

namespace velanto::server {
namespace {

// Compared with the user_version stored in the database: a higher one is refused, an equal one is
// left alone, a lower one (0 in a new file) runs the statements in migrate().
constexpr int kSchemaVersion = 1;
constexpr int kMaxQueryLimit = 500;

// Qt keeps connections in a process-wide table, and adding a name already there replaces the old
// connection. The counter gives each store its own, such as velanto-state-0 and then
// velanto-state-1.
QString nextConnectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("velanto-state-%1").arg(counter.fetch_add(1));
}

bool exec(QSqlQuery &q, QString *error = nullptr) {
  if (q.exec()) return true;
  if (error) *error = q.lastError().text();
  return false;
}

// Reads by position, so the order must stay that of kAccountColumns. A NULL revoked_ms becomes 0,
// which in an Account means still in force.
Account accountFrom(const QSqlQuery &q) {
  Account a;
  a.id = q.value(0).toLongLong();
  a.kind = q.value(1).toString();
  a.name = q.value(2).toString();
  a.team = q.value(3).toString();
  a.admin = q.value(4).toInt() != 0;
  a.createdMs = q.value(5).toLongLong();
  a.revokedMs = q.value(6).isNull() ? 0 : q.value(6).toLongLong();
  return a;
}

// A null QString binds as SQL NULL; the text columns hold '' instead.
QVariant text(const QString &s) { return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s); }

// Extra columns go after these, as findByToken() does with token_hash at index 7; inserting one
// earlier shifts the indexes accountFrom() uses.
const char *kAccountColumns = "id, kind, name, team, admin, created_ms, revoked_ms";

}  // namespace

// Unsalted on purpose of lookup: equal tokens give equal 32-byte hashes, so a token can be found
// by equality through the UNIQUE index on token_hash.
QByteArray tokenHash(const QByteArray &token) {
  return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Returns null with `error` set when a step fails. `store` is declared before `db`, so on an early
// return the local handle goes first and the destructor can then remove the connection.
std::unique_ptr<StateStore> StateStore::open(const QString &dir, QString *error) {
  std::unique_ptr<StateStore> store(new StateStore);
  store->connection_ = nextConnectionName();
  store->inMemory_ = dir.isEmpty();
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
    *error = QStringLiteral("Falta el controlador SQLite de Qt (paquete libqt6sql6-sqlite).");
    return nullptr;
  }
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), store->connection_);
  QString path = QStringLiteral(":memory:");
  if (!store->inMemory_) {
    if (!QDir().mkpath(dir)) {
      *error = QStringLiteral("No se pudo crear la carpeta de estado %1.").arg(dir);
      return nullptr;
    }
    path = QDir(dir).filePath(fileName());
    // Only the server's user reads its file: it names the team and its work.
    if (!QFile::exists(path)) {
      // SQLite takes an empty file for a new database. Creating it here first means the
      // permissions are narrowed before any row is written; a file that already exists keeps the
      // permissions it has.
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("No se pudo crear %1: %2").arg(path, f.errorString());
        return nullptr;
      }
      f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
  }
  db.setDatabaseName(path);
  // The command line and the running server share the file: a writer waits
  // for the other's transaction instead of failing.
  db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
  if (!db.open()) {
    *error = QStringLiteral("No se pudo abrir %1: %2").arg(path, db.lastError().text());
    return nullptr;
  }
  if (!store->migrate(error)) return nullptr;
  // The baseline for watch(): a change another process makes between opening and the first poll is
  // still noticed.
  store->lastVersion_ = store->dataVersion();
  return store;
}

StateStore::~StateStore() {
  {
    // The inner block ends this handle before removeDatabase(), which requires that no copy of the
    // connection is still in use. The `false` here and elsewhere means the lookup does not open a
    // closed connection.
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(connection_);
}

bool StateStore::migrate(QString *error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery q(db);
  q.prepare(QStringLiteral("PRAGMA user_version"));
  if (!exec(q, error) || !q.next()) return false;
  const int version = q.value(0).toInt();
  if (version > kSchemaVersion) {
    *error = QStringLiteral("La base de datos es de una versión más nueva del servidor (%1).").arg(version);
    return false;
  }
  if (version == kSchemaVersion) return true;
  // AUTOINCREMENT never hands out an id twice, even after prune() deletes rows, so ids keep
  // growing and can serve as a paging cursor. The index on (account_id, id) fits one account's log
  // in id order; the one on at_ms fits pruning and time ranges.
  const QStringList statements = {
      QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " kind TEXT NOT NULL CHECK (kind IN ('technician', 'bot')),"
                     " name TEXT NOT NULL, team TEXT NOT NULL DEFAULT '',"
                     " admin INTEGER NOT NULL DEFAULT 0,"
                     " token_hash BLOB NOT NULL UNIQUE,"
                     " created_ms INTEGER NOT NULL, revoked_ms INTEGER)"),
      QStringLiteral("CREATE TABLE IF NOT EXISTS audit ("
                     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " at_ms INTEGER NOT NULL, event TEXT NOT NULL, session TEXT NOT NULL DEFAULT '',"
                     " account_id INTEGER, actor_type TEXT NOT NULL DEFAULT '',"
                     " actor_name TEXT NOT NULL DEFAULT '', team TEXT NOT NULL DEFAULT '',"
                     " verified INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '',"
                     " duration_ms INTEGER, op TEXT NOT NULL DEFAULT '')"),
      QStringLiteral("CREATE INDEX IF NOT EXISTS audit_account ON audit (account_id, id)"),
      QStringLiteral("CREATE INDEX IF NOT EXISTS audit_at ON audit (at_ms)"),
      QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion),
  };
  // The version number is part of the transaction too, so a failed statement leaves both the
  // tables and user_version as they were and the next start tries again.
  if (!db.transaction()) {
    *error = db.lastError().text();
    return false;
  }
  for (const QString &sql : statements) {
    QSqlQuery s(db);
    s.prepare(sql);
    if (!exec(s, error)) {
      db.rollback();
      return false;
    }
  }
  return db.commit();
}

// SQLite changes this number when another connection commits, not for this connection's own
// writes. Only differences between two readings mean anything; -1 stands for a failed reading.
qint64 StateStore::dataVersion() {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(QStringLiteral("PRAGMA data_version"));
  if (!exec(q) || !q.next()) return -1;
  return q.value(0).toLongLong();
}

// The returned token is the only clear copy: the table receives just its hash, so a lost token
// can't be read back and needs a new account.
std::optional<StateStore::Created> StateStore::addAccount(const QString &kind, const QString &name,
                                                          const QString &team, bool admin, qint64 nowMs,
                                                          QString *error) {
  Created created;
  // 256 bits from the kernel: nothing to guess, and a plain hash suffices.
  created.token = randomToken(32);
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(QStringLiteral("INSERT INTO accounts (kind, name, team, admin, token_hash, created_ms)"
                           " VALUES (?, ?, ?, ?, ?, ?)"));
  q.addBindValue(text(kind));
  q.addBindValue(text(name));
  q.addBindValue(text(team));
  q.addBindValue(admin ? 1 : 0);
  q.addBindValue(tokenHash(created.token.toUtf8()));
  q.addBindValue(nowMs);
  if (!exec(q, error)) return std::nullopt;
  created.account = {q.lastInsertId().toLongLong(), kind, name, team, admin, nowMs, 0};
  return created;
}

// Revoked accounts are listed too. A failed query gives an empty list, the same as having no
// accounts.
QList<Account> StateStore::accounts(const QString &kind) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(QStringLiteral("SELECT %1 FROM accounts WHERE kind = ? ORDER BY id").arg(QLatin1String(kAccountColumns)));
  q.addBindValue(text(kind));
  QList<Account> out;
  if (!exec(q)) return out;
  while (q.next()) out << accountFrom(q);
  return out;
}

// True only when this call did the revoking. A second call matches no row, so the first revocation
// time stays; an id of the other kind is not touched either.
bool StateStore::revoke(const QString &kind, qint64 id, qint64 nowMs) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(QStringLiteral("UPDATE accounts SET revoked_ms = ? WHERE id = ? AND kind = ? AND revoked_ms IS NULL"));
  q.addBindValue(nowMs);
  q.addBindValue(id);
  q.addBindValue(text(kind));
  return exec(q) && q.numRowsAffected() == 1;
}

std::optional<Account> StateStore::findByToken(const QString &kind, const QByteArray &token) {
  // Looked up by the token's hash: how long the lookup takes says nothing
  // about the token itself. The stored hash is compared again in constant time.
  const QByteArray hash = tokenHash(token);
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  // The kind is part of the match, so a bot's token does not pass as a technician's.
  q.prepare(QStringLiteral("SELECT %1, token_hash FROM accounts WHERE token_hash = ? AND kind = ?"
                           " AND revoked_ms IS NULL")
                .arg(QLatin1String(kAccountColumns)));
  q.addBindValue(hash);
  q.addBindValue(text(kind));
  if (!exec(q) || !q.next()) return std::nullopt;
  if (!constantTimeEquals(q.value(7).toByteArray(), hash)) return std::nullopt;
  return accountFrom(q);
}

// A check by id for an account already identified. Unknown, revoked and failed lookups all answer
// false.
bool StateStore::inForce(qint64 id) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(QStringLiteral("SELECT 1 FROM accounts WHERE id = ? AND revoked_ms IS NULL"));
  q.addBindValue(id);
  return exec(q) && q.next();
}

void StateStore::append(const AuditRecord &r) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(QStringLiteral("INSERT INTO audit (at_ms, event, session, account_id, actor_type, actor_name, team,"
                           " verified, reason, duration_ms, op) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  q.addBindValue(r.atMs);
  q.addBindValue(text(r.event));
  q.addBindValue(text(r.session));
  // An id of 0 or less is stored as NULL, which is what query() looks for when it selects by actor
  // type instead of by account.
  q.addBindValue(r.accountId > 0 ? QVariant(r.accountId) : QVariant(QMetaType(QMetaType::LongLong)));
  q.addBindValue(text(r.actorType));
  q.addBindValue(text(r.actorName));
  q.addBindValue(text(r.team));
  q.addBindValue(r.verified ? 1 : 0);
  q.addBindValue(text(r.reason));
  // Zero is a real duration and is kept; a negative one means none and becomes NULL, so query()
  // leaves the field out.
  q.addBindValue(r.durationMs >= 0 ? QVariant(r.durationMs) : QVariant(QMetaType(QMetaType::LongLong)));
  q.addBindValue(text(r.op));
  exec(q);
}

// Placeholders are positional, so each condition must add its value to `binds` in the same step,
// with the limit last. Times form a half-open range: from 1000 to 2000 includes 1000 but not 2000.
// For the next page, pass the last id received as beforeId.
QJsonArray StateStore::query(const AuditQuery &aq) {
  QStringList where;
  QVariantList binds;
  if (!aq.all) {
    if (aq.accountId > 0) {
      where << QStringLiteral("account_id = ?");
      binds << aq.accountId;
    } else {
      where << QStringLiteral("account_id IS NULL AND actor_type = ?");
      binds << aq.actorType;
    }
  }
  if (aq.fromMs > 0) {
    where << QStringLiteral("at_ms >= ?");
    binds << aq.fromMs;
  }
  if (aq.toMs > 0) {
    where << QStringLiteral("at_ms < ?");
    binds << aq.toMs;
  }
  if (!aq.session.isEmpty()) {
    where << QStringLiteral("session = ?");
    binds << aq.session;
  }
  if (aq.beforeId > 0) {
    where << QStringLiteral("id < ?");
    binds << aq.beforeId;
  }
  QString sql = QStringLiteral(
      "SELECT id, at_ms, event, session, account_id, actor_type, actor_name, team, verified, reason, duration_ms, op"
      " FROM audit");
  if (!where.isEmpty()) sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
  sql += QStringLiteral(" ORDER BY id DESC LIMIT ?");
  // A limit of 0 becomes 1 and 10000 becomes 500.
  binds << std::clamp(aq.limit, 1, kMaxQueryLimit);
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(sql);
  for (const QVariant &b : binds) q.addBindValue(b);
  QJsonArray out;
  if (!exec(q)) return out;
  while (q.next()) {
    QJsonObject e{{QStringLiteral("id"), q.value(0).toLongLong()},
                  {QStringLiteral("at"), q.value(1).toLongLong()},
                  {QStringLiteral("event"), q.value(2).toString()},
                  {QStringLiteral("session"), q.value(3).toString()},
                  {QStringLiteral("actor_type"), q.value(5).toString()},
                  {QStringLiteral("actor_name"), q.value(6).toString()},
                  {QStringLiteral("verified"), q.value(8).toInt() != 0}};
    // Fields with no value are omitted rather than sent as null or empty.
    if (!q.value(4).isNull()) e.insert(QStringLiteral("account_id"), q.value(4).toLongLong());
    if (!q.value(7).toString().isEmpty()) e.insert(QStringLiteral("team"), q.value(7).toString());
    if (!q.value(9).toString().isEmpty()) e.insert(QStringLiteral("reason"), q.value(9).toString());
    if (!q.value(10).isNull()) e.insert(QStringLiteral("duration_ms"), q.value(10).toLongLong());
    if (!q.value(11).toString().isEmpty()) e.insert(QStringLiteral("op"), q.value(11).toString());
    out.append(e);
  }
  return out;
}

// A record exactly at the cutoff stays. Returns how many were deleted, 0 also on failure.
int StateStore::prune(qint64 cutoffMs) {
  QSqlQuery q(QSqlDatabase::database(connection_, false));
  q.prepare(QStringLiteral("DELETE FROM audit WHERE at_ms < ?"));
  q.addBindValue(cutoffMs);
  return exec(q) ? q.numRowsAffected() : 0;
}

// Both timers need a running event loop. Each call connects the handlers again, so call it once
// per store.
void StateStore::watch(qint64 retentionMs, std::function<qint64()> now) {
  pollTimer_.setInterval(1000);
  connect(&pollTimer_, &QTimer::timeout, this, [this] {
    const qint64 v = dataVersion();
    // A failed reading (-1) also counts as a difference, as does the recovery after it, so
    // listeners may get a needless signal.
    if (v != lastVersion_) {
      lastVersion_ = v;
      emit changed();
    }
  });
  pollTimer_.start();
  auto pruneNow = [this, retentionMs, now] { prune(now() - retentionMs); };
  // Runs once now, since the timer first fires an hour later. Between runs a record can outlive
  // its retention by up to about an hour.
  pruneNow();
  pruneTimer_.setInterval(60 * 60 * 1000);
  connect(&pruneTimer_, &QTimer::timeout, this, pruneNow);
  pruneTimer_.start();
}

}  // namespace velanto::server
