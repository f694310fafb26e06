#!/usr/bin/python3
"""A test-owned portal backend: org.freedesktop.impl.portal.ScreenCast and
org.freedesktop.impl.portal.RemoteDesktop that approve every request without a
dialog and drive the real compositor (mutter's org.gnome.Mutter.ScreenCast and
org.gnome.Mutter.RemoteDesktop D-Bus APIs, the same ones xdg-desktop-portal-gnome
uses). The real xdg-desktop-portal front end sits in front of it (it finds this
backend through $XDG_DESKTOP_PORTAL_DIR/velantotest.portal), so the client talks
to the real org.freedesktop.portal.* API, gets a real PipeWire remote
(OpenPipeWireRemote) and real restore tokens.

Set VELANTO_TEST_PORTAL_DENY=1, or create $XDG_RUNTIME_DIR/velantotest-deny, to
answer Start with "cancelled" (response 1), what the front end says when the
person presses Cancel; create $XDG_RUNTIME_DIR/velantotest-view-only to grant
the screen without input (devices 0), what GNOME's dialog gives when "Allow
remote interaction" stays off. StopSharing() on org.velanto.TestPortal stops
every session in the compositor (mutter's Session.Stop, which only the
session's creator may call), as the desktop's own sharing indicator does: the
compositor then closes it and the portal tells its client.
"""
import asyncio
import json
import os
import sys

from dbus_next import Message, MessageType, Variant
from dbus_next.aio import MessageBus
from dbus_next.service import ServiceInterface, dbus_property, method, signal, PropertyAccess

NAME = "org.freedesktop.impl.portal.desktop.velantotest"
PATH = "/org/freedesktop/portal/desktop"
M_SC, M_RD = "org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"
RD_VERSION = int(os.environ.get("VELANTO_TEST_RD_VERSION", "1"))  # 1 = what xdg-desktop-portal 1.16 speaks
bus = None
sessions = {}


def log(**kw):
    print(json.dumps(kw, default=str), flush=True)


async def call(dest, path, iface, member, sig="", body=None):
    r = await bus.call(Message(destination=dest, path=path, interface=iface, member=member, signature=sig, body=body or []))
    if r.message_type == MessageType.ERROR:
        raise RuntimeError(f"{dest} {member}: {r.error_name} {r.body}")
    return r.body


class ImplSession(ServiceInterface):
    def __init__(self, handle, remote):
        super().__init__("org.freedesktop.impl.portal.Session")
        self.handle, self.remote = handle, remote
        self.rd_path = self.sc_path = self.stream_path = None
        self.node = None
        self.options = {}
        self.devices = 3
        self.eis_fd = None
        self.node_future = asyncio.get_running_loop().create_future()

    async def create(self):
        sc_props = {}
        if self.remote:
            self.rd_path = (await call(M_RD, "/org/gnome/Mutter/RemoteDesktop", M_RD, "CreateSession"))[0]
            sid = (await call(M_RD, self.rd_path, "org.freedesktop.DBus.Properties", "Get", "ss",
                              [M_RD + ".Session", "SessionId"]))[0].value
            sc_props["remote-desktop-session-id"] = Variant("s", sid)
        self.sc_path = (await call(M_SC, "/org/gnome/Mutter/ScreenCast", M_SC, "CreateSession", "a{sv}", [sc_props]))[0]

    async def start(self):
        state = await call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                           "org.gnome.Mutter.DisplayConfig", "GetCurrentState")
        connector = state[1][0][0][0]
        mode = next(m for m in state[1][0][1] if m[6].get("is-current", Variant("b", False)).value)
        cursor = self.options.get("cursor_mode", Variant("u", 1)).value
        self.stream_path = (await call(M_SC, self.sc_path, M_SC + ".Session", "RecordMonitor", "sa{sv}",
                                       [connector, {"cursor-mode": Variant("u", cursor)}]))[0]
        await call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
                   [f"type='signal',path='{self.stream_path}'"])
        if self.remote:
            if os.environ.get("VELANTO_TEST_EIS_BEFORE_START") == "1":
                r = await bus.call(Message(destination=M_RD, path=self.rd_path, interface=M_RD + ".Session",
                                           member="ConnectToEIS", signature="a{sv}", body=[{}]))
                if r.message_type != MessageType.ERROR:
                    self.eis_fd = r.unix_fds[r.body[0]]
            await call(M_RD, self.rd_path, M_RD + ".Session", "Start")
        else:
            await call(M_SC, self.sc_path, M_SC + ".Session", "Start")
        self.node = await asyncio.wait_for(self.node_future, 10)
        return connector, (mode[1], mode[2])

    @method()
    async def Close(self):
        log(event="close", session=self.handle)
        sessions.pop(self.handle, None)
        try:
            if self.remote:
                await call(M_RD, self.rd_path, M_RD + ".Session", "Stop")
            else:
                await call(M_SC, self.sc_path, M_SC + ".Session", "Stop")
        except RuntimeError as e:
            log(event="stop_failed", error=str(e))
        bus.unexport(self.handle, self)

    @signal()
    def Closed(self) -> "a{sv}":
        return {}

    @dbus_property(access=PropertyAccess.READ)
    def version(self) -> "u":
        return 1


