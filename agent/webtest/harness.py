"""Headless Chromium for the web faces' tests, driven through Debian's chromedriver.

A Browser starts a fresh Chromium (its own profile folder, no network services of its
own), records every Content-Security-Policy violation and script error of every page,
and reads cookies and the response headers the pages were served with.
"""
import json
import shutil
import tempfile

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Runs in every page before its own content: collects policy violations and errors.
_WATCH = """
window.__csp = [];
window.__errors = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
});
window.addEventListener('error', function (e) {
  if (e.message) window.__errors.push(String(e.message));
});
"""


class Browser:
    def __init__(self, lang="fr-FR,fr", insecure=False):
        self.profile = tempfile.mkdtemp(prefix="qb-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1200,900",
                  "--user-data-dir=" + self.profile):
            opts.add_argument(a)
        # The remote console's certificate is its own, made at each start.
        if insecure:
            opts.add_argument("--ignore-certificate-errors")
        # The pages' own language, French, unless a test asks for another.
        opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.set_page_load_timeout(30)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": _WATCH})
        self.driver.execute_cdp_cmd("Network.enable", {})
        self._responses = {}
        self._console = []

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self, url):
        self.driver.get(url)
        self._drain()
        return self

    def submit(self, element_id, timeout=30):
        """Clicks the element that sends a form and waits for the page that answers: a
        click returns once the event is dispatched, not when the next page has come."""
        page = self.driver.find_element("tag name", "html")
        self.driver.find_element("id", element_id).click()

        def replaced(driver):
            try:
                page.is_enabled()
            except WebDriverException:
                pass  # stale, or (mid-navigation) no longer in the document the driver sees
            else:
                return False
            try:
                return driver.execute_script("return document.readyState") == "complete"
            except WebDriverException:
                return False  # the next page is not there yet

        WebDriverWait(self.driver, timeout).until(replaced)
        self._drain()
        return self

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self):
        return self.js("return document.body ? document.body.innerText : ''")

    def cookies(self):
        return {c["name"]: c for c in self.driver.get_cookies()}

    def _drain(self):
        for e in self.driver.get_log("performance"):
            m = json.loads(e["message"])["message"]
            if m.get("method") == "Network.responseReceived":
                resp = m["params"]["response"]
                self._responses[resp["url"]] = {
                    "status": resp["status"],
                    "headers": {k.lower(): v for k, v in resp["headers"].items()},
                    "mime": resp.get("mimeType", ""),
                }
        for e in self.driver.get_log("browser"):
            self._console.append(e)

    def response(self, url):
        """The status and headers (lower-case names) of the last answer for url."""
        self._drain()
        return self._responses.get(url)

    def problems(self, ignore=()):
        """Policy violations, script errors and severe console lines of the current page;
        console lines holding one of the `ignore` texts are left out."""
        self._drain()
        out = ["csp: " + v for v in (self.js("return window.__csp || []") or [])]
        out += ["error: " + v for v in (self.js("return window.__errors || []") or [])]
        out += ["console: " + e["message"] for e in self._console
                if e.get("level") == "SEVERE" and "favicon.ico" not in e["message"]
                and "status of 40" not in e["message"]
                and not any(i in e["message"] for i in ignore)]
        self._console = []
        return out

    def alert_open(self):
        try:
            self.driver.switch_to.alert
            return True
        except NoAlertPresentException:
            return False
