"""One Chromium for every browser script a test process runs: started once
(browser_serve.js) instead of once per script, the scripts join it through
launch() of browser_util.js, each in a browser context of its own.

    BROWSER = browser_fixture.SharedBrowser(node_modules, switches)
    ...   # node scripts started with os.environ join it
    BROWSER.close()

switches are the ones the scripts ask launch() for (a script asking for one
the browser lacks fails at once).  The browser ends with the test process
however that ends: its standard input closes.
"""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


class SharedBrowser:
    def __init__(self, node_modules, switches):
        env = dict(os.environ, NODE_PATH=node_modules)
        env.pop("VALMORA_BROWSER", None)
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "browser_serve.js")] + switches,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        address = self.proc.stdout.readline().decode().strip()
        if not address.startswith("ws://"):
            self.close()
            raise RuntimeError("the shared browser did not start")
        os.environ["VALMORA_BROWSER"] = address
        os.environ["VALMORA_BROWSER_ARGS"] = json.dumps(switches)

    def close(self):
        os.environ.pop("VALMORA_BROWSER", None)
        os.environ.pop("VALMORA_BROWSER_ARGS", None)
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
