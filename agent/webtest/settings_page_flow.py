"""The settings page in a real browser against the real program.

The agent runs in the foreground on a temporary state folder; beside it, the local
settings server over that folder (webprobe --state-dir, as the settings command builds
it). Chromium pairs a phone from the page (the phone's part is played by curl with the
payload read from the page), renames and removes it, moves the photos folder and
watches the move finish, creates a profile (removed again with the profile command),
downloads the recovery key and opens it with age, and switches the language. It
takes screenshots of the main views in French and English into the given folder.

Usage: settings_page_flow.py <quillbrook> <webprobe> <work folder> <screenshot folder>
Exits 0 when every check passes; prints each failed check.
"""
import base64
import json
import os
import pty
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

failures = []
PASS = "une phrase de passe assez longue"


T0 = time.time()


def check(cond, what):
    if os.environ.get("QB_FLOW_TIMES"):
        print("%6.1f %s" % (time.time() - T0, what), flush=True)
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(fn, timeout=60, step=0.3):
    end = time.time() + timeout
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    return None


class Agent:
    """`quillbrook run` on the state folder, started and stopped as a service would be."""

    def __init__(self, program, state, log):
        self.program, self.state, self.log = program, state, log
        self.proc = None

    def start(self):
        out = open(self.log, "ab")
        env = dict(os.environ, LC_ALL="fr_FR.UTF-8")
        env.pop("QUILLBROOK_STATE_DIR", None)
        self.proc = subprocess.Popen([self.program, "run", "--state-dir", self.state],
                                     stdout=out, stderr=subprocess.STDOUT, env=env)
        return wait_for(lambda: "à l'écoute" in open(self.log, encoding="utf-8",
                                                     errors="replace").read()[self.mark:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    @property
    def mark(self):
        return getattr(self, "_mark", 0)

    def restart(self):
        self.stop()
        self._mark = os.path.getsize(self.log)
        return self.start()


def age_decrypt(path, passphrase):
    """age -d on a pseudo-terminal, answering its passphrase prompt; the plain text."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("age", ["age", "-d", path])
    out = b""
    answered = False
    while True:
        r, _, _ = select.select([fd], [], [], 60)
        if not r:
            break
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        out += data
        if not answered and b"passphrase" in out.lower():
            os.write(fd, passphrase.encode() + b"\n")
            answered = True
            out = b""
    _, st = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(st), out.decode("utf-8", "replace")


def main():
    program, webprobe, work, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    state = os.path.join(work, "etat")
    photos = os.path.join(work, "photos")
    moved = os.path.join(work, "ailleurs")
    downloads = os.path.join(work, "telechargements")
    os.makedirs(downloads)
    r = subprocess.run([program, "set-dest", "--state-dir", state, photos],
                       capture_output=True, text=True, env=dict(os.environ, LC_ALL="fr_FR.UTF-8"))
    if not check(r.returncode == 0, "set-dest: %s" % r.stderr):
        return 1
    cfg_path = os.path.join(state, "agent.json")
    cfg = json.load(open(cfg_path))
    cfg["listen_host"] = "127.0.0.1"
    cfg["port"] = free_port()
    json.dump(cfg, open(cfg_path, "w"))
    # A few files already filed, so that the move has something to copy and verify.
    day = os.path.join(photos, "Fernhollow", "Ancien", "2025", "2025-03-03")
    os.makedirs(day)
    for i in range(5):
        with open(os.path.join(day, "IMG_%d.jpg" % i), "wb") as f:
            f.write(os.urandom(200000))

    agent = Agent(program, state, os.path.join(work, "agent.log"))
    if not check(agent.start(), "agent started"):
        return 1
    probe = subprocess.Popen([webprobe, "--state-dir", state], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)

    def link(page="-"):
        probe.stdin.write("link %s\n" % page)
        probe.stdin.flush()
        return probe.stdout.readline().split()[1]

    try:
        first = probe.stdout.readline().split()[1]
        base = first.split("/open")[0]
        with Browser() as b:
            b.driver.execute_cdp_cmd("Page.setDownloadBehavior",
                                     {"behavior": "allow", "downloadPath": downloads})

            def go(path):
                b.open(base + path)
                p = b.problems()
                check(not p, "%s without policy violations or script errors: %s" % (path, p))

            def form(action, fields=None, button=None):
                """Fills and submits the visible form posting to action."""
                f = [e for e in b.driver.find_elements(By.CSS_SELECTOR,
                                                       'form[action="%s"]' % action)
                     if e.is_displayed()]
                if not check(f, "a visible form posts to " + action):
                    return
                for name, value in (fields or {}).items():
                    el = f[0].find_element(By.NAME, name)
                    el.clear()
                    el.send_keys(value)
                btn = (f[0].find_element(By.CSS_SELECTOR, button) if button else
                       f[0].find_element(By.CSS_SELECTOR, 'button[type="submit"]'))
                btn.click()
                wait_for(lambda: b.js("return document.readyState") == "complete", 30)

            def flash():
                return b.js("var f = document.querySelector('.flash[role=status]');"
                            " return f ? f.innerText : ''") or ""

            b.open(first)
            check(b.driver.current_url == base + "/", "the link lands on the settings")
            check(b.js("return document.documentElement.lang") == "fr", "page in French")
            b.driver.save_screenshot(os.path.join(shots, "fr-accueil.png"))

            # Pairing: the page's payload is what the phone scans.
            b.open(link("pair"))
            check(b.driver.current_url == base + "/pair", "pairing link lands on /pair")
            payload = b.js("var p = document.getElementById('pair-payload');"
                           " return p ? p.textContent : ''")
            check(b.js("var i = document.getElementById('pair-qr');"
                       " return !!i && i.complete && i.naturalWidth > 0"), "pairing QR shown")
            b.driver.save_screenshot(os.path.join(shots, "fr-appairage.png"))
            pl = json.loads(payload)
            pin = "sha256//" + base64.b64encode(bytes.fromhex(pl["spki_sha256"])).decode()
            r = subprocess.run(["curl", "-sS", "--http1.1", "--tlsv1.3", "-k", "--pinnedpubkey",
                                pin, "-w", "\n%{http_code}", "--data-binary", "@-",
                                "https://%s/v1/pair" % pl["addrs"][0]],
                               input=json.dumps({"pair_code": pl["pair_code"],
                                                 "device_name": "Pixel de Léa"}),
                               capture_output=True, text=True)
            check(r.stdout.endswith("\n200"), "phone paired with the page's code: %s %s"
                  % (r.stdout, r.stderr))
            go("/?t=devices")
            check("Pixel de Léa" in b.text(), "the paired phone appears after a reload")
            check(b.js("return document.querySelector('.sidebar a.current').innerText")
                  .strip().startswith("Appareils"), "devices tab current")
            b.driver.save_screenshot(os.path.join(shots, "fr-appareils.png"))

            # Rename, then remove it.
            form("device/rename", {"name": "Téléphone de Léa"})
            check("Appareil renommé" in flash(), "rename message (%r)" % flash())
            check(b.js("return document.querySelector('form[action=\"device/rename\"]"
                       " input[name=name]').value") == "Téléphone de Léa", "new name shown")
            form("revoke")
            check("Appareil retiré" in flash(), "revoke message (%r)" % flash())
            check(b.js("return document.querySelectorAll('.device.revoked').length") == 1,
                  "the removed phone is greyed")
            b.open(base + "/?t=devices")
            check(flash() == "", "the message shows once")

            # Move the photos folder and watch the move finish.
            go("/?t=folder")
            b.driver.save_screenshot(os.path.join(shots, "fr-dossier.png"))
            form("dest", {"dest": moved}, button='button[formaction="move"]')
            check("Déplacement des photos vers" in flash(), "move started (%r)" % flash())
            check("Déplacement des photos en cours" in b.text(), "move banner while running")
            # The settings command asks the service to restart; here the test is the
            # service manager.
            check(agent.restart(), "agent restarted for the move")

            def finished():
                b.driver.refresh()
                return "Déplacement terminé" in b.text()
            check(wait_for(finished, 60, 1), "the move finishes on the page")
            b.driver.save_screenshot(os.path.join(shots, "fr-deplacement.png"))
            check("5 fichier(s) vérifié(s)" in b.text(), "five files verified (%r)"
                  % b.text()[:300])
            form("move/ack")
            check("Déplacement terminé" not in b.text(), "acknowledged move banner gone")
            check(os.path.isdir(os.path.join(moved, "Fernhollow", "Ancien", "2025")),
                  "photos in the new folder")
            agent.stop()

            # A profile created from the page, then removed with the command.
            go("/?t=profiles")
            b.driver.find_element(By.CSS_SELECTOR, "#profiles details summary").click()
            form("profile/new", {"name": "Anne", "dest": os.path.join(work, "anne")})
            check("Profil « Anne » créé" in flash(), "profile created (%r)" % flash())
            check(b.js("return document.querySelector('.topbar .badge').innerText")
                  .strip() == "Anne", "the session works on the new profile")
            go("/?t=profiles")
            check("Anne" in b.text() and "Principal" in b.text(), "both profiles listed")
            b.driver.save_screenshot(os.path.join(shots, "fr-profils.png"))
            r = subprocess.run([program, "profile", "remove", "--state-dir", state, "Anne"],
                               capture_output=True, text=True,
                               env=dict(os.environ, LC_ALL="fr_FR.UTF-8"))
            check(r.returncode == 0, "profile remove: %s" % r.stderr)
            b.open(link())
            go("/?t=profiles")
            check("Anne" not in b.driver.find_element(By.CSS_SELECTOR, "#profiles").text,
                  "the removed profile is gone from the page")

            # The recovery key: a download that age opens with the passphrase.
            form("export", {"pass1": PASS, "pass2": PASS})
            key = os.path.join(downloads, "cle-quillbrook.age")
            check(wait_for(lambda: os.path.exists(key) and
                           not os.path.exists(key + ".crdownload"), 30),
                  "recovery key downloaded as cle-quillbrook.age")
            if os.path.exists(key):
                code, plain = age_decrypt(key, PASS)
                check(code == 0, "age -d opens the key (%d %s)" % (code, plain[-200:] if code else ""))
                check(cfg["agent_id"] in plain, "the key holds the agent's identifier")
                r = b.response(base + "/export")
                check(r is not None and r["headers"].get("cache-control") == "no-store"
                      and r["headers"].get("content-disposition")
                      == 'attachment; filename="cle-quillbrook.age"',
                      "the key comes as an attachment, never cached: %s" % r)
            go("/?t=profiles")
            check("sauvegardée" in b.text(), "the key shows as saved")

            # English, chosen on the page.
            b.driver.find_element(By.CSS_SELECTOR, 'input[name="lang"][value="en"]').click()
            form("language")
            check(b.js("return document.documentElement.lang") == "en", "page in English")
            check("Language saved." in flash(), "language message in English (%r)" % flash())
            for tab, name in (("home", "home"), ("devices", "devices"), ("folder", "folder"),
                              ("profiles", "profiles")):
                go("/?t=" + tab)
                b.driver.save_screenshot(os.path.join(shots, "en-%s.png" % name))
            b.open(link("pair"))
            b.driver.save_screenshot(os.path.join(shots, "en-pair.png"))
            check("Pair a phone" in b.text(), "pairing page in English")
    finally:
        probe.stdin.close()
        probe.wait(timeout=30)
        agent.stop()
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all settings page checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
