/*
 * Drives the desktop portal over the session bus from the question of whether it is there to a
 * granted session, input calls on it and its closing. start() chains the portal's requests: each
 * answer arrives as a signal, onResponse looks up its continuation in pending_ by object path, and
 * that continuation sends the next request. finish() ends the chain, reporting the outcome through
 * done_, and close() undoes whatever is open. The session handle, node and started flag sit behind
 * lock_ because notify() reads them from other threads; the rest belongs to the owning thread. A
 * generation counter, raised by close(), separates late errors from the current run.
 */
#include "platform/portal/portal_session.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include <unistd.h>

namespace velanto::platform::portal {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
constexpr int kCallTimeoutMs = 2000;
// The portal's answer to Start waits for the person: no timeout of ours.
constexpr int kDialogTimeoutMs = 24 * 3600 * 1000;

// Bit flags as the portal defines them, so they can be combined and tested with &: keyboard and
// pointer together are 3.
constexpr std::uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2, kCursorHidden = 1;

// Blocks for up to two seconds. A failed call gives an invalid QVariant, which the callers'
// toUInt() turns into 0, so an absent property reads as version 0 or as no flags set.
QVariant portalProperty(const QString& interface, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(kPortal, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << interface << name;
  const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().value<QDBusVariant>().variant();
}

// (ii) as the portal sends it.
bool readPair(const QVariant& value, std::int32_t& a, std::int32_t& b) {
  // On false, a and b keep what they held, so the caller's defaults stand for a property the
  // portal left out.
  if (!value.canConvert<QDBusArgument>()) return false;
  const QDBusArgument argument = value.value<QDBusArgument>();
  argument.beginStructure();
  int first = 0, second = 0;
  argument >> first >> second;
  argument.endStructure();
  a = first;
  b = second;
  return true;
}

}  // namespace

// The portal builds request paths from the caller's unique bus name without its colon and with
// dots turned into underscores: ":1.42" becomes "1_42".
PortalSession::PortalSession() {
  sender_ = QDBusConnection::sessionBus().baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
}

PortalSession::~PortalSession() { close(); }

// Asks the bus anew at each call. screenCast is filled in before the RemoteDesktop checks, so a
// false result still tells a portal without remote desktop from no usable portal; one of the two
// device types is enough for true.
bool PortalSession::remoteDesktopOffered(bool* screenCast) {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  const bool portal = bus != nullptr && bus->isServiceRegistered(kPortal).value();
  // The front end answers for the interfaces its backends offer; a version
  // comes back only for those.
  const bool cast = portal && portalProperty(kScreenCast, QStringLiteral("version")).toUInt() > 0;
  if (screenCast != nullptr) *screenCast = cast;
  return cast && portalProperty(kRemoteDesktop, QStringLiteral("version")).toUInt() > 0 &&
         (portalProperty(kRemoteDesktop, QStringLiteral("AvailableDeviceTypes")).toUInt() & (kDeviceKeyboard | kDevicePointer));
}

// Sends one portal call whose real answer comes later as a Response signal on a request object.
// `then` gets that answer; a call that fails outright goes to finish() instead.
void PortalSession::request(const QString& interface, const QString& method, QVariantList arguments,
                            QVariantMap options, Then then) {
  // The token lets the path be known before the call is sent: with sender "1_42" and serial 2 it
  // ends in /request/1_42/velanto2. The serial never restarts within an object, so a later request
  // gets a fresh path.
  const QString token = QStringLiteral("velanto%1").arg(++serial_);
  const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender_, token);
  options.insert(QStringLiteral("handle_token"), token);
  // Listening before the call: the answer may come before the call returns.
  QDBusConnection::sessionBus().connect(kPortal, path, kRequest, QStringLiteral("Response"), this,
                                        SLOT(onResponse(QDBusMessage)));
  pending_.insert(path, std::move(then));
  QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, interface, method);
  // The options map goes last, where the portal's methods expect it.
  arguments << options;
  call.setArguments(arguments);
  const int timeout = method == QLatin1String("Start") ? kDialogTimeoutMs : kCallTimeoutMs;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, timeout), this);
  // Captured by value: if close() runs before the reply, the numbers differ and the old call's
  // error cannot end a newer start().
  const std::uint64_t generation = generation_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path, method, generation] {
    watcher->deleteLater();
    // A successful reply needs nothing here, since it merely names the request; the result comes
    // through onResponse.
    if (generation != generation_ || !watcher->isError()) return;
    // Removed before finish(), whose close() would otherwise send Close to a request that was
    // never made.
    pending_.remove(path);
    finish(Outcome::Failed, {}, method + QStringLiteral(": ") + watcher->error().message());
  });
}

