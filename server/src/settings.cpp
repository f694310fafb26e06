#include "settings.h"

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QRegularExpression>

namespace velanto::server {

std::optional<qint64> parseDurationMs(const QString &text) {
  static const QRegularExpression re(QStringLiteral("^\\s*(\\d+)\\s*(ms|s|m|h)?\\s*$"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 n = m.captured(1).toLongLong(&ok);
  if (!ok || n > 365LL * 24 * 3600 * 1000) return std::nullopt;
  const QString unit = m.captured(2);
  if (unit == QLatin1String("ms")) return n;
  if (unit == QLatin1String("m")) return n * 60 * 1000;
  if (unit == QLatin1String("h")) return n * 3600 * 1000;
  return n * 1000;
}

std::optional<ServerSettings> parseServerArguments(const QStringList &args, QString *error) {
  QCommandLineParser p;
  p.setApplicationDescription(QStringLiteral("Servidor de soporte de referencia de Velanto Soporte"));
  p.addHelpOption();
  const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Dirección de escucha."), QStringLiteral("address"), QStringLiteral("127.0.0.1"));
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Puerto (0: uno libre)."), QStringLiteral("port"), QStringLiteral("8443"));
  const QCommandLineOption techToken(QStringLiteral("technician-token"), QStringLiteral("Token de los técnicos (si falta, uno aleatorio)."), QStringLiteral("token"));
  const QCommandLineOption botToken(QStringLiteral("bot-token"), QStringLiteral("Token de los bots (si falta, uno aleatorio)."), QStringLiteral("token"));
  const QCommandLineOption ice(QStringLiteral("ice-servers"), QStringLiteral("Servidores ICE como arreglo JSON."), QStringLiteral("json"), QStringLiteral("[]"));
  const QCommandLineOption codeTtl(QStringLiteral("code-ttl"), QStringLiteral("Vigencia de un código (p. ej. 10m)."), QStringLiteral("duration"), QStringLiteral("10m"));
  const QCommandLineOption idle(QStringLiteral("idle-timeout"), QStringLiteral("Límite de inactividad de una sesión."), QStringLiteral("duration"), QStringLiteral("15m"));
  const QCommandLineOption maxDur(QStringLiteral("max-duration"), QStringLiteral("Duración máxima de una sesión."), QStringLiteral("duration"), QStringLiteral("2h"));
  const QCommandLineOption authTimeout(QStringLiteral("auth-timeout"), QStringLiteral("Plazo para autenticarse en la señalización."), QStringLiteral("duration"), QStringLiteral("30s"));
  const QCommandLineOption connAttempts(QStringLiteral("max-code-attempts"), QStringLiteral("Códigos erróneos por conexión."), QStringLiteral("n"), QStringLiteral("5"));
  const QCommandLineOption addrFailures(QStringLiteral("max-address-failures"), QStringLiteral("Intentos fallidos por dirección en la ventana."), QStringLiteral("n"), QStringLiteral("20"));
  const QCommandLineOption window(QStringLiteral("failure-window"), QStringLiteral("Ventana de los intentos fallidos."), QStringLiteral("duration"), QStringLiteral("10m"));
  const QCommandLineOption regs(QStringLiteral("max-registrations-per-address"), QStringLiteral("Registros por dirección en la ventana."), QStringLiteral("n"), QStringLiteral("60"));
  const QCommandLineOption maxSessions(QStringLiteral("max-sessions"), QStringLiteral("Sesiones en memoria como máximo."), QStringLiteral("n"), QStringLiteral("5000"));
  const QCommandLineOption consoleDir(QStringLiteral("console-dir"), QStringLiteral("Carpeta con la consola compilada."), QStringLiteral("path"));
  const QCommandLineOption turnSecret(QStringLiteral("turn-secret-file"), QStringLiteral("Archivo (solo legible por su dueño) con el static-auth-secret del relé TURN."), QStringLiteral("path"));
  const QCommandLineOption turnUrl(QStringLiteral("turn-url"), QStringLiteral("Dirección del relé TURN (repetible), p. ej. turn:relay.example.com:3478?transport=udp; credenciales temporales (TURN REST) con --turn-secret-file."), QStringLiteral("url"));
  const QCommandLineOption turnTtl(QStringLiteral("turn-ttl"), QStringLiteral("Vigencia de las credenciales TURN."), QStringLiteral("duration"), QStringLiteral("24h"));
  p.addOptions({listen, port, techToken, botToken, ice, codeTtl, idle, maxDur, authTimeout, connAttempts, addrFailures, window, regs, maxSessions, consoleDir,
                turnUrl, turnSecret, turnTtl});
  if (!p.parse(args)) {
    *error = p.errorText();
    return std::nullopt;
  }
  if (p.isSet(QStringLiteral("help"))) {
    *error = p.helpText();
    return std::nullopt;
  }

  ServerSettings s;
  if (!s.listenAddress.setAddress(p.value(listen))) {
    *error = QStringLiteral("Dirección inválida: %1").arg(p.value(listen));
    return std::nullopt;
  }
  bool ok = false;
  const uint portValue = p.value(port).toUInt(&ok);
  if (!ok || portValue > 65535) {
    *error = QStringLiteral("Puerto inválido: %1").arg(p.value(port));
    return std::nullopt;
  }
  s.port = static_cast<quint16>(portValue);
  s.technicianToken = p.value(techToken);
  s.botToken = p.value(botToken);
  s.turn.urls = p.values(turnUrl);
  for (const QString &url : s.turn.urls) {
    if (!url.startsWith(QLatin1String("turn:")) && !url.startsWith(QLatin1String("turns:"))) {
      *error = QStringLiteral("--turn-url debe empezar por turn: o turns:: %1").arg(url);
      return std::nullopt;
    }
  }
  if (p.isSet(turnSecret)) {
    const auto secret = readTurnSecretFile(p.value(turnSecret), error);
    if (!secret) return std::nullopt;
    s.turn.secret = *secret;
  }
  if (!s.turn.urls.isEmpty() && s.turn.secret.isEmpty()) {
    *error = QStringLiteral("--turn-url necesita --turn-secret-file.");
    return std::nullopt;
  }
  if ((p.isSet(techToken) && s.technicianToken.size() < 16) || (p.isSet(botToken) && s.botToken.size() < 16)) {
    *error = QStringLiteral("Los tokens deben tener al menos 16 caracteres.");
    return std::nullopt;
  }
  QJsonParseError jerr{};
  const QJsonDocument iceDoc = QJsonDocument::fromJson(p.value(ice).toUtf8(), &jerr);
  if (jerr.error != QJsonParseError::NoError || !iceDoc.isArray()) {
    *error = QStringLiteral("--ice-servers debe ser un arreglo JSON.");
    return std::nullopt;
  }
  s.iceServers = iceDoc.array();

  struct DurationOpt { const QCommandLineOption *opt; qint64 *target; };
  for (const DurationOpt d : {DurationOpt{&turnTtl, &s.turn.ttlMs}, DurationOpt{&codeTtl, &s.codeTtlMs}, DurationOpt{&idle, &s.idleTimeoutMs},
                              DurationOpt{&maxDur, &s.maxDurationMs}, DurationOpt{&window, &s.failureWindowMs},
                              DurationOpt{&authTimeout, &s.authTimeoutMs}}) {
    const auto v = parseDurationMs(p.value(*d.opt));
    if (!v || *v <= 0) {
      *error = QStringLiteral("Duración inválida en --%1: %2").arg(d.opt->names().first(), p.value(*d.opt));
      return std::nullopt;
    }
    *d.target = *v;
  }
  struct CountOpt { const QCommandLineOption *opt; int *target; };
  for (const CountOpt c : {CountOpt{&connAttempts, &s.maxCodeAttemptsPerConnection}, CountOpt{&addrFailures, &s.maxFailuresPerAddress},
                           CountOpt{&regs, &s.maxRegistrationsPerAddress}, CountOpt{&maxSessions, &s.maxSessions}}) {
    const int v = p.value(*c.opt).toInt(&ok);
    if (!ok || v <= 0) {
      *error = QStringLiteral("Valor inválido en --%1: %2").arg(c.opt->names().first(), p.value(*c.opt));
      return std::nullopt;
    }
    *c.target = v;
  }
  s.consoleDir = p.value(consoleDir);
  return s;
}

}  // namespace velanto::server
