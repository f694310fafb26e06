/*
 * Xlib requests are buffered and their errors come back later, so an error has to be drawn in
 * while the right trap is innermost. The constructor, failed() and the destructor each call XSync
 * for that, which waits until the server has answered everything sent so far.
 */
#include "platform/x11/x_error_trap.h"

#include <mutex>

namespace velanto::platform::x11 {
namespace {
thread_local XErrorTrap* innermost = nullptr;

std::mutex installLock;
int liveTraps = 0;  // in all threads
XErrorHandler previousHandler = nullptr;
}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(innermost) {
  XSync(display_, False);  // earlier requests' errors are not ours
  {
    std::lock_guard<std::mutex> hold(installLock);
    // The count is tested before it rises: the first trap sees 0 and saves the old handler, a
    // second sees 1 and saves nothing, since it would record handle itself as the previous one.
    if (liveTraps++ == 0) previousHandler = XSetErrorHandler(&XErrorTrap::handle);
  }
  innermost = this;
}

XErrorTrap::~XErrorTrap() {
  // Draws in the last errors while this trap is still innermost; one step later they would be
  // charged to the outer trap.
  XSync(display_, False);
  innermost = outer_;
  std::lock_guard<std::mutex> hold(installLock);
  if (--liveTraps == 0) XSetErrorHandler(previousHandler);
}

int XErrorTrap::handle(Display* display, XErrorEvent* event) {
  XErrorTrap* trap = innermost;
  if (trap != nullptr && trap->display_ == display) {
    if (trap->errorCode_ == 0) {
      trap->errorCode_ = event->error_code;
      trap->requestCode_ = event->request_code;
    }
    return 0;
  }
  // An error on another connection: ignored rather than ending the process.
  return 0;
}

bool XErrorTrap::failed() {
  XSync(display_, False);
  return errorCode_ != 0;
}

std::string XErrorTrap::message() {
  if (!failed()) return {};
  char text[256] = {0};
  XGetErrorText(display_, errorCode_, text, sizeof text);
  return std::string(text) + " (petición " + std::to_string(requestCode_) + ")";
}

}  // namespace velanto::platform::x11