void PortalSession::onResponse(const QDBusMessage& message) {
  const QString path = message.path();
  QDBusConnection::sessionBus().disconnect(kPortal, path, kRequest, QStringLiteral("Response"), this,
                                           SLOT(onResponse(QDBusMessage)));
  // No entry means the request was given up in the meantime, and its answer is dropped.
  auto it = pending_.find(path);
  if (it == pending_.end()) return;
  // Moved out and erased before it runs, because the continuation inserts the next request into
  // pending_ or clears it through close(), either of which would invalidate the iterator.
  Then then = std::move(it.value());
  pending_.erase(it);
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() < 2) return finish(Outcome::Failed, {}, QStringLiteral("respuesta del portal sin datos"));
  QVariantMap results;
  // The a{sv} map arrives still marshalled; if it is anything else, the continuation sees an empty
  // map.
  if (arguments.at(1).canConvert<QDBusArgument>()) arguments.at(1).value<QDBusArgument>() >> results;
  then(arguments.at(0).toUInt(), results);
}

// Drops an earlier run without calling its `done`. When the portal is unavailable, `done` runs
// before start() returns; otherwise it comes later, from the event loop.
void PortalSession::start(Done done, std::function<void()> closedByDesktop) {
  // Must precede the assignments below, since close() clears both callbacks.
  close();
  done_ = std::move(done);
  closedByDesktop_ = std::move(closedByDesktop);
  bool screenCast = false;
  if (!remoteDesktopOffered(&screenCast)) {
    return finish(Outcome::Unavailable, {},
                  screenCast ? QStringLiteral("el portal no ofrece el escritorio remoto")
                             : QStringLiteral("no hay portal de escritorio"));
  }
  const std::uint32_t cursorModes = portalProperty(kScreenCast, QStringLiteral("AvailableCursorModes")).toUInt();
  QVariantMap createOptions{{QStringLiteral("session_handle_token"), QStringLiteral("velanto%1").arg(++serial_)}};
  request(kRemoteDesktop, QStringLiteral("CreateSession"), {}, createOptions,
          [this, cursorModes](std::uint32_t code, const QVariantMap& results) {
    const QString handle = results.value(QStringLiteral("session_handle")).toString();
    if (code != 0 || handle.isEmpty())
      return finish(Outcome::Failed, {}, QStringLiteral("CreateSession respondió %1").arg(code));
    {
      // The handle is stored as soon as it exists, so that a failure in a later step lets close()
      // end the session on the portal's side.
      std::lock_guard hold(lock_);
      session_ = handle;
    }
    QDBusConnection::sessionBus().connect(kPortal, handle, kSession, QStringLiteral("Closed"), this,
                                          SLOT(onClosed(QDBusMessage)));
    // No persist_mode: no approval outlives the run (and version 1 refuses it).
    QVariantMap devices{{QStringLiteral("types"), QVariant::fromValue(kDeviceKeyboard | kDevicePointer)}};
    // Each continuation carries the handle by value, and a nonzero code stops the chain: 1 is the
    // person's cancellation, anything else a failure.
    request(kRemoteDesktop, QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(handle))}, devices,
            [this, handle, cursorModes](std::uint32_t code, const QVariantMap&) {
      if (code != 0) return finish(code == 1 ? Outcome::Refused : Outcome::Failed, {}, QStringLiteral("SelectDevices"));
      // Modes of 3 (hidden and embedded) give 3 & 2 = 2, so the cursor is drawn into the frames;
      // modes of 1, or an unreadable property's 0, give hidden.
      const std::uint32_t cursor = (cursorModes & kCursorEmbedded) ? kCursorEmbedded : kCursorHidden;
      QVariantMap sources{{QStringLiteral("types"), QVariant::fromValue(kSourceMonitor)},
                          {QStringLiteral("multiple"), false},
                          {QStringLiteral("cursor_mode"), QVariant::fromValue(cursor)}};
      // Another interface but the same session handle: this is what ties the screen cast to the
      // remote desktop session.
      request(kScreenCast, QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(handle))}, sources,
              [this, handle](std::uint32_t code, const QVariantMap&) {
        if (code != 0) return finish(code == 1 ? Outcome::Refused : Outcome::Failed, {}, QStringLiteral("SelectSources"));
        request(kRemoteDesktop, QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(handle)), QString()}, {},
                [this, handle](std::uint32_t code, const QVariantMap& results) {
          if (code == 1) return finish(Outcome::Refused, {}, {});
          if (code != 0) return finish(Outcome::Failed, {}, QStringLiteral("Start respondió %1").arg(code));
          PortalGrant grant;
          // The person may grant less than was asked: a value of 1 gives keyboard without pointer.
          const std::uint32_t devices = results.value(QStringLiteral("devices")).toUInt();
          grant.keyboard = (devices & kDeviceKeyboard) != 0;
          grant.pointer = (devices & kDevicePointer) != 0;
          bool haveStream = false;
          const QVariant streams = results.value(QStringLiteral("streams"));
          if (streams.canConvert<QDBusArgument>()) {
            const QDBusArgument list = streams.value<QDBusArgument>();
            list.beginArray();
            // The first stream is the one used; the loop after it skips the others so that the
            // array can be closed properly.
            if (!list.atEnd()) {
              list.beginStructure();
              uint node = 0;
              QVariantMap props;
              list >> node >> props;
              list.endStructure();
              grant.node = node;
              readPair(props.value(QStringLiteral("position")), grant.x, grant.y);
              readPair(props.value(QStringLiteral("size")), grant.width, grant.height);
              haveStream = true;
            }
            while (!list.atEnd()) list.beginStructure(), list.endStructure();
            list.endArray();
          }
          if (!haveStream) return finish(Outcome::Failed, {}, QStringLiteral("el portal no entregó la pantalla"));
          QDBusMessage open = QDBusMessage::createMethodCall(kPortal, kPortalPath, kScreenCast,
                                                             QStringLiteral("OpenPipeWireRemote"));
          open << QVariant::fromValue(QDBusObjectPath(handle)) << QVariantMap();
          const QDBusMessage reply = QDBusConnection::sessionBus().call(open, QDBus::Block, kCallTimeoutMs);
          if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return finish(Outcome::Failed, {}, QStringLiteral("OpenPipeWireRemote: ") + reply.errorMessage());
          const QDBusUnixFileDescriptor fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
          if (!fd.isValid()) return finish(Outcome::Failed, {}, QStringLiteral("OpenPipeWireRemote sin descriptor"));
          // The Qt object closes its own descriptor when it goes out of scope; the duplicate
          // outlives it and passes to the receiver of the grant.
          grant.pipewireFd = ::dup(fd.fileDescriptor());
          {
            // Set before finish(), so that notify() already works inside `done`.
            std::lock_guard hold(lock_);
            node_ = grant.node;
            started_ = true;
          }
          finish(Outcome::Granted, grant, {});
        });
      });
    });
  });
}

