"""Runs Trelvane on a private virtual display under openbox with folders of its own in the build
tree, drives its window through WebKitWebDriver until the page has connected to the engine (the
application's root past connecting, or the start page showing hello's answer), leads it to the
paused replay of the bundled sample session (samples/mexico-2025-q, pulled from the local archive
server as the main job does), saves the window, sends the menus' Settings… and Check for
Updates…, quits with Ctrl+Q and checks that the application and its engine have both exited."""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "sample", "sample.py")
SESSION = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying"
# The bar's minute cell the replay is played from: the end of Q3, the last runs on track and
# inside the sample's car positions (their stream time 01:11:30 to 01:14:30).
MINUTE = 59
CLOSED = "http://127.0.0.1:9"
# What a run keeps in its folder, each made afresh.
WORK_PARTS = ("archive", "data", "recordings", "state", "config", "share")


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


def sample_root(work, engine, server):
    """The bundled sample in a data root of its own: the archive tree served on 127.0.0.1, pulled,
    its metrics and recap saved, as the main job does. The token goes in on stdin only."""
    archive, root = os.path.join(work, "archive"), os.path.join(work, "data")
    subprocess.run([sys.executable, SAMPLE, "tree", "--out", archive], check=True, stdout=subprocess.DEVNULL)
    token = subprocess.run([sys.executable, SAMPLE, "token"], check=True, capture_output=True, text=True).stdout
    serving = subprocess.Popen([server, "--root", archive], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = serving.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:"):
            sys.exit("the local archive server did not start (it said %r)" % url)
        steps = [("pull", ["--token-stdin", "pull", SESSION + "/", "--root", root], {"KVT_FEED_URL": url}, token),
                 ("run --save", ["run", SESSION + "/", "--save"], {"KVT_DATA": root}, ""),
                 ("recap --save", ["recap", SESSION + "/", "--save"], {"KVT_DATA": root}, "")]
        for name, args, extra, stdin in steps:
            r = subprocess.run([engine] + args, env=dict(os.environ, **extra), input=stdin, capture_output=True, text=True)
            if r.returncode != 0:
                last = (r.stderr.strip() or r.stdout.strip() or "no output").splitlines()[-1]
                sys.exit("kvt-engine %s on the sample failed (status %d): %s" % (name, r.returncode, last))
    finally:
        serving.stdin.close()
        serving.wait(timeout=10)
    return root, token.strip()


def keep_token(state, token):
    """The sample's token in the file store of this run's own state folder, as the engine keeps a
    signed-in token (KVT_SECRETS=file): unsigned and made for this run, it stands in for no
    account, and nothing here reaches the account service."""
    folder = os.path.join(state, "trelvane", "secrets", "kvt-telemetry")
    os.makedirs(folder, mode=0o700)
    fd = os.open(os.path.join(folder, "f1tv-subscription-token"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(token)


def show_board(driver, deadline):
    """Leads the page to the sample session's board: its replay by address, the whole circuit in
    view (the followed car's camera let go), played from MINUTE and paused once the cars are on
    the map. Ends the run with a one-line reason when a step does not come."""
    def wait(script, what):
        while True:
            got = driver.run(script)
            if got:
                return got
            if time.monotonic() > deadline:
                text = driver.run("return document.body ? document.body.innerText.replace(/\\s+/g, ' ').slice(0, 300) : ''")
                sys.exit("the board of %s: %s did not come; the page shows: %s" % (SESSION, what, text))
            time.sleep(0.05)

    # The one-time hints taken as seen, as after a first visit, so none covers the bar.
    driver.run("localStorage.setItem('trelvane.hints', JSON.stringify(['live', 'add', 'setups'])); return 1")
    url = "trelvane://localhost/replay/" + "/".join(urllib.parse.quote(p, safe="") for p in SESSION.split("/"))
    driver.call("POST", "/session/%s/url" % driver.session, {"url": url})
    cell = ".screen-progress .screen-cell[data-n='%d']" % MINUTE
    wait("return document.querySelectorAll('.screen-tower-row').length >= 20 && document.querySelector(%s) !== null"
         " && document.querySelector('button.play') !== null" % json.dumps(cell), "the tower and the progress bar")
    # Following a car puts the map's camera behind it; the board's picture shows the whole circuit.
    wait("const f = document.querySelector('button.screen-follow-toggle');"
         "if (f && f.textContent === 'Following') f.click();"
         "return !f || f.textContent === 'Follow'", "letting go of the followed car")
    driver.run("const c = document.querySelector(%s), r = c.getBoundingClientRect(), x = r.left + r.width / 2;"
               "for (const t of ['pointerdown', 'pointerup'])"
               "  c.dispatchEvent(new PointerEvent(t, {bubbles: true, button: 0, clientX: x, clientY: r.top + 1}));"
               "return 1" % json.dumps(cell))
    # Played from there with every running car placed on the map, then paused.
    wait("const bar = document.querySelector('.screen-progress')?.getAttribute('aria-valuetext') ?? '';"
         "const placed = [...document.querySelectorAll('.screen-map .map-label')].filter((l) => l.style.display !== 'none');"
         "return document.querySelector('button.play')?.getAttribute('aria-label') === 'Pause' && !bar.startsWith('Going')"
         "  && !document.querySelector('.screen-veil') && placed.length >= 8", "the replay from minute %d with the cars on the map" % MINUTE)
    driver.run("document.querySelector('button.play').click(); return 1")
    wait("return (document.querySelector('.screen-progress')?.getAttribute('aria-valuetext') ?? '').startsWith('Paused')", "the pause")
    print("board: %s, paused at %s" % (SESSION, driver.run("return document.querySelector('.screen-progress').getAttribute('aria-valuetext')")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--engine", help="kvt-engine: with --archive-server, the board of the bundled sample")
    ap.add_argument("--archive-server", help="the local archive server (build/tests/kvt-archive-server)")
    ap.add_argument("--work", help="this run's folders (default: desktop-shot beside --app)")
    args = ap.parse_args()
    board = bool(args.engine and args.archive_server)

    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    if board:
        # Folders of this run's own: the user's data, settings, stored pages and sign-in stay untouched.
        work = os.path.abspath(args.work or os.path.join(os.path.dirname(os.path.abspath(args.app)), "desktop-shot"))
        for part in WORK_PARTS:
            shutil.rmtree(os.path.join(work, part), ignore_errors=True)
        os.makedirs(work, exist_ok=True)
        started = time.monotonic()
        root, token = sample_root(work, os.path.abspath(args.engine), os.path.abspath(args.archive_server))
        keep_token(os.path.join(work, "state"), token)
        print("sample session ready in %s (%.1f s)" % (root, time.monotonic() - started))
        env.update(KVT_BIN=os.path.abspath(args.engine), KVT_DATA=root, KVT_RECORDINGS=os.path.join(work, "recordings"),
                   KVT_SECRETS="file", XDG_STATE_HOME=os.path.join(work, "state"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_DATA_HOME=os.path.join(work, "share"))
        # Every outside service the engine would ask closed: the picture comes from the sample alone.
        for name in ("KVT_FEED_URL", "KVT_F1_ACCOUNT_URL", "KVT_RESULTS_URL", "KVT_FORECAST_URL", "KVT_MEETINGS_URL",
                     "KVT_RECAPS_URL", "KVT_MODEL_HUB_URL", "KVT_STT_URL"):
            env[name] = CLOSED

    xvfb, display = start_display(args.size)
    env["DISPLAY"] = display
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
        connected = time.monotonic()
        # The mapped main window: GTK's unmapped client leader carries the same name, and activating
        # it makes xdotool wait for a map that never comes (about 17 s each time).
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Trelvane$"], env=env,
                                capture_output=True, text=True, check=True).stdout.split()[0]
        if board:
            if state == "onboard":
                sys.exit("the page shows the sign-in screen: the engine did not take the sample's token in %s" % env["XDG_STATE_HOME"])
            if state == "first":
                # The sample is an earlier season's session: the page offers a first download of
                # the current season, and a fan who has one says "Not now".
                driver.run("const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Not now');"
                           "if (b) b.click();")
                while state == "first" and time.monotonic() < deadline:
                    time.sleep(0.1)
                    state = driver.run("const a = document.querySelector('.app[data-app]'); return a ? a.dataset.app : ''")
                if state == "first":
                    sys.exit("the page shows the first download instead of the screens and took no \"Not now\": "
                             "the engine lists no session in %s" % env["KVT_DATA"])
            if state != "in":
                sys.exit("the window shows the shell's own start page: Trelvane was built without web/dist")
            show_board(driver, deadline)
        # The state's first paint: its fonts loaded and two frames drawn, then the compositor's turn.
        driver.run("const done = arguments[arguments.length - 1];"
                   "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));",
                   asynchronous=True)
        time.sleep(1.0)
        # The application's window alone for the board; the whole screen otherwise.
        subprocess.run(["import", "-window", window if board else "root", args.out], env=env, check=True)
        print("screenshot: %s" % args.out)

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
        print("Trelvane and its engine have exited, %.1f s after the page connected" % (time.monotonic() - connected))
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
