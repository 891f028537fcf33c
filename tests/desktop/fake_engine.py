#!/usr/bin/python3
"""A stand-in for kvt-engine chosen through KVT_BIN: records how it was started (argv, working
directory, the KVT_ and FAKE_ variables as bytes read as Latin-1) in $FAKE_LOG/start-N.json and
then behaves as $FAKE_CASE says. N counts the starts of one application run."""
import json
import os
import sys
import time

log = os.environ["FAKE_LOG"]
case = os.environ.get("FAKE_CASE", "ready")
# The start's number is claimed by an empty marker; the record appears whole, by a rename.
n = 1
while True:
    try:
        os.close(os.open(os.path.join(log, "claim-%d" % n), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        break
    except FileExistsError:
        n += 1
env = {k.decode("latin-1"): v.decode("latin-1") for k, v in os.environb.items() if k.startswith((b"KVT_", b"FAKE_"))}
record = os.path.join(log, "start-%d.json" % n)
with open(record + ".tmp", "w") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(), "env": env, "pid": os.getpid()}))
os.rename(record + ".tmp", record)


def ready():
    # The moment before the line is written, for the benchmark of service_ready's answer.
    with open(os.path.join(log, "ready-%d" % n), "w") as f:
        f.write(repr(time.time()))
    line = {"event": "ready", "url": "ws://127.0.0.1:9", "token": "token-%d" % n, "protocol": 1,
            "schema_version": "2.5", "pid": os.getpid()}
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


def until_eof():
    while sys.stdin.buffer.read(65536):
        pass
    open(os.path.join(log, "eof-%d" % n), "w").close()


def forever():
    while True:
        time.sleep(3600)


if case == "ready":
    ready()
    until_eof()
elif case == "silent":
    # Never writes a line; leaves when its stdin ends, so no test leaves it behind.
    until_eof()
elif case == "exit":
    sys.exit(3)
elif case == "not-utf8":
    sys.stdout.buffer.write(b'{"event": "ready\xff"}\n')
    sys.stdout.flush()
    until_eof()
elif case == "number":
    sys.stdout.write("  42 \n")
    sys.stdout.flush()
    until_eof()
elif case == "not-json-ignore-eof":
    sys.stdout.write("starting...\n")
    sys.stdout.flush()
    until_eof()
    forever()
elif case == "crash":
    # Ready, then dies after a moment, at every start.
    ready()
    time.sleep(float(os.environ.get("FAKE_CRASH_AFTER", "0.3")))
    os._exit(9)
elif case == "crash-once":
    ready()
    if n == 1:
        # FAKE_CRASH_ON names a file whose appearance ends the first engine, so a test can be
        # ready for the restart; never more than a minute, so none is left behind.
        trigger = os.environ.get("FAKE_CRASH_ON")
        if trigger:
            until = time.monotonic() + 60
            while not os.path.exists(trigger) and time.monotonic() < until:
                time.sleep(0.02)
        else:
            time.sleep(0.3)
        os._exit(9)
    until_eof()
elif case == "ignore-eof":
    ready()
    until_eof()
    forever()
elif case == "slow":
    time.sleep(float(os.environ.get("FAKE_DELAY", "2")))
    ready()
    until_eof()
else:
    sys.exit("unknown FAKE_CASE " + case)
