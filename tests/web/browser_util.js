// What the browser scripts of the tests share: Chromium started by
// puppeteer-core with the tests' switches, and frames of framed pages.
const puppeteer = require('./browser.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function launch(extraArgs = [], options = {}) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    ...options,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...extraArgs],
  });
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

module.exports = { sleep, launch, frameNamed, clickInto };
