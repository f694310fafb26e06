#include "platform/portal/portal_platform.h"

#include <QTimer>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/portal/layout_keys.h"
#include "platform/portal/pipewire_stream.h"
#include "platform/portal/portal_session.h"
#include "platform/portal/stream_damage.h"

namespace velanto::platform::portal {

namespace {

// evdev codes (linux/input-event-codes.h)
constexpr int kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;
constexpr int kKeyLeftShift = 42;

// A value outside the enumeration gives 0, which key() and checkText() refuse like a key the
// layout lacks.
std::uint32_t keysymFor(NamedKey key) {
  switch (key) {
    case NamedKey::Alt: return 0xffe9;
    case NamedKey::Backspace: return 0xff08;
    case NamedKey::Control: return 0xffe3;
    case NamedKey::Delete: return 0xffff;
    case NamedKey::Down: return 0xff54;
    case NamedKey::End: return 0xff57;
    case NamedKey::Escape: return 0xff1b;
    case NamedKey::F1: return 0xffbe;
    case NamedKey::F2: return 0xffbf;
    case NamedKey::F3: return 0xffc0;
    case NamedKey::F4: return 0xffc1;
    case NamedKey::F5: return 0xffc2;
    case NamedKey::F6: return 0xffc3;
    case NamedKey::F7: return 0xffc4;
    case NamedKey::F8: return 0xffc5;
    case NamedKey::F9: return 0xffc6;
    case NamedKey::F10: return 0xffc7;
    case NamedKey::F11: return 0xffc8;
    case NamedKey::F12: return 0xffc9;
    case NamedKey::Home: return 0xff50;
    case NamedKey::Left: return 0xff51;
    case NamedKey::Meta: return 0xffeb;
    case NamedKey::PageDown: return 0xff56;
    case NamedKey::PageUp: return 0xff55;
    case NamedKey::Return: return 0xff0d;
    case NamedKey::Right: return 0xff53;
    case NamedKey::Shift: return 0xffe1;
    case NamedKey::Space: return 0x20;
    case NamedKey::Tab: return 0xff09;
    case NamedKey::Up: return 0xff52;
  }
  return 0;
}

std::uint32_t keysymOf(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key.value)) return keysymFor(*named);
  return keysymOfCharacter(std::get<char32_t>(key.value));
}

// Used for the character quoted in an error message. "ñ" (U+00F1) takes the second branch: 0xC0 |
// 3 and 0x80 | 0x31 give the bytes C3 B1.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// Bounded: the wait is part of the stroke, which the person's cut waits for
// (a cut must take effect within 200 ms).
constexpr std::chrono::milliseconds kPointerSettle{150};

const char kViewOnly[] =
    "la persona compartió solo la pantalla: este escritorio no acepta el control del ratón ni del teclado";
const char kNoSession[] = "el escritorio todavía no compartió la pantalla";

}  // namespace

// What capture, input and the session's owner share.
struct PortalShared {
  PortalSession session;
  PipeWireStream stream;
  std::mutex lock;
  std::optional<PortalGrant> grant;  // set while a granted session is open
  // The stream's frame when the pointer last moved somewhere new, until a
  // press has waited for the compositor to draw it.
  std::optional<std::uint64_t> motionFrame;
  std::optional<std::pair<std::int32_t, std::int32_t>> lastPointer;
  std::unique_ptr<LayoutKeys> layout;  // loaded once a session has a keyboard

  // Returns a copy, so a caller can go on using it after the lock is gone and another thread has
  // cleared the grant.
  std::optional<PortalGrant> currentGrant() {
    std::lock_guard hold(lock);
    return grant;
  }
};

namespace {

class PortalMonitor final : public Monitor {
 public:
  PortalMonitor(std::shared_ptr<PortalShared> shared, PortalGrant grant)
      : shared_(std::move(shared)), grant_(grant) {}
  Result<bool> isPrimary() const override { return true; }
  Result<std::uint32_t> width() const override {
    const std::uint32_t w = shared_->stream.width();
    return w != 0 ? w : std::uint32_t(grant_.width);
  }
  Result<std::uint32_t> height() const override {
    const std::uint32_t h = shared_->stream.height();
    return h != 0 ? h : std::uint32_t(grant_.height);
  }
  Result<std::int32_t> left() const override { return grant_.x; }
  Result<std::int32_t> top() const override { return grant_.y; }
  Result<CapturedPicture> capture() const override {
    Result<StreamFrame> frame = shared_->stream.newest();
    if (!frame.ok()) return fail(frame.error());
    return std::move(frame.value().picture);
  }
  // A compositor that names the parts of a frame that changed gets them read
  // alone; the others still cost nothing while no frame comes.
  bool capturesAreas() const override { return true; }
  Result<CapturedPicture> captureArea(const PictureRect& area) const override { return shared_->stream.area(area); }
  Damage takeDamage() const override { return shared_->stream.takeDamage(); }

