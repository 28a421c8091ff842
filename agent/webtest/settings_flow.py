"""Browser flow of the settings server: single-use link, session cookie, static files
with their headers, and the hostile-values page rendering as text.

Usage: settings_flow.py <webprobe> <styled page> <hostile page>
Exits 0 when every check passes; prints each failed check.
"""
import subprocess
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from harness import Browser  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def main():
    probe = subprocess.Popen([sys.argv[1], sys.argv[2], sys.argv[3]], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        link = probe.stdout.readline().split()[1]
        fixture = probe.stdout.readline().split()[1]
        base = link.split("/open")[0]
        with Browser() as b:
            # The link signs in and lands on the settings root.
            b.open(link)
            check(b.driver.current_url == base + "/", "link lands on / (at %s)" % b.driver.current_url)
            c = b.cookies().get("quillbrook_session")
            check(c is not None, "session cookie set")
            if c:
                check(c.get("httpOnly") is True, "cookie HttpOnly")
                check(c.get("sameSite") == "Strict", "cookie SameSite Strict (%s)" % c.get("sameSite"))
                check("expiry" not in c, "cookie ends with the browser")
                check(c.get("path") == "/", "cookie path /")
                check(len(c.get("value", "")) == 48, "cookie holds a 48-digit identifier")
                check("quillbrook_session" not in (b.js("return document.cookie") or ""),
                      "scripts cannot read the cookie")
            # A second use of the same link is refused.
            b.open(link)
            check("lien expiré" in b.text(), "second use refused (%r)" % b.text()[:80])
            # The style sheet with the session's cookie.
            b.open(base + "/static/charte.css")
            r = b.response(base + "/static/charte.css")
            check(r and r["status"] == 200, "style sheet served with a session")
            if r:
                check(r["headers"].get("cache-control") == "no-cache", "style sheet no-cache")
                check("frame-ancestors 'none'" in r["headers"].get("content-security-policy", ""),
                      "policy on static files")
            b.driver.delete_all_cookies()
            b.open(base + "/static/charte.css")
            check("session absente" in b.text(), "no session, no style sheet")

            # A page of the style: sheet, font and logo load with their headers, the
            # font is in use, nothing violates the policy.
            b.open(fixture + "/page")
            loaded = b.js("return document.fonts.ready.then(function () {"
                          " return document.fonts.check('16px Exo'); })")
            check(loaded is True, "Exo font loaded")
            check(b.js("var i = document.getElementById('logo');"
                       " return i.complete && i.naturalWidth > 0") is True, "logo shown")
            check(b.js("return getComputedStyle(document.documentElement)"
                       ".getPropertyValue('--primary').trim()") == "#4572A7", "tokens applied")
            check("Exo" in b.js("return getComputedStyle(document.getElementById('text')).fontFamily"),
                  "text uses Exo")
            want = {
                "/static/charte.css": ("text/css; charset=utf-8", "no-cache"),
                "/static/exo.woff2": ("font/woff2", "private, max-age=86400"),
                "/static/brightmoor-logo.png": ("image/png", "private, max-age=86400"),
            }
            for path, (ctype, cache) in want.items():
                r = b.response(fixture + path)
                check(r is not None and r["status"] == 200, path + " loaded by the page")
                if r:
                    check(r["headers"].get("content-type") == ctype, path + " type")
                    check(r["headers"].get("cache-control") == cache, path + " cache")
            p = b.problems()
            check(not p, "styled page without violations or errors: %s" % p)
            b.driver.save_screenshot(sys.argv[4] if len(sys.argv) > 4 else "/tmp/qb-page.png")

            # Every hostile value at every interpolation point stays text.
            b.open(fixture + "/hostile")
            check(not b.alert_open(), "no alert on the hostile page")
            check(b.js("return document.scripts.length") == 0, "no script element injected")
            check(b.js("return Array.from(document.querySelectorAll('*')).filter(function (e) {"
                       " return Array.from(e.attributes).some(function (a) {"
                       " return a.name.indexOf('on') === 0; }); }).length") == 0,
                  "no event-handler attribute injected")
            check(b.js("return Array.from(document.querySelectorAll('[href],[src],[action]'))"
                       ".filter(function (e) { var u = e.href || e.src || e.action || '';"
                       " return /^\\s*(javascript|vbscript):/i.test(u); }).length") == 0,
                  "no script address survives")
            check(b.js("return document.querySelectorAll('p').length") >= 34,
                  "every hostile row rendered")
            # Hostile values inside the base64 part of an image address make addresses
            # that do not load; that is the browser refusing them, not a fault.
            p = b.problems(ignore=("net::ERR_INVALID_URL",))
            check(not p, "hostile page without violations or errors: %s" % p)
    finally:
        probe.stdin.close()
        probe.wait(timeout=30)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all browser checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
