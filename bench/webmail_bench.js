// Chromium (puppeteer-core) times two webmails in interleaved rounds:
// "login" from the submit of the login form to the first rows of the list,
// "open" from the click on the newest message to its body.  Each round
// uses a fresh browser context (no cookies, a new session).  Prints one
// line "<side> <login|open> <ms>" per measurement.  Environment: SIDES
// (JSON list of {name, url, user, pass, kind: ours|roundcube}), ROUNDS,
// HOST (our host name, mapped to 127.0.0.1).
const puppeteer = require('puppeteer-core');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function frameWith(page, name, sel) {
  for (let i = 0; i < 2000; i++) {
    const f = page.frames().find((x) => x.name() === name);
    if (f && (await f.$(sel).catch(() => null))) return f;
    await sleep(5);
  }
  throw new Error(`no ${sel} in frame ${name}`);
}

async function ours(page, side) {
  await page.goto(side.url, { waitUntil: 'load' });
  await page.waitForSelector('input[name=name]');
  await page.type('input[name=name]', side.user);
  await page.type('input[name=passwd]', side.pass);
  let t0 = Date.now();
  await page.click('input[type=submit]');
  const list = await frameWith(page, 'FR2', 'tr.row td.subject a');
  const login = Date.now() - t0;
  const reader = page.frames().find((x) => x.name() === 'FR4');
  t0 = Date.now();
  await Promise.all([reader.waitForNavigation({ waitUntil: 'domcontentloaded' }),
                     list.click('tr.row td.subject a')]);
  await frameWith(page, 'FR4', '#body');
  return [login, Date.now() - t0];
}

async function roundcube(page, side) {
  await page.goto(side.url, { waitUntil: 'load' });
  await page.waitForSelector('#rcmloginuser');
  await page.type('#rcmloginuser', side.user);
  await page.type('#rcmloginpwd', side.pass);
  let t0 = Date.now();
  await page.click('#rcmloginsubmit');
  await page.waitForSelector('#messagelist tbody tr', { timeout: 120000 });
  const login = Date.now() - t0;
  t0 = Date.now();
  await page.click('#messagelist tbody tr:first-child td.subject');
  for (let i = 0; ; i++) {
    const f = page.frames().find((x) => x.name() === 'messagecontframe');
    if (f && (await f.$('#messagebody').catch(() => null))) break;
    if (i > 24000) throw new Error('no message body');
    await sleep(5);
  }
  return [login, Date.now() - t0];
}

(async () => {
  const sides = JSON.parse(process.env.SIDES);
  const rounds = parseInt(process.env.ROUNDS, 10);
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--window-size=1280,1000',
           `--host-resolver-rules=MAP ${process.env.HOST} 127.0.0.1`],
  });
  try {
    for (let r = 0; r < rounds; r++) {
      for (const side of sides) {
        const ctx = await (browser.createBrowserContext || browser.createIncognitoBrowserContext).call(browser);
        const page = await ctx.newPage();
        await page.setViewport({ width: 1280, height: 1000 });
        try {
          const [login, open] = side.kind === 'ours' ? await ours(page, side) : await roundcube(page, side);
          console.log(`${side.name} login ${login}`);
          console.log(`${side.name} open ${open}`);
        } catch (e) {
          console.log(`${side.name} failed: ${e.message}`);
        }
        await ctx.close();
      }
    }
  } finally {
    await browser.close();
  }
})();
