/*
 * Turns a command line into a list of remote actions, then plays that list over one WebSocket and
 * prints the answers. parseBotArguments checks the whole command line before any network use,
 * driven by two tables that also supply the help text. BotClient is then a small state machine:
 * start opens the socket, onText moves it through auth, join and consent, and from there
 * nextAction and handleResponse alternate so that one request is outstanding at a time. A single
 * timer bounds the step being waited for, and finish is the common way out for success, refusal,
 * timeout and a lost connection.
 */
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

// Accepts fractions and caps the wait at a day: "0.5" gives 500, and "86400" gives 86400000, which
// still fits an int. Text that is not a number, zero and negative values give nullopt, which the
// caller reports as an error.
std::optional<int> parseMs(const QString &text) {
  bool ok = false;
  const double seconds = text.toDouble(&ok);
  if (!ok || seconds <= 0 || seconds > 24 * 3600) return std::nullopt;
  return static_cast<int>(seconds * 1000);
}

// The flags that shape the actions, read once.
struct ActionFlags {
  QString button;
  bool doubleClick = false;
  bool normalized = false;
  bool sensitive = false;
};

// One action of the command line: its word, how many arguments follow it, its
// line in the help, and how its request is built from those arguments.
struct ActionForm {
  const char *op;
  int arguments;
  const char *usage;
  // Reads args by index without checking their count, because parseBotArguments hands over a slice
  // of exactly `arguments` items. A false return means *error has been set.
  bool (*build)(const QStringList &args, const ActionFlags &flags, BotAction *action, QString *error);
};

bool buildScreenshot(const QStringList &args, const ActionFlags &, BotAction *action, QString *) {
  action->outputFile = args[0];
  return true;
}

bool buildClick(const QStringList &args, const ActionFlags &flags, BotAction *action, QString *error) {
  bool okX = false, okY = false;
  const double x = args[0].toDouble(&okX);
  const double y = args[1].toDouble(&okY);
  if (!okX || !okY) {
    *error = QStringLiteral("click necesita dos números.");
    return false;
  }
  // The coordinates are sent as typed, with no range check here; "normalized" travels beside them
  // so that the receiver can tell fractions from plain positions.
  action->payload = {{QStringLiteral("x"), x}, {QStringLiteral("y"), y}, {QStringLiteral("button"), flags.button},
                     {QStringLiteral("double"), flags.doubleClick}, {QStringLiteral("normalized"), flags.normalized}};
  return true;
}

bool buildType(const QStringList &args, const ActionFlags &flags, BotAction *action, QString *) {
  action->payload = {{QStringLiteral("text"), args[0]}, {QStringLiteral("sensitive"), flags.sensitive}};
  return true;
}

bool buildKeys(const QStringList &args, const ActionFlags &, BotAction *action, QString *error) {
  const QString &combo = args[0];
  QJsonArray keys;
  // A lone "+" is the plus key itself. Splitting it would leave no parts and end in the error
  // below, so it is taken whole.
  if (combo == QLatin1String("+")) {
    keys.append(combo);
  } else {
    // "ctrl+alt+delete" becomes ["ctrl", "alt", "delete"], in the order typed. Key names are not
    // checked against any list here.
    for (const QString &k : combo.split(QLatin1Char('+'), Qt::SkipEmptyParts)) keys.append(k.trimmed());
  }
  if (keys.isEmpty()) {
    *error = QStringLiteral("keys necesita al menos una tecla.");
    return false;
  }
  action->payload = {{QStringLiteral("keys"), keys}};
  return true;
}

// A new action needs one row here and a builder; lookup, argument counting and help follow from
// the row. The number must cover the highest index that the builder reads.
constexpr ActionForm kActionForms[] = {
    {"screenshot", 1, "screenshot ARCHIVO.jpg   captura la pantalla y la guarda", buildScreenshot},
    {"click", 2, "click X Y                clic (con --button, --double, --normalized)", buildClick},
    {"type", 1, "type TEXTO               escribe el texto (con --sensitive)", buildType},
    {"keys", 1, "keys TECLAS              combinación, p. ej. ctrl+alt+delete", buildKeys},
};

const ActionForm *actionForm(const QString &op) {
  for (const ActionForm &form : kActionForms) {
    if (op == QLatin1String(form.op)) return &form;
  }
  return nullptr;
}

// The options of the run as the help lists them; their values are read and
// checked below, as one set.
struct OptionForm {
  const char *name;
  const char *help;
  const char *valueName;  // nullptr: a switch
  const char *defaultValue;
};