class ImplRequest(ServiceInterface):
    def __init__(self, handle):
        super().__init__("org.freedesktop.impl.portal.Request")
        self.handle = handle

    @method()
    def Close(self):
        bus.unexport(self.handle, self)


def export_request(handle):
    bus.export(handle, ImplRequest(handle))


def on_message(m):
    if m.message_type == MessageType.SIGNAL and m.member == "PipeWireStreamAdded":
        for s in sessions.values():
            if s.stream_path == m.path and not s.node_future.done():
                s.node_future.set_result(m.body[0])
    if m.message_type == MessageType.SIGNAL and m.member == "Closed" and m.interface in (M_SC + ".Session", M_RD + ".Session"):
        for s in list(sessions.values()):
            if m.path in (s.rd_path, s.sc_path):
                s.Closed()
    return None


async def create_session(session_handle, remote, options):
    """Makes the mutter sessions behind one portal session."""
    s = ImplSession(session_handle, remote)
    await s.create()
    bus.export(session_handle, s)
    sessions[session_handle] = s
    return s


async def start_session(session_handle, app_id, kind):
    s = sessions[session_handle]
    deny_file = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"), "velantotest-deny")
    if os.environ.get("VELANTO_TEST_PORTAL_DENY") == "1" or os.path.exists(deny_file):
        log(event="start_denied", session=session_handle, app_id=app_id)
        return [1, {}]
    connector, size = await s.start()
    results = {"streams": Variant("a(ua{sv})", [[s.node, {"id": Variant("s", "0"), "source_type": Variant("u", 1),
                                                          "position": Variant("(ii)", [0, 0]),
                                                          "size": Variant("(ii)", list(size))}]])}
    if kind == "rd":
        view_only = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"), "velantotest-view-only")
        results["devices"] = Variant("u", 0 if os.path.exists(view_only) else s.devices)
    persist = s.options.get("persist_mode", Variant("u", 0)).value
    if persist:
        results["persist_mode"] = Variant("u", persist)
        results["restore_data"] = Variant("(suv)", ["velantotest", 1, Variant("s", connector)])
    log(event="start", session=session_handle, app_id=app_id, node=s.node, connector=connector, size=size,
        rd_path=s.rd_path, sc_path=s.sc_path,
        restored=bool(s.options.get("restore_data")), persist_mode=persist)
    return [0, results]


class ScreenCast(ServiceInterface):
    def __init__(self):
        super().__init__("org.freedesktop.impl.portal.ScreenCast")

    @method()
    async def CreateSession(self, handle: "o", session_handle: "o", app_id: "s", options: "a{sv}") -> "ua{sv}":
        await create_session(session_handle, False, options)
        log(event="create_session", kind="screencast", session=session_handle, app_id=app_id)
        return [0, {"session_id": Variant("s", session_handle)}]

    @method()
    def SelectSources(self, handle: "o", session_handle: "o", app_id: "s", options: "a{sv}") -> "ua{sv}":
        sessions[session_handle].options.update(options)
        log(event="select_sources", session=session_handle, options={k: v.value for k, v in options.items()})
        return [0, {}]

    @method()
    async def Start(self, handle: "o", session_handle: "o", app_id: "s", parent_window: "s", options: "a{sv}") -> "ua{sv}":
        return await start_session(session_handle, app_id, "sc")

    @dbus_property(access=PropertyAccess.READ)
    def AvailableSourceTypes(self) -> "u":
        return 1

    @dbus_property(access=PropertyAccess.READ)
    def AvailableCursorModes(self) -> "u":
        return 7

    @dbus_property(access=PropertyAccess.READ)
    def version(self) -> "u":
        return 4


