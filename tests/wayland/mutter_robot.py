#!/usr/bin/python3
"""Test robot that talks to mutter's own D-Bus APIs (org.gnome.Mutter.ScreenCast
and org.gnome.Mutter.RemoteDesktop), bypassing the portal: the tool a test uses
to see the screen (the portal's own dialog) and to press its buttons, the way
a person would. It reads frames with velanto_pw_frames (PW_FRAMES names it).

  mutter_robot.py dialog cancel|share|share-control
                                          waits for GNOME's "Remote desktop"
                                          dialog (1920x1080 monitor), then
                                          presses Escape, Share with "Allow
                                          remote interaction" left off, or
                                          Share with it switched on
  mutter_robot.py do ACTION...            actions: key:KEYSYM_HEX  code:EVDEV
                                          click:X,Y  move:X,Y  sleep:S  shot:PREFIX
                                          waitblue:X,Y[,WX,WY]  count:SECONDS (frames the
                                          compositor delivers, velanto_pw_frames' summary)
"""
import asyncio
import os
import subprocess
import sys

from dbus_next import Message, MessageType, Variant
from dbus_next.aio import MessageBus
RUN = os.environ.get("XDG_RUNTIME_DIR", "/tmp")

HERE = os.path.dirname(os.path.abspath(__file__))
MDEST_SC = "org.gnome.Mutter.ScreenCast"
MDEST_RD = "org.gnome.Mutter.RemoteDesktop"


async def call(bus, dest, path, iface, member, sig="", body=None):
    r = await bus.call(Message(destination=dest, path=path, interface=iface, member=member, signature=sig, body=body or []))
    if r.message_type == MessageType.ERROR:
        raise RuntimeError(f"{member}: {r.error_name} {r.body}")
    return r.body


