#pragma once

#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <mutex>

#include "common/result.h"

namespace velanto::platform::portal {

// What the desktop granted for one session.
struct PortalGrant {
  bool keyboard = false;
  bool pointer = false;
  std::uint32_t node = 0;  // the PipeWire node of the monitor's stream
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // the stream's place and size on the desktop
  int pipewireFd = -1;  // the caller owns it
};

// One org.freedesktop.portal.RemoteDesktop session with the monitor's screen
// cast on it, shared by capture and input: one approval of the person for
// both. The requests run on the event loop of the thread that owns this
// object; the Notify calls may come from any thread.
class PortalSession final : public QObject {
  Q_OBJECT
 public:
  enum class Outcome { Granted, Refused, Unavailable, Failed };
  using Done = std::function<void(Outcome, const PortalGrant&, const QString& detail)>;

  PortalSession();
  ~PortalSession() override;

  // Whether the session bus has a portal that offers both interfaces.
  static bool remoteDesktopOffered(bool* screenCast = nullptr);

  // CreateSession, SelectDevices, SelectSources, Start (the system's dialog),
  // OpenPipeWireRemote. `done` runs once, unless close() comes first.
  void start(Done done, std::function<void()> closedByDesktop);
  // Closes the pending request or the session before returning.
  void close();

  // One RemoteDesktop Notify* call on this session; fails when there is none.
  Result<void> notify(const char* member, const QVariantList& tail);
  std::uint32_t node() const;

 private slots:
  void onResponse(const QDBusMessage& message);
  void onClosed(const QDBusMessage& message);

 private:
  using Then = std::function<void(std::uint32_t code, const QVariantMap& results)>;
  void request(const QString& interface, const QString& method, QVariantList arguments, QVariantMap options,
               Then then);
  void finish(Outcome outcome, const PortalGrant& grant, const QString& detail);

  QString sender_;
  int serial_ = 0;
  std::uint64_t generation_ = 0;
  QHash<QString, Then> pending_;
  Done done_;
  std::function<void()> closedByDesktop_;

  mutable std::mutex lock_;  // what Notify calls read from other threads
  QString session_;
  std::uint32_t node_ = 0;
  bool started_ = false;
};

}  // namespace velanto::platform::portal
