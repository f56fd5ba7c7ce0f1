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

async function launch(options) {
  const browser = patientPages(await puppeteer.launch({ protocolTimeout: 0, ...options }));
  const createContext = browser.createBrowserContext.bind(browser);
  browser.createBrowserContext = async (...args) => patientPages(await createContext(...args));
  return browser;
}

module.exports = { launch };