 private:
  std::shared_ptr<PortalShared> shared_;
  PortalGrant grant_;
};

// The compositor sends a frame at every change, the pointer's moves
// included (it draws the pointer into the stream): the next frame is the
// next change.
class PortalWatch final : public ChangeWatch {
 public:
  explicit PortalWatch(std::shared_ptr<PortalShared> shared) : shared_(std::move(shared)) {}
  // `changed` runs on PipeWire's thread under the stream's lock, so it should only signal someone
  // else. Closing the stream drops it without a call, so a waiter must not count on being woken by
  // the end of a session.
  bool arm(std::function<void()> changed) override {
    if (!shared_->currentGrant()) return false;
    shared_->stream.onNextFrame(std::move(changed));
    return true;
  }
  void disarm() override { shared_->stream.cancelNextFrame(); }

 private:
  std::shared_ptr<PortalShared> shared_;
};

class PortalCapturer final : public ScreenCapturer {
 public:
  // shared_ is declared before watch_ and so initialized first: it copies the pointer before
  // watch_ moves it away. Swapping the two members would leave shared_ null.
  explicit PortalCapturer(std::shared_ptr<PortalShared> shared) : shared_(shared), watch_(std::move(shared)) {}
  ChangeWatch* changeWatch() override { return &watch_; }
  Result<MonitorList> listMonitors() override {
    const std::optional<PortalGrant> grant = shared_->currentGrant();
    if (!grant) return fail(kNoSession);
    MonitorList list;
    list.push_back(std::make_unique<PortalMonitor>(shared_, *grant));
    return list;
  }

 private:
  std::shared_ptr<PortalShared> shared_;
  PortalWatch watch_;
};

// Turns input calls into portal notifications. Each call checks the grant anew, so a session that
// has ended or was granted for viewing refuses the next stroke, and keys still down are remembered
// so that release() can lift them.
class PortalInput final : public InputSession {
 public:
  explicit PortalInput(std::shared_ptr<PortalShared> shared) : shared_(std::move(shared)) {}
  ~PortalInput() override { release(); }

  Result<void> moveTo(std::int32_t x, std::int32_t y) override {
    auto grant = pointerGrant();
    if (!grant.ok()) return fail(grant.error());
    const PortalGrant& g = grant.value();
    // Pointer positions arrive in the picture's pixels; the portal takes the
    // stream's own coordinates, which differ when the desktop is scaled.
    const std::uint32_t fw = shared_->stream.width(), fh = shared_->stream.height();
    // With a grant 1920 wide at x 100 and a stream 3840 wide, sx is 0.5 and x = 1100 becomes (1100
    // - 100) * 0.5 = 500. While either size is unknown the factor is 1.
    const double sx = fw != 0 && g.width > 0 ? double(g.width) / fw : 1.0;
    const double sy = fh != 0 && g.height > 0 ? double(g.height) / fh : 1.0;
    // Read before the move is sent. Read afterwards, it could already count the frame that shows
    // the move, and the next press would wait for one more that may not come.
    const std::uint64_t frame = shared_->stream.sequence();
    Result<void> moved = shared_->session.notify("NotifyPointerMotionAbsolute",
                                                 {QVariant::fromValue(g.node), double(x - g.x) * sx, double(y - g.y) * sy});
    std::lock_guard hold(shared_->lock);
    const std::pair<std::int32_t, std::int32_t> at{x, y};
    // A move to the same spot changes nothing on screen, so no frame would follow it and a press
    // would wait the whole kPointerSettle for nothing.
    if (moved.ok() && shared_->lastPointer != at) shared_->motionFrame = frame;
    shared_->lastPointer = at;
    return moved;
  }

