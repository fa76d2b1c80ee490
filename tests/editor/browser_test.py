#!/usr/bin/python3
"""DorvaneEdit in a real browser: headless Chromium loads the page, changes
RsWidth, the watermark text and WmPosit, sees #preview change, saves, and a
DorvaneCmd run with the saved file writes the very bytes the preview showed.

    browser_test.py DORVANE_EDIT DORVANE_CMD SAMPLE_PICTURE

Chromium, chromedriver and selenium come from scripts/packages.txt; when any
of them is missing or Chromium cannot start, the test fails and says why.
"""
import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PRESET = (
    "; A preset for the web, kept as it is\r\n"
    "[Setup]\r\n"
    "ResizeChecked=1\r\n"
    "RsMode=1\r\n"
    "RsType=3\r\n"
    "RsWidth=640\r\n"
    "RsHeight=480\r\n"
    "WatermarkChecked=1\r\n"
    "WmType=0\r\n"
    "WmText=Preview\r\n"
    "WmPosit=9\r\n"
    "KeepDateTime=0\r\n"
    "MyOwnKey=stays\r\n"
    "\r\n"
    "[Other]\r\n"
    "RsWidth=1\r\n"
)
NEW_TEXT = "Größe – DorvaneEdit"


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium_own_words(chromium, flags):
    """What Chromium itself prints when started alone with the same flags."""
    try:
        run = subprocess.run([chromium] + [f for f in flags if not f.startswith("--user-data-dir")]
                             + ["--dump-dom", "about:blank"],
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "chromium alone: %s" % e
    lines = (run.stderr or run.stdout).strip().splitlines()
    return "chromium alone (status %d): %s" % (run.returncode, "\n".join(lines[-10:]) or "(silent)")


def main():
    if len(sys.argv) != 4:
        fail("usage: browser_test.py DORVANE_EDIT DORVANE_CMD SAMPLE_PICTURE")
    edit_exe, cmd_exe, sample = sys.argv[1:]

    chromium = find_chromium()
    if chromium is None:
        fail("chromium is not installed (apt-get install chromium chromium-driver "
             "python3-selenium, or scripts/install-deps)")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not os.path.exists(driver_path):
        fail("chromium is installed but chromedriver is not (apt-get install chromium-driver)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError as e:
        fail("chromium is installed but Debian's python3-selenium is not importable by "
             "/usr/bin/python3 (%s)" % e)

    # chromedriver talks to its own port on "localhost": without that name
    # Chromium never seems to start, which would hide the real cause.
    try:
        socket.getaddrinfo("localhost", None)
    except OSError as e:
        fail("the name localhost does not resolve (%s): chromedriver needs it; add "
             "\"127.0.0.1 localhost\" to /etc/hosts" % e)

    root = tempfile.mkdtemp(prefix="dorvane-browser-")
    server = None
    browser = None
    try:
        bin_dir = os.path.join(root, "bin")
        data = os.path.join(bin_dir, "Data")
        os.makedirs(data)
        shutil.copy(edit_exe, bin_dir)
        shutil.copy(cmd_exe, bin_dir)
        source_dir = os.path.join(root, "pictures")
        os.makedirs(source_dir)
        shutil.copy(sample, source_dir)
        sample_name = os.path.basename(sample)
        with open(os.path.join(data, "web.set"), "wb") as f:
            f.write(PRESET.encode("utf-8"))
        env = dict(os.environ)
        env["XDG_CONFIG_HOME"] = os.path.join(root, "config")
        env["XDG_DATA_DIRS"] = os.path.join(root, "share")
        # The editor's private folder goes here, to see it removed at the end.
        env["TMPDIR"] = os.path.join(root, "tmp")
        os.makedirs(env["TMPDIR"])
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)

        server = subprocess.Popen(
            [os.path.join(bin_dir, "DorvaneEdit"), "web.set", "--no-browser", "--source", source_dir],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        line = server.stdout.readline()
        match = re.search(r"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+)", line)
        if not match:
            fail("DorvaneEdit printed no URL: %r %s" % (line, server.stderr.read()))
        url = match.group(1)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        # A container's /dev/shm is often too small for Chromium's renderer.
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + os.path.join(root, "chrome-profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        try:
            browser = webdriver.Chrome(service=Service(driver_path), options=options)
        except Exception as e:  # noqa: BLE001 - the reason is what we print
            fail("Chromium did not start under chromedriver: %s\n%s" %
                 (str(e).strip().splitlines()[0], chromium_own_words(chromium, options.arguments)))
        browser.set_script_timeout(60)
        wait = WebDriverWait(browser, 60)
        browser.get(url)

        def preview_state():
            return browser.execute_script(
                "const img = document.getElementById('preview');"
                "const info = document.getElementById('preview-info');"
                "return {gen: Number(img.dataset.generation || 0), pending: img.dataset.pending,"
                " width: img.naturalWidth, height: img.naturalHeight,"
                " info: info.textContent, failed: info.classList.contains('failed')};")

        def wait_for_preview(after_generation):
            # A half-typed number is refused for a moment: only the state
            # once the page has settled counts.
            def done(_):
                s = preview_state()
                return s["gen"] > after_generation and s["pending"] == "0" and not s["failed"]
            try:
                wait.until(done)
            except Exception:  # noqa: BLE001 - the page's own words say why
                fail("no new preview: " + preview_state()["info"])
            return preview_state()

        def preview_bytes():
            data64 = browser.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch(document.getElementById('preview').src).then(r => r.arrayBuffer())"
                ".then(b => { let s = ''; const u = new Uint8Array(b);"
                " for (let i = 0; i < u.length; i += 8192)"
                "  s += String.fromCharCode.apply(null, u.subarray(i, i + 8192));"
                " done(btoa(s)); }).catch(e => done('ERROR ' + e));")
            if data64.startswith("ERROR"):
                fail("cannot read the preview picture: " + data64)
            return base64.b64decode(data64)

        # Every key has a control under its own name, and every control a label.
        # The page builds its controls once its own request for the state is
        # answered, which a slow machine (a sanitizer build) may not have done
        # when the page has loaded.
        def missing_controls():
            return browser.execute_script(
                "return fetch('/api/state', {headers: {'X-Dorvane-Token':"
                " document.querySelector('meta[name=\"dorvane-token\"]').content}})"
                ".then(r => r.json()).then(s => s.keys.map(k => k.name).filter(n => {"
                " const c = document.getElementsByName(n);"
                " return c.length === 0 || [...c].some(e => !(e.labels && e.labels.length) &&"
                "  !e.getAttribute('aria-label')); }));")
        try:
            wait.until(lambda _: not missing_controls())
        except Exception:  # noqa: BLE001 - the list says what is missing
            fail("keys without a labelled control named after them: %s" % missing_controls())

        first = wait_for_preview(0)
        # Nothing comes from anywhere but the editor itself.
        foreign = browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".concat([location.href]).filter(n => !n.startsWith(location.origin + '/'));")
        if foreign:
            fail("the page loaded from elsewhere: %s" % foreign)
        first_bytes = preview_bytes()
        if first["width"] != 640:
            fail("the first preview is %dx%d, not 640 wide: %s" % (first["width"], first["height"], first["info"]))

        width = browser.find_element(By.NAME, "RsWidth")
        width.clear()
        width.send_keys("320")
        text = browser.find_element(By.NAME, "WmText")
        text.clear()
        text.send_keys(NEW_TEXT)
        browser.execute_script(
            "document.querySelector('input[name=\"WmPosit\"][value=\"1\"]').click();")
        last = wait_for_preview(first["gen"])
        # The last change may still have been on its way when the wait began.
        time.sleep(0.3)
        last = wait_for_preview(last["gen"] - 1)
        last_bytes = preview_bytes()

        if last["width"] != 320 or last["width"] == first["width"]:
            fail("the preview did not take RsWidth 320: %s" % last["info"])
        if hashlib.sha256(last_bytes).digest() == hashlib.sha256(first_bytes).digest():
            fail("the preview's pixels did not change")
        if "320" not in last["info"]:
            fail("#preview-info does not show the new size: " + last["info"])

        browser.find_element(By.ID, "save").click()
        wait.until(lambda b: b.find_element(By.ID, "save-status").get_attribute("data-saved"))
        saved_path = browser.find_element(By.ID, "save-status").get_attribute("data-saved")
        if os.path.realpath(saved_path) != os.path.realpath(os.path.join(data, "web.set")):
            fail("saved to %s, not where the file was found" % saved_path)
        with open(saved_path, "rb") as f:
            saved = f.read()
        if not saved.startswith(b"\xef\xbb\xbf"):
            fail("the saved file has no UTF-8 byte order mark")
        text_saved = saved[3:].decode("utf-8")
        for wanted in ("; A preset for the web, kept as it is\r\n", "MyOwnKey=stays\r\n",
                       "RsWidth=320\r\n", "WmText=" + NEW_TEXT + "\r\n", "WmPosit=1\r\n",
                       "[Other]\r\nRsWidth=1\r\n"):
            if wanted not in text_saved:
                fail("the saved file lacks %r:\n%s" % (wanted, text_saved))

        out_dir = os.path.join(root, "out")
        os.makedirs(out_dir)
        run = subprocess.run([os.path.join(bin_dir, "DorvaneCmd"), "-s", "web.set", "-i",
                              os.path.join(source_dir, sample_name), "-o", out_dir],
                             capture_output=True, text=True, env=env, cwd=root)
        outputs = os.listdir(out_dir)
        if run.returncode != 0 or len(outputs) != 1:
            fail("DorvaneCmd with the saved file: status %d, outputs %s\n%s" %
                 (run.returncode, outputs, run.stdout))
        with open(os.path.join(out_dir, outputs[0]), "rb") as f:
            batch_bytes = f.read()
        if batch_bytes != last_bytes:
            fail("DorvaneCmd wrote %d bytes, the preview showed %d other bytes" %
                 (len(batch_bytes), len(last_bytes)))
        # An upload becomes the preview's source.
        browser.find_element(By.ID, "upload").send_keys(os.path.abspath(sample))
        wait.until(lambda b: b.find_element(By.ID, "source").get_attribute("value").startswith("upload:"))
        uploaded = wait_for_preview(last["gen"])
        name = browser.execute_script("return document.getElementById('preview-info').dataset.outputName")
        if name != sample_name or uploaded["width"] != 320:
            fail("the uploaded picture's preview: %s" % uploaded["info"])

        # Only what applies is shown: the chosen format's own setting, the
        # chosen kind of watermark's keys.
        shown = ("return arguments[0].filter(n =>"
                 " document.getElementsByName(n)[0].offsetParent !== null);")
        choose = ("const c = document.getElementsByName(arguments[0])[0]; c.value = arguments[1];"
                  " c.dispatchEvent(new Event('change', {bubbles: true}));")
        format_keys = ["JPEGQuality", "BmpColor", "PNGComp", "TIFFComp", "GIFColor", "PCXColor",
                       "TGAColor", "WebPQuality", "WebPLossless", "AVIFQuality", "AVIFSpeed",
                       "JXLQuality", "JXLEffort", "JPEGProgressive"]
        for fmt, own in (("2", ["PNGComp"]), ("7", []), ("4", ["GIFColor"]),
                         ("8", ["WebPQuality", "WebPLossless"]), ("9", ["AVIFQuality", "AVIFSpeed"]),
                         ("10", ["JXLQuality", "JXLEffort"]), ("0", ["JPEGQuality", "JPEGProgressive"])):
            browser.execute_script(choose, "OutputFormat", fmt)
            got = browser.execute_script(shown, format_keys)
            if got != own:
                fail("OutputFormat %s shows %s, not %s" % (fmt, got, own))
        for wm_type, own in (("1", ["WmImage"]), ("0", ["WmText"])):
            browser.execute_script(choose, "WmType", wm_type)
            got = browser.execute_script(shown, ["WmText", "WmImage"])
            if got != own:
                fail("WmType %s shows %s, not %s" % (wm_type, got, own))

        # A failed preview shows the batch's text and, under it, why.
        width = browser.find_element(By.NAME, "RsWidth")
        width.clear()
        width.send_keys("1")
        wanted = "Error resizing pictuers ...Why: the resize box 1x"
        try:
            wait.until(lambda _: preview_state()["failed"] and
                       preview_state()["info"].startswith(wanted))
        except Exception:  # noqa: BLE001 - the page's own words say why
            fail("a failed preview does not show its reason: " + preview_state()["info"])

        browser.quit()
        browser = None
        server.send_signal(signal.SIGINT)
        try:
            status = server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fail("DorvaneEdit did not stop on Ctrl-C (SIGINT)")
        server = None
        if status != 0:
            fail("DorvaneEdit ended with status %d on Ctrl-C" % status)
        left = os.listdir(env["TMPDIR"])
        if left:
            fail("DorvaneEdit left its private folder behind: %s" % left)
        print("PASSED: preview %dx%d -> %dx%d, saved %s, DorvaneCmd wrote the preview's %d bytes"
              % (first["width"], first["height"], last["width"], last["height"], saved_path,
                 len(batch_bytes)), flush=True)
    finally:
        if browser is not None:
            browser.quit()
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
