// What the browser scripts of the tests share: Chromium started by
// puppeteer-core with the tests' switches, and a frame found by its name
// once the page has made it.
const puppeteer = require('puppeteer-core');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function launch(extraArgs = []) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

async function frameNamed(page, name) {
  for (let i = 0; i < 200; i++) {
    const f = page.frames().find((x) => x.name() === name);
    if (f) return f;
    await sleep(50);
  }
  throw new Error(`no frame ${name}`);
}

module.exports = { launch, frameNamed, sleep };