// Defaults are text because they go through the same parsing as typed values: without --timeout,
// "30" reaches parseMs and becomes 30000. Token and code have no default, so leaving them out is
// caught by the empty check in parseBotArguments.
constexpr OptionForm kOptionForms[] = {
    {"server", "Servidor de soporte (http, https, ws o wss).", "url", "http://127.0.0.1:8443"},
    {"token", "Token de bot (o la variable VELANTO_BOT_TOKEN).", "token", nullptr},
    {"name", "Nombre que verá la persona.", "name", "Bot de Soporte Velanto"},
    {"code", "Código de sesión.", "code", nullptr},
    {"button", "Botón de los clics.", "button", "left"},
    {"double", "Doble clic.", nullptr, nullptr},
    {"normalized", "X e Y como fracciones de la pantalla.", nullptr, nullptr},
    {"sensitive", "El texto es confidencial.", nullptr, nullptr},
    {"consent-timeout", "Segundos de espera del permiso.", "s", "300"},
    {"timeout", "Segundos de espera de cada respuesta.", "s", "30"},
};

// Without a value name the option is a switch, queried with isSet alone. The help and default
// texts are decoded as UTF-8 because the table holds accented letters.
QCommandLineOption toOption(const OptionForm &form) {
  const QString name = QString::fromLatin1(form.name);
  const QString help = QString::fromUtf8(form.help);
  if (!form.valueName) return QCommandLineOption(name, help);
  return QCommandLineOption(name, help, QString::fromLatin1(form.valueName),
                            form.defaultValue ? QString::fromUtf8(form.defaultValue) : QString());
}

}  // namespace

// Fills *opts step by step as the checks pass, so after a false return it may be half filled and
// must not be used. The first item of args is taken as the program name and skipped by the parser.
bool parseBotArguments(const QStringList &args, BotOptions *opts, QString *error) {
  QCommandLineParser p;
  QString description = QStringLiteral("Bot de soporte de Velanto. Acciones, en el orden dado:");
  for (const ActionForm &form : kActionForms) description += QStringLiteral("\n  ") + QString::fromUtf8(form.usage);
  p.setApplicationDescription(description);
  p.addHelpOption();
  for (const OptionForm &form : kOptionForms) p.addOption(toOption(form));
  p.addPositionalArgument(QStringLiteral("acciones"), QStringLiteral("screenshot/click/type/keys con sus argumentos."));
  if (!p.parse(args)) {
    *error = p.errorText();
    return false;
  }
  // Help leaves through the failure path with the help text as the error, and main tells it apart.
  // It is tested before the required options so that --help works on its own.
  if (p.isSet(QStringLiteral("help"))) {
    *error = p.helpText();
    return false;
  }
  const auto value = [&p](const char *name) { return p.value(QString::fromLatin1(name)); };
  const auto isSet = [&p](const char *name) { return p.isSet(QString::fromLatin1(name)); };

  QString base = value("server").trimmed();
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  if (base.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) base = QStringLiteral("wss://") + base.mid(8);
  else if (base.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) base = QStringLiteral("ws://") + base.mid(7);
  opts->signalingUrl = QUrl(base + QStringLiteral("/ws/signaling"));
  if (!opts->signalingUrl.isValid() ||
      (opts->signalingUrl.scheme() != QLatin1String("ws") && opts->signalingUrl.scheme() != QLatin1String("wss"))) {
    *error = QStringLiteral("--server no es una dirección válida.");
    return false;
  }
  // An explicit --token wins even when it is empty; the environment is consulted just when the
  // flag is absent.
  opts->token = isSet("token") ? value("token") : QProcessEnvironment::systemEnvironment().value(QStringLiteral("VELANTO_BOT_TOKEN"));
  opts->name = value("name");
  opts->code = value("code");
  if (opts->token.isEmpty() || opts->code.isEmpty()) {
    *error = QStringLiteral("Faltan --token (o VELANTO_BOT_TOKEN) o --code.");
    return false;
  }
  const auto ct = parseMs(value("consent-timeout"));
  const auto rt = parseMs(value("timeout"));
  if (!ct || !rt) {
    *error = QStringLiteral("Tiempo de espera inválido.");
    return false;
  }
  opts->consentTimeoutMs = *ct;
  opts->requestTimeoutMs = *rt;

  // These flags hold for the whole run, wherever they stand: "click 1 1 click 5 5 --double" makes
  // both clicks double.
  const ActionFlags flags{value("button"), isSet("double"), isSet("normalized"), isSet("sensitive")};
  const QStringList pos = p.positionalArguments();
  // Each pass consumes one action word and its arguments. With "screenshot a.jpg click 10 20" i
  // goes 0, 2, 5 and stops.
  for (int i = 0; i < pos.size();) {
    const QString op = pos[i].toLower();
    const ActionForm *form = actionForm(op);
    if (!form) {
      *error = QStringLiteral("Acción desconocida: %1").arg(pos[i]);
      return false;
    }
    // The last argument sits at i + arguments, which must be a valid index. "click 10" has size 2
    // and 0 + 2 >= 2, so it is refused before the builder can read past the end.
    if (i + form->arguments >= pos.size()) {
      *error = QStringLiteral("Faltan argumentos para «%1».").arg(op);
      return false;
    }
    BotAction a;
    a.op = op;
    if (!form->build(pos.mid(i + 1, form->arguments), flags, &a, error)) return false;
    opts->actions.append(a);
    i += 1 + form->arguments;
  }
  if (opts->actions.isEmpty()) {
    *error = QStringLiteral("No se indicó ninguna acción.");
    return false;
  }
  return true;
}

