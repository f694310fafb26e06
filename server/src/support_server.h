// The reference support server: agent registration over HTTP(S), the
// signaling relay over a WebSocket on the same port, and the technician
// console's files. This class composes them and routes every request the
// port answers; the relay (session_relay.h) holds the sessions, and nothing
// is relayed between the agent and the other party before the agent allows.
//
// Everything an anonymous client can make the server hold is bounded: per
// connection (size and time of each request and message), per source address
// (connections, bytes in flight, live sessions) and in all; failures only
// slow their author down.
#pragma once

#include <QObject>
#include <memory>
#include <optional>

#include "address_limits.h"
#include "console_files.h"
#include "http_listener.h"
#include "session_relay.h"
#include "settings.h"
#include "state_store.h"

namespace velanto::server {

class SupportServer : public QObject {
  Q_OBJECT

 public:
  explicit SupportServer(ServerSettings settings, QObject *parent = nullptr);
  ~SupportServer() override;

  // Binds the listening socket (with TLS when configured); returns the port,
  // or 0 on failure with startError() telling why.
  quint16 start();
  QString startError() const { return startError_; }
  bool tls() const { return listener_->tls(); }

  const ServerSettings &settings() const { return settings_; }
  // The directory the console was loaded from, and how many files it holds.
  QString consoleDirectory() const { return console_.directory(); }
  int consoleFileCount() const { return console_.fileCount(); }
  int sessionCount() const { return relay_->sessionCount(); }
  // The accounts and audit database (null when it could not be opened:
  // start() then fails and says why).
  StateStore *stateStore() const { return state_.get(); }
  // Connections held at once at most: the setting, or less to stay below
  // the descriptor limit (raised to its hard limit at start).
  int connectionCap() const { return listener_->connectionCap(); }
  qint64 descriptorLimit() const { return descriptorLimit_; }

  // Largest registration body (the agent sends "{}").
  static constexpr qint64 kMaxRegistrationBody = 4 * 1024;

 private:
  HttpResponse handleHttp(const HttpRequest &request);
  std::optional<HttpResponse> acceptUpgrade(const HttpRequest &request);
  HttpResponse handleRegister(const HttpRequest &request);

  ServerSettings settings_;
  QString startError_;
  QString stateError_;
  std::unique_ptr<StateStore> state_;
  qint64 descriptorLimit_ = 0;
  ConsoleFiles console_;
  AddressLoad load_;
  HttpListener *listener_;
  SessionRelay *relay_;
};

}  // namespace velanto::server
