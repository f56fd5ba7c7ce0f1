// What the browser scripts of the tests share: Chromium started by
// puppeteer-core with the tests' switches, and a frame found by its name
// once the page has made it.
const puppeteer = require('./browser.js');

function launch(extraArgs = []) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

function frameNamed(page, name) {
  return page.waitForFrame((f) => f.name() === name);
}

module.exports = { launch, frameNamed };
