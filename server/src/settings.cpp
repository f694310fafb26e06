/*
 * Turns the command line, an optional JSON configuration file and the environment into one
 * ServerSettings, or into an error text. A table of options drives the work: each entry names an
 * option, says how its value is read as a number, and carries a function that stores it.
 * parseServerArguments registers the table with the parser, brings a file value into the text form
 * the command line would carry, and sends both through the same numberIn and apply steps, so a
 * value obeys the same rules wherever it came from. Tokens follow a separate path with their own
 * precedence and a strength check. Checks that span several settings run once the values they
 * compare are in place, and the first failure ends the parse with no settings returned.
 */
#include "settings.h"

#include "security.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <vector>

namespace velanto::server {
namespace {

// Selects the parser numberIn uses and whether zero is refused: every kind except Text must yield
// a number above zero, with the port as the one exception.
enum class Kind { Text, Duration, Count, Bytes };

// One setting: its command-line name (the configuration file uses the same
// name with "_" for "-"), and how a text value lands in the settings.
struct Option {
  // Written with hyphens. configKey derives the file key from it, so renaming an option also
  // renames its key in existing configuration files.
  QString name;
  QString valueName;
  QString help;
  QString defaultText;  // shown in --help only; the defaults live in ServerSettings
  Kind kind = Kind::Text;
  // Gets the trimmed text and the number numberIn read from it (0 for Text options), and uses
  // whichever it needs. Returning false refuses the value and ends the whole parse.
  std::function<bool(ServerSettings &, const QString &, qint64)> apply;
};

// Units are powers of 1024, and a bare number is bytes: "64KiB", "64K" and "64k" all give 64 *
// 1024 = 65536. Anything the pattern does not cover, such as a sign, a fraction or "64KB", gives
// nullopt.
std::optional<qint64> parseBytes(const QString &text) {
  static const QRegularExpression re(QStringLiteral("^\\s*(\\d+)\\s*(KiB|MiB|GiB|k|K|M|G)?\\s*$"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  // The pattern admits any run of digits, so ok is what catches a number too long for 64 bits.
  const qint64 n = m.captured(1).toLongLong(&ok);
  if (!ok || n > (qint64{1} << 40)) return std::nullopt;
  // The first letter is enough to tell the units apart, so "MiB" and "M" both become "M" here.
  const QString unit = m.captured(2).left(1).toUpper();
  if (unit == QLatin1String("K")) return n * 1024;
  if (unit == QLatin1String("M")) return n * 1024 * 1024;
  if (unit == QLatin1String("G")) return n * 1024 * 1024 * 1024;
  return n;
}

// Works on a copy because replace changes the string in place: "tls-cert" becomes "tls_cert" and
// the option's own name stays intact.
QString configKey(const QString &optionName) {
  QString key = optionName;
  return key.replace(QLatin1Char('-'), QLatin1Char('_'));
}

// A configuration file value as the text the command line would carry.
std::optional<QString> valueText(const QJsonValue &v, bool arrayAsJson) {
  if (v.isString()) return v.toString();
  // JSON numbers arrive as doubles. Only whole ones pass, so 443 becomes "443" while 1.5 is
  // refused instead of being rounded.
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (d != static_cast<double>(static_cast<qint64>(d))) return std::nullopt;
    return QString::number(static_cast<qint64>(d));
  }
  // The ICE list keeps its JSON form because its apply function parses JSON again. Any other array
  // must hold only strings and is joined with commas, the separator that the origin and TURN URL
  // options split on: ["a","b"] becomes "a,b".
  if (v.isArray()) {
    if (arrayAsJson) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    QStringList parts;
    for (const QJsonValue &item : v.toArray()) {
      if (!item.isString()) return std::nullopt;
      parts << item.toString();
    }
    return parts.join(QLatin1Char(','));
  }
  // Booleans, null and objects end here. A file must therefore say "shared_tokens": "on", since
  // true is refused.
  return std::nullopt;
}

// Trimming drops the newline that editors and shell commands leave at the end, which would
// otherwise become part of the token. At most 4096 bytes are read. An empty file is not an error
// here: it yields an empty token, which the strength check in parseServerArguments then refuses.
// *error is written only when the file cannot be opened.
std::optional<QString> readTokenFile(const QString &path, QString *error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("No se pudo leer el archivo de token %1: %2").arg(path, f.errorString());
    return std::nullopt;
  }
  return QString::fromUtf8(f.read(4096)).trimmed();
}

bool validOrigin(const QString &origin) {
  const QUrl u(origin, QUrl::StrictMode);
  return u.isValid() && !u.scheme().isEmpty() && !u.host().isEmpty() && u.path().isEmpty() && !origin.endsWith('/');
}

// Set by an option whose refusal deserves more than "invalid value".
QString detailedError;

// Builds the option table. Its order matters in two ways: parseServerArguments pairs entries with
// the registered command-line options by index, and values are applied in this order, so with
// several bad values the first in the table is the one reported.
std::vector<Option> options() {
  using S = ServerSettings;
  // This and the three helpers below make an apply function for a plain field. The member pointer
  // is captured by value because the returned lambda outlives the helper's call.
  auto duration = [](qint64 S::*field) {
    return [field](S &s, const QString &, qint64 v) { s.*field = v; return true; };
  };
  auto count = [](int S::*field) {
    return [field](S &s, const QString &, qint64 v) {
      // Keeps the narrowing cast exact: 1,000,000,000 fits a 32-bit int, whose limit is
      // 2,147,483,647.
      if (v > 1'000'000'000) return false;
      s.*field = static_cast<int>(v);
      return true;
    };
  };
  auto bytes = [](qint64 S::*field) {
    return [field](S &s, const QString &, qint64 v) { s.*field = v; return true; };
  };
  // Stores the text as given. A path is not opened or checked at this point, so a wrong one passes
  // the parse.
  auto text = [](QString S::*field) {
    return [field](S &s, const QString &t, qint64) { s.*field = t; return true; };
  };
  return {
      {"listen", "address", "Dirección de escucha.", "127.0.0.1", Kind::Text,
       [](S &s, const QString &t, qint64) { return s.listenAddress.setAddress(t); }},
      {"port", "port", "Puerto (0: uno libre).", "8443", Kind::Count,
       [](S &s, const QString &, qint64 v) {
         // 65535 is the largest quint16. Without this check 65536 would wrap to 0 and be taken as
         // a request for any free port.
         if (v > 65535) return false;
         s.port = static_cast<quint16>(v);
         return true;
       }},
      {"tls-cert", "file", "Certificado TLS en PEM (con la cadena intermedia): sirve HTTPS y WSS en el mismo puerto.", "",
       Kind::Text, text(&S::tlsCertFile)},
      {"tls-key", "file", "Clave privada TLS en PEM, sin contraseña.", "", Kind::Text, text(&S::tlsKeyFile)},
      {"ice-servers", "json", "Servidores ICE (STUN/TURN) como arreglo JSON.", "[]", Kind::Text,
       [](S &s, const QString &t, qint64) {
         QJsonParseError err{};
         const QJsonDocument doc = QJsonDocument::fromJson(t.toUtf8(), &err);
         // Only the outer shape is checked: valid JSON with an array at the top. The entries
         // themselves are stored without inspection.
         if (err.error != QJsonParseError::NoError || !doc.isArray()) return false;
         s.iceServers = doc.array();
         return true;
       }},
      {"allowed-origins", "origins",
       "Orígenes web adicionales aceptados, separados por comas (p. ej. un servidor de desarrollo "
       "http://127.0.0.1:1420). Siempre se aceptan app://velanto para el agente y la dirección propia del "
       "servidor para la consola.",
       "", Kind::Text,
       [](S &s, const QString &t, qint64) {
         // Starting from an empty list makes the value replace whatever was there. Empty parts are
         // skipped, so "a,,b" counts as two entries. One bad origin refuses the whole option; the
         // half-filled list does no harm because the caller then returns no settings.
         s.extraOrigins.clear();
         for (const QString &part : t.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
           const QString origin = part.trimmed();
           if (!validOrigin(origin)) return false;
           s.extraOrigins << origin;
         }
         return true;
       }},
      {"code-ttl", "duration", "Vigencia de un código.", "10m", Kind::Duration, duration(&S::codeTtlMs)},
      {"consent-timeout", "duration", "Espera mínima de la respuesta de la persona tras usarse el código.", "2m",
       Kind::Duration, duration(&S::consentTimeoutMs)},
      {"idle-timeout", "duration", "Límite de inactividad de una sesión.", "15m", Kind::Duration,
       duration(&S::idleTimeoutMs)},
      {"max-duration", "duration", "Duración máxima de una sesión.", "2h", Kind::Duration, duration(&S::maxDurationMs)},
      {"auth-timeout", "duration", "Plazo para autenticarse en la señalización.", "30s", Kind::Duration,
       duration(&S::authTimeoutMs)},
      {"max-code-attempts", "n", "Códigos erróneos por conexión.", "5", Kind::Count,
       count(&S::maxCodeAttemptsPerConnection)},
      {"max-address-failures", "n",
       "Intentos fallidos por dirección y rol en la ventana antes de que cada intento espere su turno, "
       "uno tras otro y cada vez más espaciados.", "20", Kind::Count,
       count(&S::maxFailuresPerAddress)},
      {"max-token-failures", "n", "Intentos fallidos por token, de todas las direcciones, antes de hacer esperar su turno.", "200",
       Kind::Count, count(&S::maxFailuresPerToken)},
      {"failure-window", "duration", "Ventana de los intentos fallidos.", "10m", Kind::Duration,
       duration(&S::failureWindowMs)},
      {"max-registrations-per-address", "n", "Registros por dirección y minuto (los mismos de golpe).", "10",
       Kind::Count, count(&S::maxRegistrationsPerAddress)},
      {"max-sessions-per-address", "n", "Sesiones vivas por dirección (IPv6: por /64).", "100", Kind::Count,
       count(&S::maxSessionsPerAddress)},
      {"max-sessions-per-network", "n", "Sesiones vivas por red (IPv4: /24; IPv6: /48).", "1000", Kind::Count,
       count(&S::maxSessionsPerNetwork)},
      {"max-sessions", "n", "Sesiones en memoria como máximo.", "100000", Kind::Count, count(&S::maxSessions)},
      {"max-connections-per-address", "n", "Conexiones abiertas por dirección (IPv6: por /64).", "64", Kind::Count,
       count(&S::maxConnectionsPerAddress)},
      {"max-connections-per-network", "n", "Conexiones abiertas por red (IPv4: /24; IPv6: /48).", "1024",
       Kind::Count, count(&S::maxConnectionsPerNetwork)},
      {"max-connections", "n",
       "Conexiones abiertas en total (se queda por debajo del límite de descriptores del proceso).", "20000",
       Kind::Count, count(&S::maxConnections)},
      {"connection-rate-per-address", "n", "Conexiones nuevas por dirección y segundo (el doble de golpe).", "20",
       Kind::Count, count(&S::connectionRatePerAddress)},
      {"max-tls-handshakes-per-address", "n", "Saludos TLS en curso por dirección.", "8", Kind::Count,
       count(&S::maxTlsHandshakesPerAddress)},
      {"max-queued-bytes-per-connection", "bytes",
       "Bytes pendientes de envío a una conexión que no lee (un bot: dos capturas más); pasado eso se corta.",
       "1MiB", Kind::Bytes, bytes(&S::maxQueuedBytesPerConnection)},
      {"max-queued-bytes-per-address", "bytes", "Bytes pendientes de envío a todas las conexiones de una dirección.",
       "64MiB", Kind::Bytes, bytes(&S::maxQueuedBytesPerAddress)},
      {"max-bytes-in-flight-per-address", "bytes", "Bytes de mensajes entrantes que una dirección puede tener en curso.",
       "64MiB", Kind::Bytes, bytes(&S::maxBytesInFlightPerAddress)},
      {"max-message-size", "bytes", "Mensaje de señalización más grande tras autenticarse.", "64KiB", Kind::Bytes,
       bytes(&S::maxMessageBytes)},
      {"max-screenshot-size", "bytes", "Respuesta de bot con captura más grande.", "8MiB", Kind::Bytes,
       bytes(&S::maxScreenshotBytes)},
      {"max-pending-bot-requests", "n", "Solicitudes de bot sin respuesta por sesión.", "8", Kind::Count,
       count(&S::maxPendingBotRequests)},
      {"header-timeout", "duration", "Plazo para recibir la cabecera HTTP (y el saludo TLS).", "10s", Kind::Duration,
       duration(&S::headerTimeoutMs)},
      {"body-timeout", "duration", "Plazo para recibir el cuerpo HTTP.", "10s", Kind::Duration,
       duration(&S::bodyTimeoutMs)},
      {"keep-alive-timeout", "duration", "Espera entre dos solicitudes HTTP de una conexión.", "30s", Kind::Duration,
       duration(&S::keepAliveTimeoutMs)},
      {"ping-interval", "duration", "Intervalo de ping en la señalización; se cierra tras tres intervalos en silencio.",
       "30s", Kind::Duration, duration(&S::pingIntervalMs)},
      {"turn-url", "url",
       "Dirección del relé TURN (repetible; en el archivo, un arreglo), p. ej. "
       "turn:relay.example.com:3478?transport=udp; credenciales temporales (TURN REST) con --turn-secret-file.",
       "", Kind::Text,
       [](S &s, const QString &t, qint64) {
         s.turn.urls.clear();
         for (const QString &part : t.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
           const QString url = part.trimmed();
           // The comparison is case-sensitive and covers the scheme alone; the rest of the URL is
           // kept as typed. The message left in detailedError replaces the generic one and names
           // the offending entry, which helps when several URLs were given.
           if (!url.startsWith(QLatin1String("turn:")) && !url.startsWith(QLatin1String("turns:"))) {
             detailedError = QStringLiteral("--turn-url debe empezar por turn: o turns:: %1").arg(url);
             return false;
           }
           s.turn.urls << url;
         }
         return true;
       }},
      {"turn-secret-file", "path", "Archivo (solo legible por su dueño) con el static-auth-secret del relé TURN.", "",
       Kind::Text,
       [](S &s, const QString &t, qint64) {
         // Passing detailedError along lets a reason written by the reader reach the user in place
         // of the generic message. The secret is read during the parse, so a failure stops it
         // before any settings are returned.
         const auto secret = readTurnSecretFile(t, &detailedError);
         if (!secret) return false;
         s.turn.secret = *secret;
         return true;
       }},
      {"turn-ttl", "duration", "Vigencia de las credenciales TURN.", "24h", Kind::Duration,
       [](S &s, const QString &, qint64 v) {
         // Written out by hand because the duration helper takes a pointer to a direct member of
         // ServerSettings, and this field sits inside the nested turn member.
         s.turn.ttlMs = v;
         return true;
       }},
      {"console-dir", "path", "Carpeta con la consola compilada.", "", Kind::Text, text(&S::consoleDir)},
      {"state-dir", "path",
       "Carpeta de la base de datos (cuentas y registro de auditoría); sin ella, STATE_DIRECTORY de systemd, "
       "y si no, en memoria.",
       "", Kind::Text, text(&S::stateDir)},
      {"audit-retention", "duration", "Cuánto se guarda el registro de auditoría.", "90d", Kind::Duration,
       duration(&S::auditRetentionMs)},
      {"shared-tokens", "on|off",
       "Acepta los tokens compartidos de técnico y de bot (sesiones sin nombre verificado).", "on", Kind::Text,
       [](S &s, const QString &t, qint64) {
         // Exactly these two lowercase words are accepted. Anything else, "true" or "ON" included,
         // is refused, so a typing slip cannot quietly pick one of the two.
         if (t != QLatin1String("on") && t != QLatin1String("off")) return false;
         s.sharedTokens = t == QLatin1String("on");
         return true;
       }},
  };
}

// Ties one token to its three ways in: role gives the option names ("bot" makes --bot-token and
// --bot-token-file, and the matching file keys), envName the variable, and field the setting that
// receives it.
struct TokenSource {
  QString role;       // "technician" / "bot"
  QString envName;    // VELANTO_TECHNICIAN_TOKEN / VELANTO_BOT_TOKEN
  QString ServerSettings::*field;
};

}  // namespace

// A bare number means seconds, so "30" and "30s" both give 30000, while "500ms" gives 500 and
// "10m" gives 10 * 60 * 1000 = 600000. Units are lowercase only. Zero is accepted here; refusing
// it is left to the caller.
std::optional<qint64> parseDurationMs(const QString &text) {
  static const QRegularExpression re(QStringLiteral("^\\s*(\\d+)\\s*(ms|s|m|h|d)?\\s*$"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 n = m.captured(1).toLongLong(&ok);
  // The limit applies to the number before its unit and is there to keep the products below from
  // overflowing. It equals 31,536,000,000; even counted in days, times 86,400,000, that is about
  // 2.7e18, under the 9.2e18 a qint64 holds.
  if (!ok || n > 365LL * 24 * 3600 * 1000) return std::nullopt;
  const QString unit = m.captured(2);
  if (unit == QLatin1String("ms")) return n;
  if (unit == QLatin1String("m")) return n * 60 * 1000;
  if (unit == QLatin1String("h")) return n * 3600 * 1000;
  if (unit == QLatin1String("d")) return n * 24 * 3600 * 1000;
  return n * 1000;
}

namespace {
// The number an option's value stands for; text options count as 0.
std::optional<qint64> numberIn(Kind kind, const QString &value) {
  switch (kind) {
    case Kind::Duration:
      return parseDurationMs(value);
    case Kind::Bytes:
      return parseBytes(value);
    case Kind::Count: {
      bool ok = false;
      // A count takes no unit, so "5k" fails the conversion. Negative numbers are refused here and
      // zero later, by the caller.
      const qint64 n = value.trimmed().toLongLong(&ok);
      if (!ok || n < 0) return std::nullopt;
      return n;
    }
    case Kind::Text:
      break;
  }
  // Text must return a real number, not nullopt, because the caller treats nullopt as an invalid
  // value.
  return 0;
}
}  // namespace

// Returns the settings, or nullopt with the text to show in *error. A request for help takes the
// same nullopt route with the help text in *error, so a caller cannot tell it from a failure by
// the return value alone. Precedence for ordinary options is command line, then configuration
// file, then the defaults in ServerSettings.
std::optional<ServerSettings> parseServerArguments(const QStringList &args, QString *error,
                                                   const QProcessEnvironment &env) {
  const std::vector<Option> table = options();
  const std::vector<TokenSource> tokens = {
      {QStringLiteral("technician"), QStringLiteral("VELANTO_TECHNICIAN_TOKEN"), &ServerSettings::technicianToken},
      {QStringLiteral("bot"), QStringLiteral("VELANTO_BOT_TOKEN"), &ServerSettings::botToken},
  };

  QCommandLineParser p;
  p.setApplicationDescription(QStringLiteral(
      "Servidor de soporte de referencia de Velanto Soporte.\n"
      "\n"
      "Con TLS (HTTPS y WSS en el mismo puerto) y un archivo de configuración:\n"
      "  velanto-support-server --config /etc/velanto/server.json\n"
      "con server.json, por ejemplo:\n"
      "  {\"listen\": \"0.0.0.0\", \"port\": 443,\n"
      "   \"tls_cert\": \"/etc/velanto/fullchain.pem\", \"tls_key\": \"/etc/velanto/privkey.pem\",\n"
      "   \"technician_token_file\": \"/etc/velanto/technician.token\",\n"
      "   \"bot_token_file\": \"/etc/velanto/bot.token\",\n"
      "   \"ice_servers\": [{\"urls\": \"stun:stun.example.org:3478\"}]}\n"
      "Cada opción de abajo vale también en el archivo, con \"_\" en lugar de \"-\"; la línea de órdenes\n"
      "manda sobre el archivo. Duraciones: 500ms, 30s, 10m, 2h, 90d. Tamaños: 4096, 64KiB, 16MiB.\n"
      "Tokens (al menos 128 bits): --technician-token-file/--bot-token-file, o las variables\n"
      "VELANTO_TECHNICIAN_TOKEN y VELANTO_BOT_TOKEN; --technician-token/--bot-token los deja a la vista\n"
      "en la lista de procesos. Sin token, se inventa uno y se imprime al arrancar.\n"
      "Registro: una línea JSON por evento en la salida de errores.\n"
      "Cuentas personales de técnicos y bots (base de datos en --state-dir):\n"
      "  velanto-support-server technician add --name \"Ana Pérez\" [--team \"Caracas\"] [--admin]\n"
      "  velanto-support-server technician list | revoke ID   (y lo mismo con bot)"));
  p.addHelpOption();
  const QCommandLineOption configOpt(QStringLiteral("config"), QStringLiteral("Archivo de configuración JSON."),
                                     QStringLiteral("file"));
  p.addOption(configOpt);
  // Kept parallel to table: cliOptions[i] belongs to table[i], and the loop that reads the values
  // relies on it. Skipping an entry in one of them would assign values to the wrong settings.
  std::vector<QCommandLineOption> cliOptions;
  for (const Option &o : table) {
    QString help = o.help;
    if (!o.defaultText.isEmpty()) help += QStringLiteral(" (por defecto: %1)").arg(o.defaultText);
    cliOptions.emplace_back(o.name, help, o.valueName);
    p.addOption(cliOptions.back());
  }
  // Holds two options for each token source, the direct one and then the file one, so source i
  // finds them at 2 * i and 2 * i + 1. The token loop further down depends on this order.
  std::vector<QCommandLineOption> tokenOptions;
  for (const TokenSource &t : tokens) {
    tokenOptions.emplace_back(QStringLiteral("%1-token").arg(t.role),
                              QStringLiteral("Token de %1 (visible en la lista de procesos: mejor el archivo o %2).")
                                  .arg(t.role == QLatin1String("bot") ? QStringLiteral("los bots")
                                                                      : QStringLiteral("los técnicos"),
                                       t.envName),
                              QStringLiteral("token"));
    tokenOptions.emplace_back(QStringLiteral("%1-token-file").arg(t.role),
                              QStringLiteral("Archivo con el token de %1.")
                                  .arg(t.role == QLatin1String("bot") ? QStringLiteral("los bots")
                                                                      : QStringLiteral("los técnicos")),
                              QStringLiteral("file"));
  }
  for (const auto &o : tokenOptions) p.addOption(o);

  // parse, unlike process, neither exits nor prints on a bad option or on --help, which leaves
  // both for this function to report through *error.
  if (!p.parse(args)) {
    *error = p.errorText();
    return std::nullopt;
  }
  // Answered before the configuration file is opened, so help still works when that file is
  // missing or broken.
  if (p.isSet(QStringLiteral("help"))) {
    *error = p.helpText();
    return std::nullopt;
  }
  if (!p.positionalArguments().isEmpty()) {
    *error = QStringLiteral("Argumento inesperado: %1").arg(p.positionalArguments().first());
    return std::nullopt;
  }

  QJsonObject config;
  if (p.isSet(configOpt)) {
    QFile f(p.value(configOpt));
    if (!f.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("No se pudo leer %1: %2").arg(p.value(configOpt), f.errorString());
      return std::nullopt;
    }
    QJsonParseError err{};
    // Reading stops at 1 MiB. A longer file is cut there and will normally fail as incomplete
    // JSON, not load in part.
    const QJsonDocument doc = QJsonDocument::fromJson(f.read(1024 * 1024), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
      *error = QStringLiteral("%1 no es un objeto JSON válido: %2").arg(p.value(configOpt), err.errorString());
      return std::nullopt;
    }
    config = doc.object();
    // A misspelt key would otherwise silently leave a default in place.
    QStringList known;
    // Keys are known in their underscore form only, so "tls-cert" in the file is refused. The
    // config option is not in either list, which means one configuration file cannot name another.
    for (const Option &o : table) known << configKey(o.name);
    for (const auto &o : tokenOptions) known << configKey(o.names().first());
    for (const QString &key : config.keys()) {
      if (!known.contains(key)) {
        *error = QStringLiteral("Clave desconocida en %1: %2").arg(p.value(configOpt), key);
        return std::nullopt;
      }
    }
  }

  ServerSettings s;
  for (size_t i = 0; i < table.size(); ++i) {
    const Option &o = table[i];
    QString value;
    // When the option is on the command line its file value is not looked at, so even an invalid
    // one there goes unnoticed. Joining repeats with commas suits the list options; a repeated
    // number is refused, as --port 80 --port 81 becomes "80,81".
    if (p.isSet(cliOptions[i])) {
      // Repeated options (--turn-url) add up.
      value = p.values(cliOptions[i]).join(QLatin1Char(','));
    } else if (config.contains(configKey(o.name))) {
      const auto v = valueText(config.value(configKey(o.name)), o.name == QLatin1String("ice-servers"));
      if (!v) {
        *error = QStringLiteral("Valor inválido para %1 en el archivo de configuración.").arg(configKey(o.name));
        return std::nullopt;
      }
      value = *v;
    } else {
      // Set nowhere: the default from ServerSettings stays and no check runs on it.
      continue;
    }
    const std::optional<qint64> number = numberIn(o.kind, value);
    // Zero is meaningful only for the port (any free one).
    const bool zeroRefused = o.kind != Kind::Text && o.name != QLatin1String("port");
    // The variable is shared by all options, so it is emptied before each one; otherwise an
    // earlier message could be shown for a different option.
    detailedError.clear();
    // The order of the tests matters: number is dereferenced only once it is known to hold a
    // value, and apply runs only for a number that passed.
    if (!number || (zeroRefused && *number <= 0) || !o.apply(s, value.trimmed(), *number)) {
      *error = detailedError.isEmpty() ? QStringLiteral("Valor inválido en --%1: %2").arg(o.name, value) : detailedError;
      return std::nullopt;
    }
  }
  // Checked after the loop because the two options may come from different sources and in either
  // order. A secret without a URL is accepted.
  if (!s.turn.urls.isEmpty() && s.turn.secret.isEmpty()) {
    *error = QStringLiteral("--turn-url necesita --turn-secret-file.");
    return std::nullopt;
  }
  // Comparing the two emptiness flags catches exactly the case where one file is given and the
  // other is not; both or neither pass.
  if (s.tlsCertFile.isEmpty() != s.tlsKeyFile.isEmpty()) {
    *error = QStringLiteral("--tls-cert y --tls-key van juntos.");
    return std::nullopt;
  }

  // The first source that applies wins: command line, then environment variable, then
  // configuration file. A variable set in the environment therefore overrides a token in the file,
  // the file's clash check included. The shared-tokens switch plays no part here, so a weak token
  // is refused even when that switch is off.
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TokenSource &t = tokens[i];
    const QCommandLineOption &direct = tokenOptions[2 * i];
    const QCommandLineOption &file = tokenOptions[2 * i + 1];
    const QString directKey = configKey(direct.names().first());
    const QString fileKey = configKey(file.names().first());
    std::optional<QString> value;
    if (p.isSet(direct) && p.isSet(file)) {
      *error = QStringLiteral("Indica --%1 o --%1-file, no ambos.").arg(direct.names().first());
      return std::nullopt;
    }
    if (p.isSet(direct)) {
      value = p.value(direct);
    } else if (p.isSet(file)) {
      value = readTokenFile(p.value(file), error);
      if (!value) return std::nullopt;
    } else if (env.contains(t.envName)) {
      // A variable that is set but empty still counts as a token given. It fails the length check
      // below instead of falling through to the configuration file.
      value = env.value(t.envName).trimmed();
    } else if (config.contains(directKey) && config.contains(fileKey)) {
      *error = QStringLiteral("Indica %1 o %2, no ambos.").arg(directKey, fileKey);
      return std::nullopt;
    } else if (config.contains(directKey)) {
      // toString gives an empty string for a value that is not a JSON string, so a number written
      // here ends as a token that is too weak.
      value = config.value(directKey).toString();
    } else if (config.contains(fileKey)) {
      value = readTokenFile(config.value(fileKey).toString(), error);
      if (!value) return std::nullopt;
    }
    // With no source the field keeps its default and the strength check is skipped. The check
    // covers tokens from every source alike.
    if (value) {
      // A token is all that stands between the open internet and a session:
      // one that could be guessed is refused rather than slowed for.
      if (value->size() < 16 || estimatedEntropyBits(*value) < kMinTokenEntropyBits) {
        *error = QStringLiteral("El token de %1 es demasiado débil: se necesitan al menos 128 bits, p. ej. 32 "
                                "caracteres hexadecimales o 22 de base64url al azar (head -c 32 /dev/urandom | "
                                "base64).")
                     .arg(t.role == QLatin1String("bot") ? QStringLiteral("bot") : QStringLiteral("técnico"));
        return std::nullopt;
      }
      // Member access binds tighter than the pointer-to-member operator, so this reads as
      // s.*(t.field).
      s.*t.field = *value;
    }
  }
  // systemd separates several state directories with colons, and the first is used:
  // "/var/lib/a:/var/lib/b" gives "/var/lib/a". With the variable unset, split still returns one
  // empty element, so first() has something to return and stateDir stays empty.
  if (s.stateDir.isEmpty()) s.stateDir = env.value(QStringLiteral("STATE_DIRECTORY")).split(QLatin1Char(':')).first();
  // The emptiness test lets both tokens be absent, since two empty strings would otherwise count
  // as equal. A token shared by both roles could not tell a technician from a bot.
  if (!s.technicianToken.isEmpty() && s.technicianToken == s.botToken) {
    *error = QStringLiteral("El token de técnico y el de bot deben ser distintos.");
    return std::nullopt;
  }
  return s;
}

}  // namespace velanto::server
