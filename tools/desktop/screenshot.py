"""Runs Trelvane on a private virtual display under openbox, drives its window through
WebKitWebDriver until the page has connected to the engine (the application's root past
connecting, or the start page showing hello's answer), saves the whole screen,
quits with Ctrl+Q and checks that the application and its engine have both exited."""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_display(size):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", size + "x24"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            sys.exit("Xvfb did not start")
        number += c
    os.close(r)
    return xvfb, ":" + number.decode().strip()


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.loads(reply.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(json.loads(e.read())["value"])

    def run(self, script, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.call("POST", "/session/%s/execute/%s" % (self.session, kind), {"script": script, "args": []})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    xvfb, display = start_display(args.size)
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    helpers = [xvfb]
    try:
        helpers.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        port = free_port()
        driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, stdout=subprocess.DEVNULL)
        helpers.append(driver_proc)
        driver = Driver(port)
        deadline = time.monotonic() + args.timeout
        while True:
            try:
                urllib.request.urlopen(driver.base + "/status", timeout=1).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("WebKitWebDriver did not answer")
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(args.app), "args": ["--automation"]}}}}
        driver.session = driver.call("POST", "/session", caps)["sessionId"]

        # The ready record the page gets, then the page's text until it shows hello's answer.
        ready = driver.run("const done = arguments[arguments.length - 1];"
                           "window.__TRELVANE__.invoke('service_ready').then(done, (e) => done({failed: String(e)}));",
                           asynchronous=True)
        if not isinstance(ready, dict) or "failed" in ready:
            sys.exit("the engine did not start: %s" % ready)
        print("engine ready: pid %s at %s" % (ready.get("pid"), ready.get("url")))
        while True:
            # The application's root says which state it is in; the shell's own start page
            # shows hello's answer instead.
            state = driver.run("const a = document.querySelector('.app[data-app]');"
                               "return a ? a.dataset.app : (document.body ? document.body.innerText : '')")
            if state in ("onboard", "first", "in"):
                print("page state: %s" % state)
                break
            if "kvt" in state and str(ready.get("schema_version")) in state:
                break
            if state == "failed" or time.monotonic() > deadline:
                text = driver.run("return document.body ? document.body.innerText : ''")
                sys.exit("the page did not connect; it shows: %r" % text)
            time.sleep(0.1)
        # The state's first paint: its fonts loaded and two frames drawn, then the compositor's turn.
        driver.run("const done = arguments[arguments.length - 1];"
                   "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));",
                   asynchronous=True)
        time.sleep(1.0)
        subprocess.run(["import", "-window", "root", args.out], env=env, check=True)
        print("screenshot: %s" % args.out)

        # The mapped main window: GTK's unmapped client leader carries the same name, and activating
        # it makes xdotool wait for a map that never comes (about 17 s each time).
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Trelvane$"], env=env,
                                capture_output=True, text=True, check=True).stdout.split()[0]
        if state in ("onboard", "first", "in"):
            # The menus reach the page as app events: Settings… by its shortcut, Check for
            # Updates… through the menu bar from the keyboard.
            def flag(name):
                return driver.run("const a = document.querySelector('.app[data-app]');"
                                  "return a ? a.getAttribute('data-%s') : null" % name)
            # (the menu needs a moment to open and to move between items)
            steps = [("settings", "open", ["key", "--clearmodifiers", "ctrl+comma"]),
                     ("updates", "asked", ["key", "--clearmodifiers", "F10", "sleep", "0.3", "key", "Down", "sleep",
                                           "0.1", "key", "Down", "sleep", "0.1", "key", "Return"])]
            for name, want, keys in steps:
                subprocess.run(["xdotool", "windowactivate", "--sync", window] + keys, env=env, check=True)
                while flag(name) != want:
                    if time.monotonic() > deadline:
                        sys.exit("the menu's %r did not reach the page" % name)
                    time.sleep(0.1)
                print("menu event: %s" % name)

        app_pid = int(subprocess.run(["xdotool", "getwindowpid", window], env=env, capture_output=True, text=True,
                                     check=True).stdout)
        subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "ctrl+q"], env=env,
                       check=True)
        engine_pid = int(ready["pid"])
        for pid, name in ((app_pid, "Trelvane"), (engine_pid, "the engine")):
            while True:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                # A child that has exited but not been reaped is gone for this purpose.
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                            break
                except OSError:
                    break
                if time.monotonic() > deadline + 10:
                    sys.exit("%s (pid %d) did not exit after Quit" % (name, pid))
                time.sleep(0.05)
        print("Trelvane and its engine have exited")
    finally:
        for p in reversed(helpers):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    main()
