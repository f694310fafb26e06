// The bot's command line, read without running anything: each row is one
// command line and what it must give, a list of requests or one refusal.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "bot_client.h"

namespace velanto::bot {
namespace {

// Supplies a program name, a token and a code that are accepted, so a refused row fails because of
// its own arguments. Those are placed after these, as a user would type them.
QStringList line(const QStringList &rest) {
  return QStringList{QStringLiteral("velanto-bot"), QStringLiteral("--token"), QStringLiteral("t"),
                     QStringLiteral("--code"), QStringLiteral("ABCD-2345")} +
         rest;
}

// "op payload" per action, the screenshot's file in place of its payload.
QStringList describe(const BotOptions &options) {
  // QJsonObject keeps its keys sorted, so the compact text is stable and the expected rows must
  // list keys alphabetically: button, double, normalized, x, y.
  QStringList out;
  for (const BotAction &a : options.actions) {
    out << a.op + QLatin1Char(' ') +
               (a.op == QLatin1String("screenshot")
                    ? a.outputFile
                    : QString::fromUtf8(QJsonDocument(a.payload).toJson(QJsonDocument::Compact)));
  }
  return out;
}

// A row fills in either the actions or the error. Whether the parse should succeed is read from
// the error being empty.
struct Row {
  QStringList args;
  QStringList actions;  // empty: a refusal is expected
  QString error;
};

TEST(BotArguments, ActionsAndRefusals) {
  // Action names match in any case, as CLICK shows. Keys are split at plus signs and empty pieces
  // are dropped, so "ctrl++" gives just ctrl and "++" gives nothing and is refused, but a lone "+"
  // is the key itself.
  const Row rows[] = {
      {{"screenshot", "a.jpg", "CLICK", "0.5", "120", "type", "hola ñandú", "keys", "ctrl+alt+delete"},
       {"screenshot a.jpg", R"(click {"button":"left","double":false,"normalized":false,"x":0.5,"y":120})",
        R"(type {"sensitive":false,"text":"hola ñandú"})", R"(keys {"keys":["ctrl","alt","delete"]})"},
       {}},
      {{"--button", "right", "--double", "--normalized", "--sensitive", "click", "1", "2", "type", "x"},
       {R"(click {"button":"right","double":true,"normalized":true,"x":1,"y":2})", R"(type {"sensitive":true,"text":"x"})"},
       {}},
      {{"keys", "+"}, {R"(keys {"keys":["+"]})"}, {}},
      {{"keys", "ctrl++"}, {R"(keys {"keys":["ctrl"]})"}, {}},
      {{"keys", "++"}, {}, "keys necesita al menos una tecla."},
      {{"click", "1"}, {}, "Faltan argumentos para «click»."},
      {{"type", "a", "screenshot"}, {}, "Faltan argumentos para «screenshot»."},
      {{"click", "uno", "2"}, {}, "click necesita dos números."},
      {{"scroll", "3"}, {}, "Acción desconocida: scroll"},
      {{}, {}, "No se indicó ninguna acción."},
      {{"--timeout", "0", "type", "x"}, {}, "Tiempo de espera inválido."},
      {{"--consent-timeout", "mucho", "type", "x"}, {}, "Tiempo de espera inválido."},
      {{"--server", "ftp://h", "type", "x"}, {}, "--server no es una dirección válida."},
  };
  for (const Row &row : rows) {
    // Fresh for every row, so neither actions nor an error can carry over from the one before.
    BotOptions options;
    QString error;
    const bool ok = parseBotArguments(line(row.args), &options, &error);
    const std::string what = row.args.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(ok, row.error.isEmpty()) << what << ": " << error.toStdString();
    // Checked for accepted rows too: success must leave the error empty.
    EXPECT_EQ(error, row.error) << what;
    if (ok) {
      EXPECT_EQ(describe(options), row.actions) << what;
    }
  }
}

TEST(BotArguments, ServerTimeoutsAndNames) {
  BotOptions options;
  QString error;
  // The scheme is matched in any case and https becomes wss, the trailing slashes are dropped
  // before the signaling path is added, and timeouts are given in seconds but kept in
  // milliseconds, so 1.5 becomes 1500.
  ASSERT_TRUE(parseBotArguments(line({"--server", "HTTPS://soporte.example:8443//", "--name", "Robo", "--timeout", "1.5",
                                      "--consent-timeout", "60", "type", "x"}),
                                &options, &error))
      << error.toStdString();
  EXPECT_EQ(options.signalingUrl, QUrl(QStringLiteral("wss://soporte.example:8443/ws/signaling")));
  EXPECT_EQ(options.name, QStringLiteral("Robo"));
  EXPECT_EQ(options.requestTimeoutMs, 1500);
  EXPECT_EQ(options.consentTimeoutMs, 60000);

  BotOptions defaults;
  // With no options the bot talks to the local machine without TLS, waiting 30 seconds for a
  // request and five minutes for consent.
  ASSERT_TRUE(parseBotArguments(line({"type", "x"}), &defaults, &error));
  EXPECT_EQ(defaults.signalingUrl, QUrl(QStringLiteral("ws://127.0.0.1:8443/ws/signaling")));
  EXPECT_EQ(defaults.name, QStringLiteral("Bot de Soporte Velanto"));
  EXPECT_EQ(defaults.requestTimeoutMs, 30000);
  EXPECT_EQ(defaults.consentTimeoutMs, 300000);

  BotOptions noCode;
  // Built by hand because the helper would add the code whose absence is tested.
  EXPECT_FALSE(parseBotArguments({QStringLiteral("velanto-bot"), QStringLiteral("--token"), QStringLiteral("t"),
                                  QStringLiteral("type"), QStringLiteral("x")},
                                 &noCode, &error));
  EXPECT_EQ(error, QStringLiteral("Faltan --token (o VELANTO_BOT_TOKEN) o --code."));

  // The help lists every action.
  BotOptions help;
  // Help counts as not parsed: the call returns false and the help text comes back in the error
  // string.
  EXPECT_FALSE(parseBotArguments({QStringLiteral("velanto-bot"), QStringLiteral("--help")}, &help, &error));
  for (const char *op : {"screenshot ARCHIVO.jpg", "click X Y", "type TEXTO", "keys TECLAS"})
    EXPECT_TRUE(error.contains(QString::fromUtf8(op))) << op;
}

}  // namespace
}  // namespace velanto::bot
