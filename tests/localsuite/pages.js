// Chromium driven by puppeteer-core opens each page the local suite printed,
// as a browser on the same machine does (no host mapping: names below
// .localhost are this machine), and follows its redirects; each must end in
// a 200.  Environment: PAGES, a JSON list of {url, user, pass}.
const { launch } = require('../web/browser_util.js');

(async () => {
  const pages = JSON.parse(process.env.PAGES);
  const browser = await launch(['--disable-quic'], { acceptInsecureCerts: true });
  let failed = false;
  try {
    for (const p of pages) {
      const page = await browser.newPage();
      if (p.user) await page.authenticate({ username: p.user, password: p.pass });
      try {
        const r = await page.goto(p.url, { waitUntil: 'load' });
        const hops = r.request().redirectChain().map((q) => q.url());
        console.log(`${r.status()} ${p.url} -> ${r.url()} (${hops.length} redirects)`);
        if (r.status() !== 200) failed = true;
      } catch (e) {
        console.log(`FAIL ${p.url}: ${e.message}`);
        failed = true;
      }
      await page.close();
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