class RemoteDesktop(ServiceInterface):
    def __init__(self):
        super().__init__("org.freedesktop.impl.portal.RemoteDesktop")

    def _s(self, h):
        return sessions[h]

    async def _rd(self, h, member, sig, body):
        s = self._s(h)
        await call(M_RD, s.rd_path, M_RD + ".Session", member, sig, body)

    @method()
    async def CreateSession(self, handle: "o", session_handle: "o", app_id: "s", options: "a{sv}") -> "ua{sv}":
        await create_session(session_handle, True, options)
        log(event="create_session", kind="remote_desktop", session=session_handle, app_id=app_id)
        return [0, {"session_id": Variant("s", session_handle)}]

    @method()
    def SelectDevices(self, handle: "o", session_handle: "o", app_id: "s", options: "a{sv}") -> "ua{sv}":
        sessions[session_handle].devices = options.get("types", Variant("u", 3)).value
        log(event="select_devices", session=session_handle, options={k: v.value for k, v in options.items()})
        return [0, {}]

    @method()
    async def Start(self, handle: "o", session_handle: "o", app_id: "s", parent_window: "s", options: "a{sv}") -> "ua{sv}":
        return await start_session(session_handle, app_id, "rd")

    @method()
    async def NotifyPointerMotion(self, session_handle: "o", options: "a{sv}", dx: "d", dy: "d"):
        await self._rd(session_handle, "NotifyPointerMotionRelative", "dd", [dx, dy])

    @method()
    async def NotifyPointerMotionAbsolute(self, session_handle: "o", options: "a{sv}", stream: "u", x: "d", y: "d"):
        await self._rd(session_handle, "NotifyPointerMotionAbsolute", "sdd", [self._s(session_handle).stream_path, x, y])

    @method()
    async def NotifyPointerButton(self, session_handle: "o", options: "a{sv}", button: "i", state: "u"):
        await self._rd(session_handle, "NotifyPointerButton", "ib", [button, bool(state)])

    @method()
    async def NotifyPointerAxis(self, session_handle: "o", options: "a{sv}", dx: "d", dy: "d"):
        finish = options.get("finish", Variant("b", False)).value
        await self._rd(session_handle, "NotifyPointerAxis", "ddu", [dx, dy, 1 if finish else 0])

    @method()
    async def NotifyPointerAxisDiscrete(self, session_handle: "o", options: "a{sv}", axis: "u", steps: "i"):
        await self._rd(session_handle, "NotifyPointerAxisDiscrete", "ui", [axis, steps])

    @method()
    async def NotifyKeyboardKeycode(self, session_handle: "o", options: "a{sv}", keycode: "i", state: "u"):
        await self._rd(session_handle, "NotifyKeyboardKeycode", "ub", [keycode, bool(state)])

    @method()
    async def NotifyKeyboardKeysym(self, session_handle: "o", options: "a{sv}", keysym: "i", state: "u"):
        await self._rd(session_handle, "NotifyKeyboardKeysym", "ub", [keysym, bool(state)])

    @method()
    async def ConnectToEIS(self, session_handle: "o", app_id: "s", options: "a{sv}") -> "h":
        # RemoteDesktop v2: hand the client a socket to mutter's own EIS server
        s = self._s(session_handle)
        fd = s.eis_fd
        if fd is None:
            r = await bus.call(Message(destination=M_RD, path=s.rd_path, interface=M_RD + ".Session",
                                       member="ConnectToEIS", signature="a{sv}", body=[{}]))
            if r.message_type == MessageType.ERROR:
                raise RuntimeError(f"ConnectToEIS: {r.error_name} {r.body}")
            fd = r.unix_fds[r.body[0]]
        log(event="connect_to_eis", session=session_handle)
        return fd

    @dbus_property(access=PropertyAccess.READ)
    def AvailableDeviceTypes(self) -> "u":
        return 3

    @dbus_property(access=PropertyAccess.READ)
    def version(self) -> "u":
        return RD_VERSION


class TestControl(ServiceInterface):
    def __init__(self):
        super().__init__("org.velanto.TestPortal")

    @method()
    async def StopSharing(self) -> "u":
        stopped = 0
        for s in list(sessions.values()):
            path, iface = (s.rd_path, M_RD) if s.remote else (s.sc_path, M_SC)
            try:
                await call(iface, path, iface + ".Session", "Stop")
                stopped += 1
            except RuntimeError as e:
                log(event="stop_sharing_failed", error=str(e))
        log(event="stop_sharing", stopped=stopped)
        return stopped


async def main():
    global bus
    bus = await MessageBus(negotiate_unix_fd=True).connect()
    bus.add_message_handler(on_message)
    await call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
               ["type='signal',sender='org.gnome.Mutter.ScreenCast'"])
    await call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
               ["type='signal',sender='org.gnome.Mutter.RemoteDesktop'"])
    bus.export(PATH, ScreenCast())
    bus.export(PATH, RemoteDesktop())
    bus.export("/org/velanto/TestPortal", TestControl())
    await bus.request_name(NAME)
    log(event="ready", name=NAME)
    await bus.wait_for_disconnect()


if __name__ == "__main__":
    asyncio.run(main())
