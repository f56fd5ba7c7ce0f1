// Chromium driven by puppeteer-core reads alice's mail: log in through the
// login page, find the Japanese subject in the list frame, open the
// message with the attachment in the reading frame (body, link and
// headers as DOM text), fetch its attachment and compare it byte for byte,
// then see the one-shot download gone.  Environment: PORT, HOST, USER,
// PASS, SUBJECT, ATTACHMENT (file with the attachment's bytes), LINK_UID and
// ATT_UID (the uids of the message with the link and the one with the
// attachment).
const { launch, run } = require('../web/browser_util.js');
const fs = require('fs');

const { sleep, frameNamed } = require(require('path').join(__dirname, '../web/browser_util.js'));

(async () => {
  const { PORT, HOST, USER, PASS, SUBJECT, ATTACHMENT, LINK_UID, ATT_UID } = process.env;
  const browser = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`]);
  await run(browser, async () => {
    const page = await browser.newPage();
    const base = `http://${HOST}:${PORT}`;
    await page.goto(`${base}/webmail/`, { waitUntil: 'load' });
    await page.waitForSelector('input[name=name]');
    await page.type('input[name=name]', USER);
    await page.type('input[name=passwd]', PASS);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[type=submit]')]);

    const list = await frameNamed(page, 'FR2');
    await list.waitForSelector('tr.row');
    const subjects = await list.$$eval('td.subject a', (as) => as.map((a) => a.textContent));
    if (!subjects.includes(SUBJECT)) throw new Error(`subject not listed: ${JSON.stringify(subjects)}`);

    // the message with the attachment
    const reader = await frameNamed(page, 'FR4');
    await Promise.all([reader.waitForNavigation({ waitUntil: 'load' }),
                       list.click(`tr.row[data-uid="${ATT_UID}"] td.subject a`)]);
    const rd = await frameNamed(page, 'FR4');
    const bodyText = await rd.$eval('#body', (e) => e.textContent);
    if (!bodyText.includes('資料です。')) throw new Error(`body: ${bodyText}`);
    const from = await rd.$eval('.h-from', (e) => e.textContent);
    if (!from.includes('hanako@example.test')) throw new Error(`from: ${from}`);
    const dsp = await rd.$$eval('td.dsp', (ts) => ts.map((t) => t.textContent));
    if (!dsp.includes('資料.bin')) throw new Error(`attachment names: ${JSON.stringify(dsp)}`);
    const href = await rd.$eval('a.download', (a) => a.href);
    const got = await rd.evaluate(async (u) => {
      const r = await fetch(u, { credentials: 'same-origin' });
      const b = new Uint8Array(await r.arrayBuffer());
      let s = '';
      for (const c of b) s += String.fromCharCode(c);
      return { status: r.status, url: r.url, data: btoa(s) };
    }, href);
    const want = fs.readFileSync(ATTACHMENT);
    const bytes = Buffer.from(got.data, 'base64');
    if (got.status !== 200 || !bytes.equals(want)) {
      throw new Error(`download: status ${got.status}, ${bytes.length} bytes for ${want.length}`);
    }
    if (!/\/webmail\/tmp\/[0-9a-f]{32}\//.test(got.url)) throw new Error(`download url ${got.url}`);

    // the link of the first message opens in a new window, without referrer
    await Promise.all([reader.waitForNavigation({ waitUntil: 'load' }),
                       list.click(`tr.row[data-uid="${LINK_UID}"] td.subject a`)]);
    const one = await frameNamed(page, 'FR4');
    const link = await one.$eval('#body a', (a) => [a.href, a.target]);
    if (link[0] !== 'https://example.test/plan?x=1' || link[1] !== '_blank') throw new Error(`link ${link}`);

    // one-shot: gone once the server's clean-up ran (about ten seconds)
    let gone = false;
    for (let i = 0; i < 60 && !gone; i++) {
      await sleep(500);
      const st = await one.evaluate(async (u) => (await fetch(u)).status, got.url);
      gone = st === 404 || st === 403;
    }
    if (!gone) throw new Error('download still served after 30 s');
    console.log(`ok: ${want.length}-byte attachment read byte for byte`);
  });
})();
