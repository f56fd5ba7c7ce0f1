// Chromium driven by puppeteer-core uses the webmail at the URL the local
// suite printed, as a browser on the same machine does.  STEP=send: USER
// logs in, writes to TO with SUBJECT and BODY from the menu's new message
// and sends; the success page must follow.  STEP=read: USER logs in, finds
// SUBJECT in the list and opens it; the body must hold BODY.
// Environment: URL, STEP, USER, PASS, TO, SUBJECT, BODY; RULES, when set,
// the host resolver rules that give the browser the hosts' names.

const { launch, frameNamed, clickInto } = require(require('path').join(__dirname, '../web/browser_util.js'));

(async () => {
  const { URL, STEP, USER, PASS, TO, SUBJECT, BODY, RULES } = process.env;
  const browser = await launch(['--disable-quic'].concat(RULES ? [`--host-resolver-rules=${RULES}`] : []));
  let failed = false;
  try {
    const page = await browser.newPage();
    await page.goto(URL, { waitUntil: 'load' });
    await page.waitForSelector('input[name=name]');
    await page.type('input[name=name]', USER);
    await page.type('input[name=passwd]', PASS);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[type=submit]')]);
    if (STEP === 'send') {
      let f = await clickInto(page, 'FR1', '#newmail', 'FR4', '#compose');
      await f.type('#to', TO);
      await f.type('#sub', SUBJECT);
      await f.type('#body', BODY);
      f = await clickInto(page, 'FR4', '#send', 'FR4', 'p.msg');
      const msg = await f.$$eval('p.msg', (ps) => ps.map((p) => p.textContent));
      if (!msg.includes('メール送信が完了しました')) throw new Error(`after send: ${JSON.stringify(msg)}`);
      console.log('sent');
    } else {
      const list = await frameNamed(page, 'FR2');
      await list.waitForSelector('tr.row');
      const links = await list.$$('td.subject a');
      let link = null;
      for (const a of links) {
        if ((await a.evaluate((e) => e.textContent)) === SUBJECT) link = a;
      }
      if (!link) {
        const subjects = await list.$$eval('td.subject a', (as) => as.map((a) => a.textContent));
        throw new Error(`not listed: ${JSON.stringify(subjects)}`);
      }
      const reader = await frameNamed(page, 'FR4');
      await Promise.all([reader.waitForNavigation({ waitUntil: 'load' }), link.click()]);
      const rd = await frameNamed(page, 'FR4');
      const body = await rd.$eval('#body', (e) => e.textContent);
      if (!body.includes(BODY)) throw new Error(`body: ${JSON.stringify(body)}`);
      console.log('read');
    }
  } catch (e) {
    console.error(e);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
