// What the server keeps between runs: the team's personal accounts
// (technicians and bots) and the audit log, in one SQLite file in the
// server's state folder. Without a state folder the same store lives in
// memory for the run (a single-person setup with the shared token).
//
// Tokens are 256 random bits shown once at creation; only their SHA-256 is
// stored, so the file never holds a credential. The audit log holds who did
// what to which session (named by its log id) and when; never a code, a
// secret, a key or anything the session carried.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace velanto::server {

struct Account {
  qint64 id = 0;
  QString kind;  // "technician" or "bot"
  QString name;
  QString team;
  bool admin = false;  // reads every account's audit entries
  qint64 createdMs = 0;
  qint64 revokedMs = 0;  // 0: in force
};

// One audit line. Which of the optional fields are set depends on the event.
struct AuditRecord {
  qint64 atMs = 0;
  QString event;     // login, join, consent_given, consent_refused, session_ended, bot_request
  QString session;   // the session's log id (never its id or code)
  qint64 accountId = 0;  // 0: the shared token
  QString actorType;     // technician / bot
  QString actorName;
  QString team;
  bool verified = false;
  QString reason;         // session_ended
  qint64 durationMs = -1; // session_ended
  QString op;             // bot_request: its kind only
};

struct AuditQuery {
  // Whose entries: an account's own, the shared token's (accountId 0), or all.
  bool all = false;
  qint64 accountId = 0;
  QString actorType;  // with accountId 0: the shared token's role
  qint64 fromMs = 0;
  qint64 toMs = 0;  // 0: no upper bound
  QString session;
  qint64 beforeId = 0;  // paging: entries older than this id
  int limit = 100;
};

class StateStore : public QObject {
  Q_OBJECT

 public:
  // Opens (creating if need be) <dir>/velanto-support-server.db, or an
  // in-memory store when `dir` is empty. Nothing on failure, with `error` set.
  static std::unique_ptr<StateStore> open(const QString &dir, QString *error);
  ~StateStore() override;

  static QString fileName() { return QStringLiteral("velanto-support-server.db"); }
  bool inMemory() const { return inMemory_; }

  struct Created {
    Account account;
    QString token;  // shown once, never stored
  };
  std::optional<Created> addAccount(const QString &kind, const QString &name, const QString &team, bool admin,
                                    qint64 nowMs, QString *error);
  QList<Account> accounts(const QString &kind);
  // Revokes the account of that kind and id; false when there is none in force.
  bool revoke(const QString &kind, qint64 id, qint64 nowMs);
  // The account in force whose token this is.
  std::optional<Account> findByToken(const QString &kind, const QByteArray &token);
  // Whether the account is still in force (read from the file, so another
  // process's revocation counts at once).
  bool inForce(qint64 id);

  void append(const AuditRecord &record);
  // Entries newest first, each as a JSON object; the newest id is in "id".
  QJsonArray query(const AuditQuery &q);
  // Drops entries older than `cutoffMs`; returns how many.
  int prune(qint64 cutoffMs);

  // Polls the file once a second; `changed` when another connection (the
  // command line) wrote to it. Prunes every hour to `retentionMs`.
  void watch(qint64 retentionMs, std::function<qint64()> now);

 signals:
  void changed();

 private:
  StateStore() = default;
  bool migrate(QString *error);
  qint64 dataVersion();

  QString connection_;
  bool inMemory_ = false;
  qint64 lastVersion_ = -1;
  QTimer pollTimer_;
  QTimer pruneTimer_;
};

// SHA-256 of a token, as stored.
QByteArray tokenHash(const QByteArray &token);

}  // namespace velanto::server