BotClient::BotClient(BotOptions options, QObject *parent) : QObject(parent), options_(std::move(options)) {
  // A screenshot arrives as base64 inside one JSON text message, so these limits also bound the
  // image: 64 MiB of base64 decodes to at most 48 MiB.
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
  // This first wait covers connecting, auth and join together, as the timer is not started again
  // until join_ok.
  timer_.start(options_.requestTimeoutMs);
  ws_.open(options_.signalingUrl);
}

void BotClient::sendJson(const QJsonObject &msg) { ws_.sendTextMessage(compact(msg)); }

void BotClient::finish(int code, const QString &why) {
  // The first outcome wins. Later calls, such as a disconnect after a timeout, neither print nor
  // emit a second exit code.
  if (done_) return;
  done_ = true;
  timer_.stop();
  if (!why.isEmpty()) (code == kExitOk ? out() : err()) << why << Qt::endl;
  // The other side is told just when consent was given and the session has not already ended. The
  // flush pushes the message towards the socket before it is closed.
  if (active_ && ws_.state() == QAbstractSocket::ConnectedState) {
    sendJson({{QStringLiteral("type"), QStringLiteral("end_session")}});
    ws_.flush();
  }
  // Our own slots are detached before close, so the disconnected signal it causes is not handled
  // as a lost connection.
  ws_.disconnect(this);
  ws_.close();
  emit finished(code);
}

void BotClient::onText(const QString &text) {
  if (done_) return;
  // Text that is not a JSON object yields an empty object and thus an empty type, which matches no
  // branch; such messages and unknown types are ignored without restarting the timer.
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
    // Cleared before finish so that it does not send end_session for a session that is already
    // over.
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
  // Ids are the index plus one, so the first request is 1 and the initial 0 stands for nothing
  // sent yet.
  pendingReqId_ = nextIndex_ + 1;
  sendJson({{QStringLiteral("type"), QStringLiteral("bot_request")},
            {QStringLiteral("req_id"), pendingReqId_},
            {QStringLiteral("op"), a.op},
            {QStringLiteral("payload"), a.payload}});
  timer_.start(options_.requestTimeoutMs);
}

void BotClient::handleResponse(const QJsonObject &msg) {
  // A late or repeated answer carries an older id and is dropped; a missing or non-integer id
  // reads as -1, which is never pending. The timer keeps running for the awaited answer.
  if (!active_ || msg.value(QStringLiteral("req_id")).toInt(-1) != pendingReqId_) return;
  const BotAction &a = options_.actions[nextIndex_];
  QJsonObject shown = msg;
  shown.remove(QStringLiteral("type"));
  bool ok = msg.value(QStringLiteral("ok")).toBool(false);
  if (ok && a.op == QLatin1String("screenshot")) {
    const auto decoded = QByteArray::fromBase64Encoding(msg.value(QStringLiteral("image_base64")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The printed line gets the decoded size in place of the image, which would otherwise flood
    // the output.
    shown.remove(QStringLiteral("image_base64"));
    shown.insert(QStringLiteral("image_bytes"), static_cast<qint64>(decoded.decoded.size()));
    QFile f(a.outputFile);
    // The order matters: the image is checked before the file is opened, since opening truncates
    // it, so a bad image leaves an existing file untouched. A short write counts as a failure too.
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
  // Reached on success alone, so one failed action ends the run and the remaining ones are not
  // sent.
  ++nextIndex_;
  nextAction();
}

}  // namespace velanto::bot
