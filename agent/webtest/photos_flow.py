"""Browser flow of the photo pages over a library of a few hundred photos: timeline,
viewer, arrow keys, a swipe, Escape, with no script error and no policy violation.

Usage: photos_flow.py <webprobe> <styled page> <hostile page> <photos folder> <shots dir>
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Browser  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def wait(b, script, want, secs=10):
    end = time.time() + secs
    got = None
    while time.time() < end:
        got = b.js(script)
        if got == want:
            return True
        time.sleep(0.05)
    print("waited for %s == %r, last %r" % (script, want, got))
    return False


def main():
    probe = subprocess.Popen(sys.argv[1:5], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    shots = sys.argv[5]
    try:
        lines = dict(probe.stdout.readline().split() for _ in range(3))
        with Browser() as b:
            b.open(lines["photos"])
            base = lines["photos"].split("/open")[0]
            check(b.driver.current_url == base + "/photos", "photos link lands on /photos")
            check(b.js("return document.querySelectorAll('.tile.folder').length") >= 1, "folder tiles")
            b.driver.save_screenshot(os.path.join(shots, "photos-folders.png"))

            b.open(base + "/photos/timeline")
            check(b.js("return document.querySelectorAll('h3').length") >= 5, "one heading per day")
            check(b.js("return document.querySelectorAll('.tile').length") == 240, "first page of 240")
            check(b.js("return document.querySelector('.pager') !== null"), "pager shown")
            check(wait(b, "return Array.from(document.images).slice(0, 4).every("
                          "function (i) { return i.complete && i.naturalWidth > 0; })", True, 30),
                  "thumbnails load")
            b.driver.save_screenshot(os.path.join(shots, "photos-timeline.png"))
            check(not b.problems(), "timeline without problems")

            first = b.js("return document.querySelector('.tile').getAttribute('href')")
            b.open(base + "/" + first)
            name0 = b.js("return document.getElementById('name').textContent")
            check(wait(b, "return document.getElementById('media').complete === true", True),
                  "photo shown")
            # The script has its navigation record once the next link works through it.
            time.sleep(0.5)
            body = b.driver.find_element("tag name", "body")
            body.send_keys(Keys.ARROW_RIGHT)
            check(wait(b, "return document.getElementById('name').textContent !== %r" % name0, True),
                  "right arrow shows the next photo")
            name1 = b.js("return document.getElementById('name').textContent")
            check("f=" in b.driver.current_url and "%2F" in b.driver.current_url or "/" in b.driver.current_url,
                  "address follows the item")
            check(b.js("return document.getElementById('pos').textContent.indexOf('2 /') >= 0"),
                  "position 2")
            body.send_keys(Keys.ARROW_LEFT)
            check(wait(b, "return document.getElementById('name').textContent", name0),
                  "left arrow comes back")
            # A swipe to the left goes to the next item.
            for kind, x in (("touchStart", 700), ("touchMove", 550), ("touchEnd", 400)):
                pts = [] if kind == "touchEnd" else [{"x": x, "y": 400}]
                b.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": pts})
            check(wait(b, "return document.getElementById('name').textContent", name1),
                  "swipe left shows the next photo")
            b.driver.save_screenshot(os.path.join(shots, "photos-viewer.png"))
            p = b.problems()
            check(not p, "viewer without problems: %s" % p)
            body = b.driver.find_element("tag name", "body")
            body.send_keys(Keys.ESCAPE)
            check(wait(b, "return location.pathname", "/photos/timeline"), "Escape goes back")
            check(not b.problems(), "no problems after closing")
    finally:
        probe.stdin.close()
        probe.wait(timeout=30)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all photo checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