  Result<void> button(MouseButton which, Direction direction) override {
    if (auto grant = pointerGrant(); !grant.ok()) return fail(grant.error());
    const int code = which == MouseButton::Left ? kButtonLeft : which == MouseButton::Right ? kButtonRight : kButtonMiddle;
    // The compositor finds the window under the pointer when it next draws,
    // not at the motion itself: a press right after a move would go to the
    // window the pointer left. The stream carries the pointer, so its next
    // frame says the compositor has drawn the move.
    std::optional<std::uint64_t> frame;
    {
      std::lock_guard hold(shared_->lock);
      // Taken out by swap, so just the first button event after a move waits. The lock is dropped
      // before the wait, which can last 150 ms.
      frame.swap(shared_->motionFrame);
    }
    // The result is ignored: if no frame comes in time, the button is sent all the same.
    if (frame) shared_->stream.waitNewerThan(*frame, kPointerSettle);
    // A Direction that is neither Press nor Release passes both tests and sends down, then up. If
    // the down fails, no up is sent.
    if (direction != Direction::Release) {
      if (Result<void> r = shared_->session.notify("NotifyPointerButton", {code, 1u}); !r.ok()) return r;
    }
    if (direction != Direction::Press) return shared_->session.notify("NotifyPointerButton", {code, 0u});
    return {};
  }

  Result<void> scroll(std::int32_t notches, ScrollAxis axis) override {
    if (auto grant = pointerGrant(); !grant.ok()) return fail(grant.error());
    // The portal numbers the vertical axis 0 and the horizontal one 1.
    return shared_->session.notify("NotifyPointerAxisDiscrete",
                                   {axis == ScrollAxis::Vertical ? 0u : 1u, int(notches)});
  }

  Result<void> key(Key which, Direction direction) override {
    if (auto grant = keyboardGrant(); !grant.ok()) return fail(grant.error());
    const std::uint32_t keysym = keysymOf(which);
    if (keysym == 0 || !onLayout(keysym)) return fail(notOnLayout(which));
    if (direction != Direction::Release) {
      if (Result<void> r = send(keysym, true); !r.ok()) return r;
      // Noted only once the portal has taken the press, so release() does not lift a key that was
      // never down.
      pressed_.push_back(keysym);
    }
    if (direction != Direction::Press) {
      // Forgotten before the release is sent. std::erase drops every entry of this keysym, so one
      // release also settles a key that was pressed twice.
      std::erase(pressed_, keysym);
      return send(keysym, false);
    }
    return {};
  }

  // Looks at the whole text before a single key goes out, so a character the layout lacks cannot
  // leave half a text behind. An empty text passes if the keyboard was granted.
  Result<void> checkText(std::span<const Key> keys) override {
    if (auto grant = keyboardGrant(); !grant.ok()) return fail(grant.error());
    for (const Key& k : keys) {
      const std::uint32_t keysym = keysymOf(k);
      if (keysym == 0 || !onLayout(keysym)) return fail(notOnLayout(k) + "; no se escribió nada");
    }
    return {};
  }

  Result<void> typeText(std::span<const Key> keys) override {
    // Checked again here, so callers need not call checkText() first. A send that fails later
    // stops the typing, and what went out before it stays typed.
    if (Result<void> ok = checkText(keys); !ok.ok()) return ok;
    for (const Key& k : keys) {
      const std::uint32_t keysym = keysymOf(k);
      if (Result<void> r = send(keysym, true); !r.ok()) return r;
      if (Result<void> r = send(keysym, false); !r.ok()) return r;
    }
    return {};
  }

  void release() override {
    while (!pressed_.empty()) {
      const std::uint32_t keysym = pressed_.front();
      // Removed before sending, and the result is dropped, so the loop ends even when the session
      // is already closed and each send fails.
      pressed_.erase(pressed_.begin());
      (void)send(keysym, false);
    }
  }

