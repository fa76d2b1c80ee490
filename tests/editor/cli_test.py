#!/usr/bin/python3
"""DorvaneEdit's command line: its options, the one line it prints, the file it
edits by default, xdg-open only where a desktop is (given a private page,
never the token), and a clean stop.

    cli_test.py DORVANE_EDIT DATA_FOLDER SAMPLES_FOLDER
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAILED: " + message, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def state(url):
    token = url.split("token=")[1]
    port = re.search(r":(\d+)/", url).group(1)
    request = urllib.request.Request("http://127.0.0.1:%s/api/state" % port,
                                     headers={"X-Dorvane-Token": token})
    with urllib.request.urlopen(request, timeout=30) as r:
        return json.load(r)


def main():
    edit_exe, data, samples = sys.argv[1:]
    root = tempfile.mkdtemp(prefix="dorvane-edit-cli-")
    try:
        bin_dir = os.path.join(root, "bin")
        shutil.copytree(data, os.path.join(bin_dir, "Data"))
        shutil.copytree(samples, os.path.join(bin_dir, "samples"))
        shutil.copy(edit_exe, bin_dir)
        exe = os.path.join(bin_dir, "DorvaneEdit")
        # A stand-in xdg-open that notes what it was asked to open.
        fake_bin = os.path.join(root, "fake-bin")
        os.makedirs(fake_bin)
        opened = os.path.join(root, "opened")
        with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % opened)
        os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
        base_env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            base_env.pop(k, None)
        base_env["PATH"] = fake_bin + os.pathsep + base_env.get("PATH", "/usr/bin")
        base_env["XDG_CONFIG_HOME"] = os.path.join(root, "config")
        base_env["XDG_DATA_DIRS"] = os.path.join(root, "share")
        port = free_port()

        # Arguments it refuses: status 2 and a reason, nothing served.
        for args, reason in ((["--port", "0"], "--port needs a number"),
                             (["--port", "80x"], "--port needs a number"),
                             (["--source", os.path.join(root, "missing")], "does not exist"),
                             (["--frobnicate"], "unknown argument"),
                             (["a.set", "b.set"], "unknown argument"),
                             (["../outside.set"], "..")):
            run = subprocess.run([exe, "--no-browser"] + args, capture_output=True, text=True,
                                 env=base_env, timeout=30)
            check(run.returncode == 2 and reason in run.stderr,
                  "%s: status %d, %r" % (args, run.returncode, run.stderr))

        # Runs it serves: the line it prints, the file, the pictures, xdg-open.
        cases = (
            # args, desktop, port wanted, name, sources, xdg-open called
            ([], {"DISPLAY": ":0"}, None, "demo.set", "dandelions.jpg", True),
            (["--no-browser"], {"DISPLAY": ":0"}, None, "demo.set", "dandelions.jpg", False),
            ([], {}, None, "demo.set", "dandelions.jpg", False),
            ([], {"WAYLAND_DISPLAY": "wayland-0"}, None, "demo.set", "dandelions.jpg", True),
            (["web/new.set", "--port", str(port), "--source", os.path.join(bin_dir, "Data")],
             {}, port, "web/new.set", "dontcopy.png", False),
        )
        for args, desktop, want_port, name, source, browser in cases:
            if os.path.exists(opened):
                os.remove(opened)
            env = dict(base_env, **desktop)
            server = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, env=env)
            try:
                line = server.stdout.readline()
                match = re.fullmatch(
                    r"DorvaneEdit: open (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)) "
                    r"\(Ctrl-C stops it\)\n", line)
                check(match is not None, "%s: printed %r" % (args, line))
                if not match:
                    continue
                url = match.group(1)
                check(len(match.group(3)) >= 32, "%s: a token of only %d hex digits" %
                      (args, len(match.group(3))))
                if want_port:
                    check(int(match.group(2)) == want_port, "%s: port %s" % (args, match.group(2)))
                s = state(url)
                check(s["name"] == name, "%s: edits %s" % (args, s["name"]))
                check(source in s["sources"], "%s: sources %s" % (args, s["sources"]))
                # xdg-open, if started at all, was started before the page
                # was served: a moment is enough for its note.
                for _ in range(100 if browser else 10):
                    if os.path.exists(opened):
                        break
                    time.sleep(0.02)
                if browser:
                    # Not the address (its token would be in the process
                    # list) but a page of this user's alone that leads there.
                    with open(opened) as f:
                        target = f.read().rstrip("\n")
                    token = url.split("token=")[1]
                    check(token not in target, "%s: xdg-open was given the token" % args)
                    check(os.path.isfile(target), "%s: xdg-open was given %r" % (args, target))
                    if os.path.isfile(target):
                        st = os.stat(target)
                        folder = os.stat(os.path.dirname(target))
                        check(st.st_mode & 0o777 == 0o600 and st.st_uid == os.geteuid(),
                              "%s: the opener page is %o" % (args, st.st_mode & 0o777))
                        check(folder.st_mode & 0o777 == 0o700,
                              "%s: the opener's folder is %o" % (args, folder.st_mode & 0o777))
                        with open(target) as f:
                            page = f.read()
                        check('http-equiv="refresh" content="0;url=%s"' % url in page,
                              "%s: the opener page leads elsewhere: %r" % (args, page))
                else:
                    check(not os.path.exists(opened), "%s: xdg-open ran" % args)
            finally:
                server.send_signal(signal.SIGINT if want_port is None else signal.SIGTERM)
                try:
                    status = server.wait(timeout=10)
                    check(status == 0, "%s: ended with status %d" % (args, status))
                except subprocess.TimeoutExpired:
                    server.kill()
                    check(False, "%s: did not stop on its signal" % args)
                server.stdout.close()
                server.stderr.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
