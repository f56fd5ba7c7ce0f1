// Chromium driven by puppeteer-core logs alice in on the webmail of a host
// that does not keep her mailbox and follows the hand-over: the login
// answers with a redirect to her storage server carrying a ticket, and the
// webmail there shows her INBOX with SUBJECT.  Environment: START (the
// webmail URL printed for host 2), RULES (the host resolver rules printed
// with it), HOME (her storage server's name), USER, PASS, SUBJECT.
const path = require('path');
const { launch, frameNamed } = require(path.join(__dirname, '..', 'web', 'browser_util.js'));

(async () => {
  const { START, RULES, HOME, USER, PASS, SUBJECT } = process.env;
  const browser = await launch([`--host-resolver-rules=${RULES}`]);
  let failed = false;
  try {
    const page = await browser.newPage();
    const seen = [];
    page.on('response', (r) => seen.push(`${r.status()} ${r.url()}`));
    await page.goto(START, { waitUntil: 'load' });
    await page.waitForSelector('input[name=name]');
    await page.type('input[name=name]', USER);
    await page.type('input[name=passwd]', PASS);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[type=submit]')]);

    const ticket = seen.find((s) => /^30[1-3] /.test(s) && new URL(s.split(' ')[1]).host === new URL(START).host);
    const arrival = seen.find((s) => new URL(s.split(' ')[1]).hostname === HOME && /type=tlogin&name=[0-9A-F]{14}/.test(s));
    if (!ticket || !arrival) throw new Error(`no hand-over with a ticket: ${JSON.stringify(seen)}`);
    const here = new URL(page.url()).hostname;
    if (here !== HOME) throw new Error(`ended on ${page.url()}, not on ${HOME}`);

    const list = await frameNamed(page, 'FR2');
    await list.waitForSelector('tr.row');
    const subjects = await list.$$eval('td.subject a', (as) => as.map((a) => a.textContent));
    if (!subjects.some((s) => s.includes(SUBJECT))) throw new Error(`subject not listed: ${JSON.stringify(subjects)}`);
    console.log(`ok: ${arrival} -> ${page.url()}, ${subjects.length} messages`);
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
