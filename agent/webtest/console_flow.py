"""Browser flow of the remote console on a fresh state folder of a storage box: plain
HTTP sent on to HTTPS, the first setup, sign-in and its cookie, sign-out, the idle
limit (on the probe's clock) and the throttle after five wrong passwords.

Usage: console_flow.py <webprobe>
Exits 0 when every check passes; prints each failed check.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from harness import Browser  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def main():
    state = tempfile.mkdtemp(prefix="qb-console-")
    env = dict(os.environ, QUILLBROOK_DOCKER="1")
    env.pop("QUILLBROOK_QNAP", None)
    env.pop("QUILLBROOK_DSM", None)
    probe = subprocess.Popen([sys.argv[1], "console", state], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        base = probe.stdout.readline().split()[1]
        plain = base.replace("https://", "http://")

        def advance(seconds):
            probe.stdin.write("advance %d\n" % seconds)
            probe.stdin.flush()
            probe.stdout.readline()

        with Browser(insecure=True) as b:
            def sign_in(password):
                b.open(base + "/login")
                b.driver.find_element("id", "password").send_keys(password)
                b.submit("signin")

            # Typed without https: sent on to HTTPS on the same port, then to the sign-in.
            b.open(plain + "/")
            check(b.driver.current_url == base + "/login",
                  "plain HTTP lands on the HTTPS sign-in (at %s)" % b.driver.current_url)
            check(b.js("return !!document.getElementById('name')"), "first setup offered")
            p = b.problems()
            check(not p, "sign-in page without violations or errors: %s" % p)

            # Two passwords that differ are refused; then the setup succeeds.
            d = b.driver
            d.find_element("id", "name").send_keys("Famille")
            d.find_element("id", "password").send_keys("famille-secret")
            d.find_element("id", "password2").send_keys("famille-autre")
            b.submit("create")
            check("les deux mots de passe diffèrent" in b.text(), "differing passwords refused")
            d.find_element("id", "name").send_keys("Famille")
            d.find_element("id", "password").send_keys("famille-secret")
            d.find_element("id", "password2").send_keys("famille-secret")
            b.submit("create")
            check("Profil créé" in b.text(), "first profile created (%r)" % b.text()[:200])

            # Sign-in with the new password.
            sign_in("famille-secret")
            check(d.current_url == base + "/", "signed in lands on / (at %s)" % d.current_url)
            check("Réglages /" in b.text(), "settings page shown")
            c = b.cookies().get("quillbrook_session")
            check(c is not None, "session cookie set")
            if c:
                check(c.get("secure") is True, "cookie Secure")
                check(c.get("httpOnly") is True, "cookie HttpOnly")
                check(c.get("sameSite") == "Strict", "cookie SameSite Strict (%s)" % c.get("sameSite"))
                check("expiry" not in c, "cookie ends with the browser")

            # Sign-out ends the session.
            b.submit("logout")
            check(d.current_url == base + "/login", "signed out lands on /login")
            b.open(base + "/")
            check(d.current_url == base + "/login", "no session after sign-out")

            # Twelve hours and a second unused end a session.
            sign_in("famille-secret")
            check(d.current_url == base + "/", "signed in again")
            advance(12 * 3600 + 1)
            b.open(base + "/")
            check(d.current_url == base + "/login", "idle session ended (at %s)" % d.current_url)

            # Five wrong passwords, then the throttle.
            for i in range(5):
                sign_in("pas-le-bon-%d" % i)
                check("Mot de passe incorrect." in b.text(), "wrong password %d refused" % (i + 1))
            sign_in("famille-secret")
            check("Trop d'essais : réessayer dans quelques minutes." in b.text(),
                  "sixth attempt throttled (%r)" % b.text()[:200])
            check(d.current_url == base + "/login", "throttled attempt does not sign in")
    finally:
        probe.stdin.close()
        probe.wait(timeout=30)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all console browser checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
