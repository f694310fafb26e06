// The relay's side of personal accounts: who a token belongs to, what the
// agent is told about who asks, the audit trail of every session, and the
// end of a revoked account's connections.
#include <QJsonDocument>
#include <QRegularExpression>

#include "json_log.h"
#include "security.h"
#include "session_relay.h"

namespace velanto::server {
namespace {

const QString kTextRevoked = QStringLiteral("Tu cuenta fue revocada. Pide una nueva a tu administrador.");
constexpr int kAuditPage = 200;

}  // namespace

SessionRelay::Credential SessionRelay::credentialFor(Role role, const QByteArray &token) const {
  Credential who;
  const QString kind = roleName(role);
  // Both are always looked at, so the answer's timing does not tell an
  // account token from the shared one.
  std::optional<Account> account = state_ ? state_->findByToken(kind, token) : std::nullopt;
  const QString shared = role == Role::Technician ? settings_.technicianToken : settings_.botToken;
  const bool sharedMatch = constantTimeEquals(token, shared.toUtf8()) && !shared.isEmpty();
  if (account) {
    who.valid = true;
    who.accountId = account->id;
    who.name = account->name;
    who.team = account->team;
    who.admin = account->admin;
  } else if (sharedMatch && settings_.sharedTokens) {
    who.valid = true;
  }
  return who;
}

void SessionRelay::adopt(Peer *peer, const Credential &who) {
  peer->accountId = who.accountId;
  peer->team = who.team;
  peer->verified = who.accountId > 0;
  peer->admin = who.admin;
  audit(QStringLiteral("login"), nullptr, peer);
}

QJsonObject SessionRelay::identityMembers(const Peer *peer) const {
  // The person reads this in the consent dialog: a name the server checked
  // against an account, or one that was only typed.
  QJsonObject out{{QStringLiteral("actor_verified"), peer->verified}};
  if (peer->verified && !peer->team.isEmpty()) out.insert(QStringLiteral("actor_team"), peer->team);
  return out;
}

void SessionRelay::audit(const QString &event, const Session *s, const Peer *party, AuditRecord record) {
  if (!state_ || !party) return;
  record.atMs = now();
  record.event = event;
  record.session = s ? s->logId : QString();
  record.accountId = party->accountId;
  record.actorType = roleName(party->role);
  record.actorName = party->name;
  record.team = party->team;
  record.verified = party->verified;
  state_->append(record);
}

void SessionRelay::handleAuditQuery(Peer *peer, const QJsonObject &msg) {
  AuditQuery q;
  // An administrator's account reads everyone's; any other login its own
  // (the shared token: what was done under the shared token).
  q.all = peer->admin && msg.value(QStringLiteral("all")).toBool(false);
  q.accountId = peer->accountId;
  q.actorType = roleName(peer->role);
  q.fromMs = static_cast<qint64>(msg.value(QStringLiteral("from")).toDouble(0));
  q.toMs = static_cast<qint64>(msg.value(QStringLiteral("to")).toDouble(0));
  q.beforeId = static_cast<qint64>(msg.value(QStringLiteral("before")).toDouble(0));
  q.session = msg.value(QStringLiteral("session")).toString().left(64);
  q.limit = std::clamp(msg.value(QStringLiteral("limit")).toInt(100), 1, kAuditPage);
  QJsonObject out{{QStringLiteral("type"), QStringLiteral("audit_entries")},
                  {QStringLiteral("all"), q.all},
                  {QStringLiteral("entries"), state_ ? state_->query(q) : QJsonArray{}}};
  if (msg.contains(QStringLiteral("req_id"))) out.insert(QStringLiteral("req_id"), msg.value(QStringLiteral("req_id")));
  send(peer, out);
}

void SessionRelay::dropRevokedAccounts() {
  if (!state_) return;
  std::vector<Peer *> revoked;
  for (auto &[ws, peer] : peers_) {
    if (peer->accountId > 0 && !state_->inForce(peer->accountId)) revoked.push_back(peer.get());
  }
  for (Peer *peer : revoked) {
    logEvent(QStringLiteral("account_revoked"), {{QStringLiteral("role"), roleName(peer->role)},
                                                 {QStringLiteral("address"), peer->address}});
    audit(QStringLiteral("revoked"), peer->session, peer);
    if (Session *s = peer->session) endSession(s, roleName(peer->role), QStringLiteral("account_revoked"), true, false);
    send(peer, {{QStringLiteral("type"), QStringLiteral("auth_error")},
                {QStringLiteral("reason"), QStringLiteral("revoked")},
                {QStringLiteral("message"), kTextRevoked}});
    // Nothing more is taken from it while it closes.
    peer->accountId = 0;
    peer->role = Role::None;
    peer->spokeBeforeAuth = true;
    closePeer(peer, ws_close::kPolicyViolated, QStringLiteral("revoked"));
  }
}

}  // namespace velanto::server