 private:
  // Tells apart no session at all and a session shared for viewing, since the person has to do
  // something different in each case. Keyboard and pointer are granted separately, hence the twin
  // below.
  Result<PortalGrant> pointerGrant() {
    const std::optional<PortalGrant> grant = shared_->currentGrant();
    if (!grant) return fail(kNoSession);
    if (!grant->pointer) return fail(kViewOnly);
    return *grant;
  }
  Result<PortalGrant> keyboardGrant() {
    const std::optional<PortalGrant> grant = shared_->currentGrant();
    if (!grant) return fail(kNoSession);
    if (!grant->keyboard) return fail(kViewOnly);
    return *grant;
  }
  // The layout is loaded on first use and kept until granted() clears it for a new session. The
  // lock is held through the load, which talks to the compositor, so other users of the shared
  // state wait that long once. A load that gives null is tried again at the next key.
  bool onLayout(std::uint32_t keysym) {
    std::lock_guard hold(shared_->lock);
    if (!shared_->layout) shared_->layout = LayoutKeys::load();
    // Without any keymap nothing can be checked: the call is left to the compositor.
    return !shared_->layout || shared_->layout->typeable(keysym);
  }
  static std::string notOnLayout(const Key& k) {
    if (const auto* c = std::get_if<char32_t>(&k.value))
      return "la distribución del teclado de este escritorio no tiene «" + utf8(*c) + "»";
    return "la distribución del teclado de este escritorio no tiene esa tecla";
  }
  Result<void> send(std::uint32_t keysym, bool down) {
    // The argument types count: the portal declares the keysym as a signed integer and the state
    // as an unsigned one.
    return shared_->session.notify("NotifyKeyboardKeysym", {int(keysym), down ? 1u : 0u});
  }

  std::shared_ptr<PortalShared> shared_;
  std::vector<std::uint32_t> pressed_;
};

class PortalSynthesizer final : public InputSynthesizer {
 public:
  explicit PortalSynthesizer(std::shared_ptr<PortalShared> shared) : shared_(std::move(shared)) {}
  // Succeeds without a session; the grant is checked at each input call instead, so an input
  // session may be made before the person has agreed.
  Result<std::unique_ptr<InputSession>> create() override {
    return std::unique_ptr<InputSession>(std::make_unique<PortalInput>(shared_));
  }

 private:
  std::shared_ptr<PortalShared> shared_;
};

class PortalProbes final : public PlatformProbes {
 public:
  std::string osName() const override { return "linux"; }
  PermissionReport permissions() override {
    PermissionReport report;
    // Filled in by the call below, and false unless that call sets it.
    bool screenCast = false;
    report.accessibility = PortalSession::remoteDesktopOffered(&screenCast);
    report.screenRecording = screenCast;
    return report;
  }
  bool secureDesktopActive() override { return false; }
};

class PortalAccess final : public DesktopAccess {
 public:
  explicit PortalAccess(std::shared_ptr<PortalShared> shared) : shared_(std::move(shared)) {}
  ~PortalAccess() override { end(); }

  void begin(Listener listener) override {
    // An earlier share is closed first, and its listener is cleared before that, so it hears
    // nothing of being replaced.
    end();
    listener_ = std::move(listener);
    // Said before start(), so the listener hears Waiting ahead of any outcome.
    report(State::Waiting, {});
    shared_->session.start(
        [this](PortalSession::Outcome outcome, const PortalGrant& grant, const QString& detail) {
          granted(outcome, grant, detail.toStdString());
        },
        [this] {
          // The desktop's own "stop sharing".
          stopStream();
          report(State::Closed, {});
        });
  }

  void end() override {
    // Makes the numbers held by pending timers and queued stream endings out of date, so
    // awaitFirstFrame() and endedByDesktop() return without acting.
    ++attempt_;
    listener_ = nullptr;
    {
      // Input sees no session from here on.
      std::lock_guard hold(shared_->lock);
      shared_->grant.reset();
    }
    shared_->session.close();
    stopStream();
  }

