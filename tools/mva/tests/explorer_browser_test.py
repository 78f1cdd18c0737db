"""The explorer's page in headless Chromium, driven by Selenium.

Builds a small stack with mva (the forged sample, a patch that hides an entry
and the sample's kinematics record, an archive that is skipped) and an older
build to diff against, serves it with `mva serve --port 0`, and walks the page
as a user would: the layer stack, a search for a file id, an entry, every
record's tab, the spell table sorted, a decoded record, the diff. Screenshots go to the working folder.

usage: explorer_browser_test.py MVA_BINARY   (run with Debian's /usr/bin/python3)
"""

import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

MVA = os.path.abspath(sys.argv[1])
OUT = os.getcwd()
WAIT = 60 if os.environ.get("MARROWVALE_SANITIZED") else 20


def mva(*args, cwd):
    subprocess.run([MVA, "-q", *args], cwd=cwd, check=True)


def kinematics_record():
    """Two tables of cycles whose vectors go round a circle: something to plot."""
    b = b"KTOM" + struct.pack("<I", 1)
    b += struct.pack("<I", 2) + struct.pack("<II", 5, 7) + struct.pack("<II", 6, 9)
    tables = {2: (9, 8), 3: (4, 5)}
    b += struct.pack("<I", len(tables))
    for table_id, (parameter, cycles) in tables.items():
        b += struct.pack("<III", table_id, parameter, cycles)
        for c in range(cycles):
            a = 2 * math.pi * c / cycles
            r = 1 + c / cycles
            b += struct.pack("<IB", c + 1, 3)  # both vectors present
            b += struct.pack("<fff", math.cos(a) * r, math.sin(a) * r, 0.1 * c)
            b += struct.pack("<fff", 0.5 * math.cos(a + 1), 0.5 * math.sin(a + 1), 0.0)
    return b


def build_fixture(root):
    """dats/: the sample, 00-patch.mva over 0E000004 and the kinematics record,
    a damaged archive; old/: another build to diff against."""
    dats = os.path.join(root, "dats")
    old = os.path.join(root, "old")
    os.makedirs(os.path.join(root, "core"))
    os.makedirs(os.path.join(root, "patch"))
    os.makedirs(os.path.join(root, "extra"))
    os.makedirs(dats)
    os.makedirs(old)
    mva("forge", "dats/assets.mva", cwd=root)
    with open(os.path.join(root, "core", "4D4F544B"), "wb") as f:
        f.write(kinematics_record())
    with open(os.path.join(root, "patch", "0E000004"), "wb") as f:
        f.write(b"a patched record 0E000004\n" * 4)
    # As many namespaces as the sample, and a name that sorts before it: on top.
    mva("pack", "--checksum", "dats/00-patch.mva", "eor/portal=patch", "marrowvale/core=core",
        cwd=root)
    with open(os.path.join(dats, "damaged.mva"), "wb") as f:
        f.write(b"MVA\0not an archive")
    mva("forge", "--seed", "2", "--omit", "0E000004", "old/assets.mva", cwd=root)
    with open(os.path.join(root, "extra", "0E0000AA"), "wb") as f:
        f.write(b"only in the old build")
    mva("pack", "old/extra.mva", "eor/portal=extra", cwd=root)
    return dats, old


