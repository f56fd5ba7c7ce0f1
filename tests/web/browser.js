// Chromium for the page tests: puppeteer-core without time limits of its
// own, so a busy machine only makes a page test slower; a test that hangs is
// stopped by its ctest time-out.
const puppeteer = require('puppeteer-core');

function patientPages(owner) {
  const newPage = owner.newPage.bind(owner);
  owner.newPage = async (...args) => {
    const page = await newPage(...args);
    page.setDefaultTimeout(0);
    return page;
  };
  return owner;
}

function patientBrowser(browser) {
  patientPages(browser);
  const createContext = browser.createBrowserContext.bind(browser);
  browser.createBrowserContext = async (...args) => patientPages(await createContext(...args));
  return browser;
}

async function launch(options) {
  return patientBrowser(await puppeteer.launch({ protocolTimeout: 0, ...options }));
}

// A browser another process started (its DevTools address in options).
async function connect(options) {
  return patientBrowser(await puppeteer.connect({ protocolTimeout: 0, ...options }));
}

module.exports = { launch, connect };
