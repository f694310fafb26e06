#include "bot_client.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTextStream>
#include <optional>

namespace velanto::bot {
namespace {

QTextStream &out() {
  static QTextStream s(stdout);
  return s;
}
QTextStream &err() {
  static QTextStream s(stderr);
  return s;
}

QString compact(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

std::optional<int> parseMs(const QString &text) {
  bool ok = false;
  const double seconds = text.toDouble(&ok);
  if (!ok || seconds <= 0 || seconds > 24 * 3600) return std::nullopt;
  return static_cast<int>(seconds * 1000);
}

}  // namespace

bool parseBotArguments(const QStringList &args, BotOptions *opts, QString *error) {
  QCommandLineParser p;
  p.setApplicationDescription(QStringLiteral(
      "Bot de soporte de Velanto. Acciones, en el orden dado:\n"
      "  screenshot ARCHIVO.jpg   captura la pantalla y la guarda\n"
      "  click X Y                clic (con --button, --double, --normalized)\n"
      "  type TEXTO               escribe el texto (con --sensitive)\n"
      "  keys TECLAS              combinación, p. ej. ctrl+alt+delete"));
  p.addHelpOption();
  const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Servidor de soporte (http, https, ws o wss)."), QStringLiteral("url"), QStringLiteral("http://127.0.0.1:8443"));
  const QCommandLineOption token(QStringLiteral("token"), QStringLiteral("Token de bot (o la variable VELANTO_BOT_TOKEN)."), QStringLiteral("token"));
  const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Nombre que verá la persona."), QStringLiteral("name"), QStringLiteral("Bot de Soporte Velanto"));
  const QCommandLineOption code(QStringLiteral("code"), QStringLiteral("Código de sesión."), QStringLiteral("code"));
  const QCommandLineOption button(QStringLiteral("button"), QStringLiteral("Botón de los clics."), QStringLiteral("button"), QStringLiteral("left"));
  const QCommandLineOption dbl(QStringLiteral("double"), QStringLiteral("Doble clic."));
  const QCommandLineOption normalized(QStringLiteral("normalized"), QStringLiteral("X e Y como fracciones de la pantalla."));
  const QCommandLineOption sensitive(QStringLiteral("sensitive"), QStringLiteral("El texto es confidencial."));
  const QCommandLineOption consentTimeout(QStringLiteral("consent-timeout"), QStringLiteral("Segundos de espera del permiso."), QStringLiteral("s"), QStringLiteral("300"));
  const QCommandLineOption requestTimeout(QStringLiteral("timeout"), QStringLiteral("Segundos de espera de cada respuesta."), QStringLiteral("s"), QStringLiteral("30"));
  p.addOptions({server, token, name, code, button, dbl, normalized, sensitive, consentTimeout, requestTimeout});
  p.addPositionalArgument(QStringLiteral("acciones"), QStringLiteral("screenshot/click/type/keys con sus argumentos."));
  if (!p.parse(args)) {
    *error = p.errorText();
    return false;
  }
  if (p.isSet(QStringLiteral("help"))) {
    *error = p.helpText();
    return false;
  }

  QString base = p.value(server).trimmed();
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  if (base.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) base = QStringLiteral("wss://") + base.mid(8);
  else if (base.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) base = QStringLiteral("ws://") + base.mid(7);
  opts->signalingUrl = QUrl(base + QStringLiteral("/ws/signaling"));
  if (!opts->signalingUrl.isValid() ||
      (opts->signalingUrl.scheme() != QLatin1String("ws") && opts->signalingUrl.scheme() != QLatin1String("wss"))) {
    *error = QStringLiteral("--server no es una dirección válida.");
    return false;
  }
  opts->token = p.isSet(token) ? p.value(token) : QProcessEnvironment::systemEnvironment().value(QStringLiteral("VELANTO_BOT_TOKEN"));
  opts->name = p.value(name);
  opts->code = p.value(code);
  if (opts->token.isEmpty() || opts->code.isEmpty()) {
    *error = QStringLiteral("Faltan --token (o VELANTO_BOT_TOKEN) o --code.");
    return false;
  }
  const auto ct = parseMs(p.value(consentTimeout));
  const auto rt = parseMs(p.value(requestTimeout));
  if (!ct || !rt) {
    *error = QStringLiteral("Tiempo de espera inválido.");
    return false;
  }
  opts->consentTimeoutMs = *ct;
  opts->requestTimeoutMs = *rt;

  const QStringList pos = p.positionalArguments();
  for (int i = 0; i < pos.size();) {
    const QString op = pos[i].toLower();
    auto need = [&](int n) {
      if (i + n >= pos.size()) {
        *error = QStringLiteral("Faltan argumentos para «%1».").arg(op);
        return false;
      }
      return true;
    };
    BotAction a;
    a.op = op;
    if (op == QLatin1String("screenshot")) {
      if (!need(1)) return false;
      a.outputFile = pos[i + 1];
      i += 2;
    } else if (op == QLatin1String("click")) {
      if (!need(2)) return false;
      bool okX = false, okY = false;
      const double x = pos[i + 1].toDouble(&okX);
      const double y = pos[i + 2].toDouble(&okY);
      if (!okX || !okY) {
        *error = QStringLiteral("click necesita dos números.");
        return false;
      }
      a.payload = {{QStringLiteral("x"), x}, {QStringLiteral("y"), y}, {QStringLiteral("button"), p.value(button)},
                   {QStringLiteral("double"), p.isSet(dbl)}, {QStringLiteral("normalized"), p.isSet(normalized)}};
      i += 3;
    } else if (op == QLatin1String("type")) {
      if (!need(1)) return false;
      a.payload = {{QStringLiteral("text"), pos[i + 1]}, {QStringLiteral("sensitive"), p.isSet(sensitive)}};
      i += 2;
    } else if (op == QLatin1String("keys")) {
      if (!need(1)) return false;
      const QString combo = pos[i + 1];
      QJsonArray keys;
      if (combo == QLatin1String("+")) {
        keys.append(combo);
      } else {
        for (const QString &k : combo.split(QLatin1Char('+'), Qt::SkipEmptyParts)) keys.append(k.trimmed());
      }
      if (keys.isEmpty()) {
        *error = QStringLiteral("keys necesita al menos una tecla.");
        return false;
      }
      a.payload = {{QStringLiteral("keys"), keys}};
      i += 2;
    } else {
      *error = QStringLiteral("Acción desconocida: %1").arg(pos[i]);
      return false;
    }
    opts->actions.append(a);
  }
  if (opts->actions.isEmpty()) {
    *error = QStringLiteral("No se indicó ninguna acción.");
    return false;
  }
  return true;
}

BotClient::BotClient(BotOptions options, QObject *parent) : QObject(parent), options_(std::move(options)) {
  ws_.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
  ws_.setMaxAllowedIncomingFrameSize(64 * 1024 * 1024);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { finish(kExitTimeout, QStringLiteral("tiempo de espera agotado")); });
  connect(&ws_, &QWebSocket::connected, this, [this] {
    sendJson({{QStringLiteral("type"), QStringLiteral("auth")},
              {QStringLiteral("role"), QStringLiteral("bot")},
              {QStringLiteral("token"), options_.token},
              {QStringLiteral("name"), options_.name}});
  });
  connect(&ws_, &QWebSocket::textMessageReceived, this, &BotClient::onText);
  connect(&ws_, &QWebSocket::disconnected, this, [this] {
    finish(kExitConnection, QStringLiteral("se cerró la conexión con el servidor"));
  });
}

void BotClient::start() {
  timer_.start(options_.requestTimeoutMs);
  ws_.open(options_.signalingUrl);
}

void BotClient::sendJson(const QJsonObject &msg) { ws_.sendTextMessage(compact(msg)); }

void BotClient::finish(int code, const QString &why) {
  if (done_) return;
  done_ = true;
  timer_.stop();
  if (!why.isEmpty()) (code == kExitOk ? out() : err()) << why << Qt::endl;
  if (active_ && ws_.state() == QAbstractSocket::ConnectedState) {
    sendJson({{QStringLiteral("type"), QStringLiteral("end_session")}});
    ws_.flush();
  }
  ws_.disconnect(this);
  ws_.close();
  emit finished(code);
}

void BotClient::onText(const QString &text) {
  if (done_) return;
  const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
  const QString type = msg.value(QStringLiteral("type")).toString();
  if (type == QLatin1String("auth_ok")) {
    sendJson({{QStringLiteral("type"), QStringLiteral("join")}, {QStringLiteral("code"), options_.code}});
  } else if (type == QLatin1String("auth_error") || type == QLatin1String("join_error")) {
    finish(kExitRefused, QStringLiteral("Rechazado: %1").arg(msg.value(QStringLiteral("message")).toString()));
  } else if (type == QLatin1String("join_ok")) {
    out() << "Esperando el permiso de la persona..." << Qt::endl;
    timer_.start(options_.consentTimeoutMs);
  } else if (type == QLatin1String("consent_decision")) {
    if (!msg.value(QStringLiteral("accepted")).toBool(false)) {
      finish(kExitRefused, QStringLiteral("La persona rechazó la solicitud."));
      return;
    }
    active_ = true;
    out() << "Permiso concedido." << Qt::endl;
    nextAction();
  } else if (type == QLatin1String("bot_response")) {
    handleResponse(msg);
  } else if (type == QLatin1String("session_ended")) {
    active_ = false;
    finish(kExitEnded, QStringLiteral("La sesión terminó (%1, %2).")
                           .arg(msg.value(QStringLiteral("ended_by")).toString(), msg.value(QStringLiteral("reason")).toString()));
  }
}

void BotClient::nextAction() {
  if (nextIndex_ >= options_.actions.size()) {
    finish(kExitOk, QString());
    return;
  }
  const BotAction &a = options_.actions[nextIndex_];
  pendingReqId_ = nextIndex_ + 1;
  sendJson({{QStringLiteral("type"), QStringLiteral("bot_request")},
            {QStringLiteral("req_id"), pendingReqId_},
            {QStringLiteral("op"), a.op},
            {QStringLiteral("payload"), a.payload}});
  timer_.start(options_.requestTimeoutMs);
}

void BotClient::handleResponse(const QJsonObject &msg) {
  if (!active_ || msg.value(QStringLiteral("req_id")).toInt(-1) != pendingReqId_) return;
  const BotAction &a = options_.actions[nextIndex_];
  QJsonObject shown = msg;
  shown.remove(QStringLiteral("type"));
  bool ok = msg.value(QStringLiteral("ok")).toBool(false);
  if (ok && a.op == QLatin1String("screenshot")) {
    const auto decoded = QByteArray::fromBase64Encoding(msg.value(QStringLiteral("image_base64")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    shown.remove(QStringLiteral("image_base64"));
    shown.insert(QStringLiteral("image_bytes"), static_cast<qint64>(decoded.decoded.size()));
    QFile f(a.outputFile);
    if (!decoded || decoded.decoded.isEmpty() || !f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(decoded.decoded) != decoded.decoded.size()) {
      ok = false;
      shown.insert(QStringLiteral("file_error"), a.outputFile);
    } else {
      shown.insert(QStringLiteral("file"), a.outputFile);
    }
  }
  out() << a.op << ": " << compact(shown) << Qt::endl;
  if (!ok) {
    finish(kExitRequestFailed, QStringLiteral("La acción «%1» falló.").arg(a.op));
    return;
  }
  ++nextIndex_;
  nextAction();
}

}  // namespace velanto::bot