class Server:
    def __init__(self, args, cwd):
        self.proc = subprocess.Popen([MVA, "serve", "--port", "0", *args], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        prefix = "mva: serving "
        if not line.startswith(prefix):
            raise AssertionError(f"mva serve printed {line!r}: {self.proc.stderr.read()}")
        self.url = line[len(prefix):]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1280,900"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)


def main():
    root = tempfile.mkdtemp(prefix="mva-explorer-")
    profile = tempfile.mkdtemp(prefix="mva-chromium-")
    server = None
    driver = None
    try:
        dats, old = build_fixture(root)
        server = Server(["dats", "--diff", "old", "dats"], cwd=root)
        driver = browser(profile)
        wait = WebDriverWait(driver, WAIT)

        def shot(name):
            driver.save_screenshot(os.path.join(OUT, name))

        # The layer stack, with the skipped archive and its reason.
        started = time.monotonic()
        driver.get(server.url)
        wait.until(EC.presence_of_element_located((By.ID, "layers")))
        print(f"layer stack shown {1000 * (time.monotonic() - started):.0f} ms after loading", flush=True)
        layers = driver.find_element(By.ID, "layers").text
        check(layers.index("00-patch.mva") < layers.index("assets.mva"), "00-patch.mva ranks first")
        check("damaged.mva" in driver.find_element(By.ID, "skipped").text, "the damaged archive is listed as skipped")
        # The one compression figure: the sample's portal namespace stores what mva ls says it does.
        listing = subprocess.run([MVA, "ls", "--namespace", "eor/portal", "dats/assets.mva"], cwd=root,
                                 capture_output=True, text=True, check=True).stdout
        share = listing.splitlines()[-1].rsplit("(", 1)[1].rstrip(")")
        check(share.endswith("%") and f"({share})" in layers,
              f"the layer stack shows the stored share as mva ls does ({share})")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#search-namespace option")) > 1)
        shot("layers.png")
        # The page's figures are mva's at the edges where floating point would round otherwise
        # (the rows of the Text tests of mva_test.cpp).
        figures = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import('/views.js').then(v => done([
              [v.storedShare(3, 2), v.storedShare(400, 49), v.storedShare(0, 9),
               v.storedShare(1, 1000000), v.storedShare('18446744073709551615', '9223372036854775807')],
              [v.size(1023), v.size(1025), v.size(1048575), v.size(1048576 * 1536 - 1)]]));""")
        check(figures == [["66.7%", "12.3%", "-", "100000000.0%", "50.0%"],
                          ["1023 B", "1.1 KiB", "1.0 MiB", "1.5 GiB"]],
              f"the page's sizes and stored shares are mva's: {figures}")

        # The merged view's first rows.
        started = time.monotonic()
        driver.get(server.url + "#/entries")
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#entry-table tbody tr")))
        print(f"first rows of the merged view shown {1000 * (time.monotonic() - started):.0f} ms after loading", flush=True)
        rows = driver.find_elements(By.CSS_SELECTOR, "#entry-table tbody tr")
        check(len(rows) == 6, f"6 keys in the merged view, not {len(rows)}")

        # Search a file id in any namespace: its one key opens.
        box = driver.find_element(By.ID, "search-id")
        box.clear()
        box.send_keys("0E000004\n")
        wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "#entry h2"), "eor/portal:0x0E000004"))
        holders = driver.find_element(By.ID, "holders").text
        check("wins 1. 00-patch.mva" in holders and "hidden" in holders,
              "the entry shows the patch winning over the sample")
        check("compressed,checksum" in holders, "the patch's flags read as mva ls writes them")
        check(driver.find_element(By.ID, "checksum-state").text.startswith("verified"),
              "the patch's checksum is verified")
        check("a patched record" in driver.find_element(By.ID, "hex").text, "the hex view shows the payload")
        check(driver.find_element(By.ID, "download").get_attribute("href").endswith(
            "/api/payload?namespace=eor%2Fportal&id=0x0E000004"), "the download link names the key")
        shot("entry.png")

        # The spell table, sorted by name both ways.
        driver.find_element(By.ID, "nav-spells").click()
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#spell-table tbody tr")))

        def names():
            return [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#spell-table tbody tr td:nth-child(2)")]

        header = driver.find_element(By.CSS_SELECTOR, "#spell-table th[data-key='name']")
        header.click()
        ascending = names()
        check(len(ascending) == 300, f"300 spells, not {len(ascending)}")
        check(ascending == sorted(ascending, key=str.lower) or ascending == sorted(ascending),
              "sorted by name")
        header.click()
        check(names() == list(reversed(ascending)), "sorted by name, descending")
        driver.find_element(By.ID, "spell-filter").send_keys(ascending[0][:4])
        filtered = names()
        check(0 < len(filtered) < 300 and ascending[0] in filtered, "the filter keeps matching spells")
        driver.find_element(By.ID, "spell-filter").clear()
        header.click()
        shot("spells.png")

        # Every record's tab shows its record and no error banner.
        tabs = [a.get_attribute("id")[len("nav-"):]
                for a in driver.find_elements(By.CSS_SELECTOR, "nav a[data-view='record']")]
        check("kinematics" in tabs, f"a tab for every record: {tabs}")
        for name in tabs:
            driver.find_element(By.ID, f"nav-{name}").click()
            wait.until(lambda d: d.find_elements(By.ID, name) or d.find_element(By.ID, "error").is_displayed())
            banner = driver.find_element(By.ID, "error")
            check(not banner.is_displayed() and driver.find_elements(By.ID, name),
                  f"the {name} tab shows its record: {banner.text!r}")

        # Records by key, the chat poses with a resolved token, the kinematics plot.
        driver.get(server.url + "#/record?name=chatpose")
        token = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#pose-table tbody td"))).text
        driver.find_element(By.ID, "emote-token").send_keys(token)
        check(token in driver.find_element(By.ID, "emote-result").text and "pose" in driver.find_element(By.ID, "emote-result").text,
              "a token resolves to its pose")
        # Names that every object inherits are no token and no view.
        driver.find_element(By.ID, "emote-token").clear()
        driver.find_element(By.ID, "emote-token").send_keys("constructor")
        check(driver.find_element(By.ID, "emote-result").text == "No such token.",
              f"'constructor' is no token: {driver.find_element(By.ID, 'emote-result').text!r}")
        driver.get(server.url + "#/constructor")
        wait.until(EC.presence_of_element_located((By.ID, "layers")))
        check(not driver.find_element(By.ID, "error").is_displayed(), "an unknown view shows the layers")
        driver.get(server.url + "#/decode?namespace=marrowvale/core&id=4D4F544B")
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#kinematics svg.plot")))
        check(len(driver.find_elements(By.CSS_SELECTOR, "#kinematics svg.plot line.vec")) == 2 * (8 + 5),
              "every vector is plotted")
        shot("kinematics.png")
        driver.get(server.url + "#/record?name=chargen")
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#chargen ul.tree details")))

        # The diff.
        driver.get(server.url + "#/layers")
        wait.until(EC.visibility_of_element_located((By.ID, "nav-diff")))
        driver.find_element(By.ID, "nav-diff").click()
        wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "#diff-table tbody tr")))
        diff = driver.find_element(By.ID, "diff-table").text
        check("eor/portal:0x0E000004" in diff and "added" in diff, "the diff lists the added key")
        check("changed" in diff, "the diff lists changed keys")
        check("0x0E0000AA" in diff and "cannot express" in diff, "the diff says what a patch cannot express")
        shot("diff.png")

        # An error panel, not a broken page, for a key that no layer holds.
        driver.get(server.url + "#/entry?namespace=eor/portal&id=0E0000FF")
        panel = wait.until(EC.visibility_of_element_located((By.ID, "error")))
        check(panel.text == "Error 404: no layer holds eor/portal:0x0E0000FF",
              f"a missing key shows the API's error, and nothing else: {panel.text!r}")

        # Nothing was blocked by the content security policy, nothing threw.
        logs = [e for e in driver.get_log("browser") if e["level"] == "SEVERE" and "/api/entry?" not in e["message"]]
        check(not logs, f"no error in the console: {json.dumps(logs)}")
    finally:
        if driver:
            driver.quit()
        if server:
            status = server.stop()
            check(status == 0, f"mva serve ends with status 0 on SIGTERM, not {status}")
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        return 1
    print(f"screenshots in {OUT}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