async def main():
    bus = await MessageBus().connect()
    rd_path = (await call(bus, MDEST_RD, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession"))[0]
    sid = (await call(bus, MDEST_RD, rd_path, "org.freedesktop.DBus.Properties", "Get", "ss",
                      ["org.gnome.Mutter.RemoteDesktop.Session", "SessionId"]))[0].value
    sc_path = (await call(bus, MDEST_SC, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession", "a{sv}",
                          [{"remote-desktop-session-id": Variant("s", sid)}]))[0]
    stream_path = (await call(bus, MDEST_SC, sc_path, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", "sa{sv}",
                              ["", {"cursor-mode": Variant("u", 1)}]))[0]
    node = asyncio.get_running_loop().create_future()

    def on_msg(m):
        if m.message_type == MessageType.SIGNAL and m.member == "PipeWireStreamAdded" and m.path == stream_path and not node.done():
            node.set_result(m.body[0])

    bus.add_message_handler(on_msg)
    await call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
               [f"type='signal',path='{stream_path}'"])
    await call(bus, MDEST_RD, rd_path, "org.gnome.Mutter.RemoteDesktop.Session", "Start")
    node_id = await asyncio.wait_for(node, 10)
    S = "org.gnome.Mutter.RemoteDesktop.Session"

    async def shot(prefix):
        subprocess.run([os.environ.get("PW_FRAMES", os.path.join(HERE, "pw_frames")), "-1", str(node_id), "-10", prefix],
                       stdout=subprocess.DEVNULL)
        if not prefix.endswith("/wait"):
            print(f"shot {prefix}-first.ppm", flush=True)

    if sys.argv[1] == "dialog":
        # The dialog is centred on the monitor: its Share button is blue at
        # (1172,412) over a near-white body at (960,660).
        # The pointer goes out of the way first: over Share (where an earlier
        # dialog left it) the button shows its lighter hover colour.
        actions = ["move:1800,1000", "waitblue:1172,412,960,660", "sleep:0.3"]
        # mutter drops the first key press of a new remote-desktop session:
        # a Shift tap goes first.
        if sys.argv[2] == "cancel":
            actions += ["code:42", "key:ff1b"]
        elif sys.argv[2] == "share-control":
            # "Allow remote interaction" is a switch in the dialog's body.
            actions += ["click:1150,611", "sleep:0.3", "click:1172,412"]
        else:
            actions += ["click:1172,412"]
    else:
        actions = sys.argv[2:] if sys.argv[1] == "do" else [f"shot:{sys.argv[2]}"]
    for act in actions:
        kind, _, arg = act.partition(":")
        if kind == "shot":
            await shot(arg)
        elif kind == "waitblue":
            # wait until the pixel at X,Y is the dialog's blue accept button and,
            # when WX,WY follow, the pixel there is the dialog's near-white body
            # (a uniformly coloured full-screen window can be blue, not both)
            v = [int(n) for n in arg.split(",")]
            x, y = v[0], v[1]
            for _ in range(60):
                await shot(""+RUN+"/wait")
                if not os.path.exists(""+RUN+"/wait-first.ppm"):
                    continue
                with open(""+RUN+"/wait-first.ppm", "rb") as f:
                    data = f.read()
                header_end = data.index(b"255\n") + 4
                width = int(data.split(b"\n")[1].split()[0])

                def px(px_x, px_y):
                    o = header_end + (px_y * width + px_x) * 3
                    return data[o], data[o + 1], data[o + 2]

                r, g, b = px(x, y)
                ok = b > 180 and r < 120
                if ok and len(v) == 4:
                    ok = min(px(v[2], v[3])) > 235
                if ok:
                    break
                await asyncio.sleep(0.3)
            else:
                raise SystemExit("dialog never appeared")
        elif kind == "focuskey":
            # Tab until the pixel at X,Y shows a focus ring (blue), then press KEYSYM
            # (GTK4 dialogs: the focus starts in different places from run to run)
            x, y, keysym = arg.split(",")
            x, y = int(x), int(y)
            for attempt in range(10):
                await shot(""+RUN+"/wait")
                with open(""+RUN+"/wait-first.ppm", "rb") as f:
                    data = f.read()
                header_end = data.index(b"255\n") + 4
                width = int(data.split(b"\n")[1].split()[0])
                o = header_end + (y * width + x) * 3
                r, g, b = data[o], data[o + 1], data[o + 2]
                if b > 180 and r < 150:
                    for state in (True, False):
                        await call(bus, MDEST_RD, rd_path, S, "NotifyKeyboardKeysym", "ub", [int(keysym, 16), state])
                    break
                if attempt == 4:
                    await call(bus, MDEST_RD, rd_path, S, "NotifyPointerMotionAbsolute", "sdd", [stream_path, 960.0, 312.0])
                    await asyncio.sleep(0.15)
                    for state in (True, False):
                        await call(bus, MDEST_RD, rd_path, S, "NotifyPointerButton", "ib", [272, state])
                        await asyncio.sleep(0.08)
                for state in (True, False):
                    await call(bus, MDEST_RD, rd_path, S, "NotifyKeyboardKeysym", "ub", [0xff09, state])
                await asyncio.sleep(0.3)
            else:
                raise SystemExit("focus never reached " + arg)
        elif kind == "count":
            r = subprocess.run([os.environ.get("PW_FRAMES", os.path.join(HERE, "pw_frames")), "-1", str(node_id), arg],
                               stdout=subprocess.PIPE, text=True)
            print(next((l for l in r.stdout.splitlines() if '"summary"' in l), "no summary"), flush=True)
        elif kind == "sleep":
            await asyncio.sleep(float(arg))
        elif kind == "key":
            for state in (True, False):
                await call(bus, MDEST_RD, rd_path, S, "NotifyKeyboardKeysym", "ub", [int(arg, 16), state])
        elif kind == "code":
            for state in (True, False):
                await call(bus, MDEST_RD, rd_path, S, "NotifyKeyboardKeycode", "ub", [int(arg), state])
        elif kind in ("move", "click"):
            x, y = (float(v) for v in arg.split(","))
            await call(bus, MDEST_RD, rd_path, S, "NotifyPointerMotionAbsolute", "sdd", [stream_path, x, y])
            if kind == "click":
                await asyncio.sleep(0.15)
                for state in (True, False):
                    await call(bus, MDEST_RD, rd_path, S, "NotifyPointerButton", "ib", [272, state])
                    await asyncio.sleep(0.08)
        await asyncio.sleep(0.1)
        print(f"did {act}", flush=True)
    await call(bus, MDEST_RD, rd_path, S, "Stop")


if __name__ == "__main__":
    asyncio.run(main())