void PortalSession::finish(Outcome outcome, const PortalGrant& grant, const QString& detail) {
  // Taken out first because close() clears done_, and because the callback may itself call start()
  // and set a new one.
  Done done = std::move(done_);
  done_ = nullptr;
  // Nothing of a refused or failed request stays open.
  if (outcome != Outcome::Granted) close();
  // Without a callback nobody would take over the descriptor, so it is closed here.
  if (done) done(outcome, grant, detail);
  else if (grant.pipewireFd >= 0) ::close(grant.pipewireFd);
}

void PortalSession::onClosed(const QDBusMessage& message) {
  {
    std::lock_guard hold(lock_);
    // A signal from a session other than the current one is ignored.
    if (message.path() != session_) return;
  }
  // Saved before close() clears it. If the desktop ends the session while start() is still under
  // way, this callback runs and `done` does not.
  std::function<void()> closed = std::move(closedByDesktop_);
  closedByDesktop_ = nullptr;
  // The desktop ended it: nothing to close any more.
  {
    // With session_ emptied, the close() below still cancels pending requests but sends no Close
    // to a session that has already ended.
    std::lock_guard hold(lock_);
    session_.clear();
    started_ = false;
    node_ = 0;
  }
  close();
  if (closed) closed();
}

// Can be called repeatedly or with nothing open. Each pending request and the session may block
// for up to two seconds.
void PortalSession::close() {
  ++generation_;
  done_ = nullptr;
  closedByDesktop_ = nullptr;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // QDBus::Block runs no event loop while it waits, so no slot changes pending_ during the loop.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    bus.disconnect(kPortal, it.key(), kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
    // Closes the dialog too, when it is this request's.
    bus.call(QDBusMessage::createMethodCall(kPortal, it.key(), kRequest, QStringLiteral("Close")), QDBus::Block,
             kCallTimeoutMs);
  }
  pending_.clear();
  QString session;
  {
    // State is cleared before the bus calls, so notify() on another thread refuses at once, and
    // the lock is not held while the bus is waited on.
    std::lock_guard hold(lock_);
    session = session_;
    session_.clear();
    started_ = false;
    node_ = 0;
  }
  if (session.isEmpty()) return;
  // Disconnected first, so that our own closing is not taken for the desktop's.
  bus.disconnect(kPortal, session, kSession, QStringLiteral("Closed"), this, SLOT(onClosed(QDBusMessage)));
  bus.call(QDBusMessage::createMethodCall(kPortal, session, kSession, QStringLiteral("Close")), QDBus::Block,
           kCallTimeoutMs);
}

// The lock covers just the copy of the handle, so a slow portal holds up this caller and not the
// others. If the session closes in between, the call goes out with the old handle and the portal's
// error is returned.
Result<void> PortalSession::notify(const char* member, const QVariantList& tail) {
  QString session;
  {
    std::lock_guard hold(lock_);
    if (!started_) return fail("no hay sesión de escritorio abierta");
    session = session_;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kRemoteDesktop, QString::fromLatin1(member));
  // Notify calls take the session, then an options map, then their own arguments, which `tail`
  // supplies in order.
  QVariantList arguments{QVariant::fromValue(QDBusObjectPath(session)), QVariantMap()};
  arguments.append(tail);
  call.setArguments(arguments);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) return fail(reply.errorMessage().toStdString());
  return {};
}

// 0 outside a granted session.
std::uint32_t PortalSession::node() const {
  std::lock_guard hold(lock_);
  return node_;
}

}  // namespace velanto::platform::portal
