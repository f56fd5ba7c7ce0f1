// Chromium driven by puppeteer-core visits a list archive: opens
// /listweb/<list>@<domain>, finds the Japanese subject in the list frame,
// pages on, reads the Japanese message in the reading frame, fetches an
// attachment and compares it byte for byte, opens the posting that carries
// markup (nothing of it runs), and searches a Japanese body term, watching
// the progress line.  Environment: PORT, HOST, LIST, SUBJECT, BODY,
// ATTACHMENT (file with the attachment's bytes), JP_UID and JP_PAGE (its
// uid and list page), ATT_UID, XSS_UID, SEARCH.
const { launch, run } = require('../web/browser_util.js');
const fs = require('fs');

const { sleep, frameNamed } = require(require('path').join(__dirname, '../web/browser_util.js'));

(async () => {
  const { PORT, HOST, LIST, SUBJECT, BODY, ATTACHMENT, JP_UID, JP_PAGE, ATT_UID, XSS_UID, SEARCH } = process.env;
  const browser = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`]);
  await run(browser, async () => {
    const page = await browser.newPage();
    const dialogs = [];
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    const base = `http://${HOST}:${PORT}`;
    await page.goto(`${base}/listweb/${LIST}`, { waitUntil: 'load' });

    let list = await frameNamed(page, 'FR2');
    await list.waitForSelector('tr.row');
    const paging = await list.$eval('#paging', (e) => e.textContent);
    if (!/PAGE: 1\/\d/.test(paging)) throw new Error(`paging: ${paging}`);
    // page 2 and back
    await Promise.all([list.waitForNavigation({ waitUntil: 'load' }), list.click('#paging a')]);
    list = await frameNamed(page, 'FR2');
    const p2 = await list.$eval('#paging', (e) => e.textContent);
    if (!/PAGE: 2\//.test(p2)) throw new Error(`page 2: ${p2}`);
    await list.goto(`${base}/listweb/listweb.so?type=summary&read=&name=${LIST}&fid=${LIST.split('@')[0]}&sid=${JP_PAGE}`,
                    { waitUntil: 'load' });
    list = await frameNamed(page, 'FR2');
    const subjects = await list.$$eval('td.subject a', (as) => as.map((a) => a.textContent));
    if (!subjects.some((s) => s.includes(SUBJECT))) throw new Error(`subject not listed: ${JSON.stringify(subjects)}`);

    // the Japanese message
    const reader = await frameNamed(page, 'FR4');
    await Promise.all([reader.waitForNavigation({ waitUntil: 'load' }),
                       list.click(`tr.row[data-uid="${JP_UID}"] td.subject a`)]);
    let rd = await frameNamed(page, 'FR4');
    const bodyText = await rd.$eval('#body', (e) => e.textContent);
    if (!bodyText.includes(BODY)) throw new Error(`body: ${bodyText}`);
    const subj = await rd.$eval('.h-subject', (e) => e.textContent);
    if (!subj.includes(SUBJECT)) throw new Error(`subject: ${subj}`);

    // the attachment, byte for byte
    await rd.goto(`${base}/listweb/listweb.so?type=readmail&name=${LIST}&fid=x&sid=1&uid=${ATT_UID}`,
                  { waitUntil: 'load' });
    rd = await frameNamed(page, 'FR4');
    const dsp = await rd.$$eval('td.dsp', (ts) => ts.map((t) => t.textContent));
    if (!dsp.includes('資料.bin')) throw new Error(`attachment names: ${JSON.stringify(dsp)}`);
    const href = await rd.$eval('a.download', (a) => a.href);
    const got = await rd.evaluate(async (u) => {
      const r = await fetch(u);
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
    if (!/\/listweb\.tmp\/[0-9a-f]{32}\//.test(got.url)) throw new Error(`download url ${got.url}`);

    // markup in a posting stays text
    await rd.goto(`${base}/listweb/listweb.so?type=readmail&name=${LIST}&fid=x&sid=1&uid=${XSS_UID}`,
                  { waitUntil: 'load' });
    rd = await frameNamed(page, 'FR4');
    await sleep(300);
    const ran = await rd.evaluate(() => window.__injected === 1 || window.top.__injected === 1);
    const shown = await rd.$eval('.h-subject', (e) => e.textContent);
    if (ran || dialogs.length) throw new Error('an injected script ran');
    if (!shown.includes('<script>')) throw new Error(`markup not shown as text: ${shown}`);

    // search a Japanese body term from the frame's search link
    const top = await frameNamed(page, 'FR1');
    await Promise.all([list.waitForNavigation({ waitUntil: 'load' }), top.click('#tosearch')]);
    list = await frameNamed(page, 'FR2');
    await list.waitForSelector('#body');
    await list.type('#body', SEARCH);
    await Promise.all([list.waitForNavigation({ waitUntil: 'load' }), list.click('#find')]);
    list = await frameNamed(page, 'FR2');
    const progress = await list.$$eval('.progress', (ds) => ds.map((d) => d.textContent));
    if (!progress.some((p) => /^50\/\d+ 処理中#+$/.test(p))) throw new Error(`progress: ${JSON.stringify(progress)}`);
    const found = await list.$$eval('tr.row', (rs) => rs.map((r) => r.dataset.uid));
    if (JSON.stringify(found) !== JSON.stringify([JP_UID])) throw new Error(`search hits: ${JSON.stringify(found)}`);
    console.log(`ok: read, ${want.length}-byte attachment, search with progress`);
  });
})();
