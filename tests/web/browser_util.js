// What the browser scripts of the tests share: Chromium started by
// puppeteer-core with the tests' switches (or the one the test process
// shares among its scripts), and frames of framed pages.
const puppeteer = require('./browser.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function launch(extraArgs = [], options = {}) {
  if (process.env.VALMORA_BROWSER) return joinShared(extraArgs, options);
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    ...options,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// The Chromium that the test process started once for all its scripts
// (browser_serve.js; its DevTools address in VALMORA_BROWSER, its switches
// in VALMORA_BROWSER_ARGS).  The script's pages open in a browser context
// of its own, so no cookie, cache or login of another script reaches them,
// and its close ends that context and leaves the browser running.
async function joinShared(extraArgs, options) {
  const started = JSON.parse(process.env.VALMORA_BROWSER_ARGS || '[]');
  for (const a of extraArgs) {
    if (!started.includes(a)) throw new Error(`the shared browser was started without ${a}`);
  }
  const browser = await puppeteer.connect({
    browserWSEndpoint: process.env.VALMORA_BROWSER,
    acceptInsecureCerts: !!options.acceptInsecureCerts,
  });
  const contexts = [await browser.createBrowserContext()];
  return {
    newPage: () => contexts[0].newPage(),
    pages: () => contexts[0].pages(),
    createBrowserContext: async (...args) => {
      const c = await browser.createBrowserContext(...args);
      contexts.push(c);
      return c;
    },
    close: async () => {
      for (const c of contexts) if (!c.closed) await c.close();
      await browser.disconnect();
    },
  };
}

// The frame named name of page, once it is there (a navigation may
// replace the frame object, so callers ask again after one).
function frameNamed(page, name) {
  return page.waitForFrame((f) => f.name() === name);
}

// Clicks sel in the frame named from and returns the frame named to once
// the page the click loads there is in (and holds waitSel, when given).
async function clickInto(page, from, sel, to, waitSel) {
  const a = await frameNamed(page, from);
  const b = await frameNamed(page, to);
  await Promise.all([b.waitForNavigation({ waitUntil: 'load' }), a.click(sel)]);
  const g = await frameNamed(page, to);
  if (waitSel) await g.waitForSelector(waitSel);
  return g;
}

// The end of every script: body run, what it throws printed (its message
// after "FAIL: ", or the whole error with whole set), the browser closed
// either way, and the process ended with 1 after a throw, else 0.
async function run(browser, body, { whole = false } = {}) {
  let failed = false;
  try {
    await body();
  } catch (e) {
    console.error(whole ? e : `FAIL: ${e.message}`);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

module.exports = { sleep, launch, run, frameNamed, clickInto };