 private:
  void granted(PortalSession::Outcome outcome, const PortalGrant& grant, const std::string& detail) {
    switch (outcome) {
      case PortalSession::Outcome::Refused: return report(State::Refused, detail);
      case PortalSession::Outcome::Unavailable: return report(State::Unavailable, detail);
      case PortalSession::Outcome::Failed: return report(State::Failed, detail);
      case PortalSession::Outcome::Granted: break;
    }
    // The callback is built before attempt_ is raised further down, so it takes the coming value.
    // In a first share begin() leaves attempt_ at 1, this is 2, and ++attempt_ then makes 2 as
    // well; the next end() makes 3 and both go stale. Nothing may change attempt_ in between.
    const std::uint64_t streamAttempt = attempt_ + 1;
    auto ended = [this, streamAttempt] {
      // PipeWire's thread: over to the session's.
      QMetaObject::invokeMethod(
          &shared_->session, [this, streamAttempt] { endedByDesktop(streamAttempt); }, Qt::QueuedConnection);
    };
    // The stream takes the descriptor even when it fails, so there is none to close here. The
    // grant is not yet published, so input and capture have seen no session.
    if (Result<void> opened = shared_->stream.open(grant.pipewireFd, grant.node, ended); !opened.ok()) {
      shared_->session.close();
      return report(State::Failed, opened.error());
    }
    {
      // Published after the stream is open, so whoever finds a grant also finds a stream, though
      // perhaps without a frame yet.
      std::lock_guard hold(shared_->lock);
      shared_->grant = grant;
      shared_->layout.reset();  // read again for this session
    }
    if (grant.keyboard) {
      // The compositor drops the first key press of a new remote-desktop
      // session: spend it on a Shift tap that no application acts on.
      (void)shared_->session.notify("NotifyKeyboardKeycode", {kKeyLeftShift, 1u});
      (void)shared_->session.notify("NotifyKeyboardKeycode", {kKeyLeftShift, 0u});
    }
    // Granted is said once the first picture is here (a few hundred ms after
    // Start), so that the first capture after it finds one.
    const std::uint64_t attempt = ++attempt_;
    // One of the two devices is enough for Active; calls for the other one still fail as
    // view-only.
    const State state = grant.keyboard || grant.pointer ? State::Active : State::ViewOnly;
    awaitFirstFrame(attempt, state, std::chrono::steady_clock::now() + kFirstFrameWait);
  }

  // Looks every 20 ms by timer, so the session's thread stays free to handle events in the
  // meantime. With a wait of 5 s that is at most about 250 looks.
  void awaitFirstFrame(std::uint64_t attempt, State state, std::chrono::steady_clock::time_point deadline) {
    if (attempt != attempt_) return;  // ended meanwhile
    // Tested before the deadline, so a frame that is there at the last look still counts.
    if (shared_->stream.hasFrame()) return report(state, {});
    if (std::chrono::steady_clock::now() > deadline) {
      // Torn down before the report, because the listener may start a new share from inside it,
      // and a teardown afterwards would hit that one.
      endForFailure();
      return report(State::Failed, "no llegó ninguna imagen del escritorio");
    }
    QTimer::singleShot(20, &shared_->session,
                       [this, attempt, state, deadline] { awaitFirstFrame(attempt, state, deadline); });
  }

  // The stream stopped under a granted session: the desktop ended the share
  // (its own indicator) even where the portal does not say so.
  void endedByDesktop(std::uint64_t attempt) {
    // A late ending from a share that was already ended or replaced must not close the current
    // one.
    if (attempt != attempt_ || !listener_) return;
    endForFailure();
    report(State::Closed, {});
  }

  // The grant goes first, so input is refused before session and stream close. The listener is
  // kept, as the caller still has a state to report to it.
  void endForFailure() {
    {
      std::lock_guard hold(shared_->lock);
      shared_->grant.reset();
    }
    shared_->session.close();
    shared_->stream.close();
  }

  // Leaves the session alone: it is called when the portal has closed it or right after end() has.
  void stopStream() {
    {
      std::lock_guard hold(shared_->lock);
      shared_->grant.reset();
    }
    shared_->stream.close();
  }

  // Silent after end(), which clears listener_. The call goes through a copy because a listener
  // that calls end() would otherwise destroy the function it is running in.
  void report(State state, std::string detail) {
    if (listener_) {
      Listener listener = listener_;  // it may end the session from inside
      listener(Report{state, std::move(detail)});
    }
  }

  static constexpr std::chrono::seconds kFirstFrameWait{5};
  std::shared_ptr<PortalShared> shared_;
  Listener listener_;
  // Raised by end() and by each grant whose stream opened; a callback that carries another value
  // belongs to an earlier share.
  std::uint64_t attempt_ = 0;
};

}  // namespace

// The capturer, synthesizer and access own the shared state together, and so do the monitors and
// input sessions made from them, so the parts can be destroyed in any order. The probes hold none
// of it.
PortalPlatform makePortalPlatform() {
  auto shared = std::make_shared<PortalShared>();
  PortalPlatform platform;
  platform.capturer = std::make_unique<PortalCapturer>(shared);
  platform.synthesizer = std::make_unique<PortalSynthesizer>(shared);
  platform.probes = std::make_unique<PortalProbes>();
  platform.access = std::make_unique<PortalAccess>(shared);
  return platform;
}

}  // namespace velanto::platform::portal
