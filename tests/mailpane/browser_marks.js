// Chromium (puppeteer-core) logs alice in to the webmail and reads the
// INBOX list as shown: for every row its uid, its read state, the text of
// its first cell and the mark drawn before the subject's row (the content
// of the mark's ::after, "none" when nothing is drawn).  Prints the rows
// as one JSON line.  Environment: PORT, HOST, USER, PASS.
const { launch, run } = require('../web/browser_util.js');

(async () => {
  const { PORT, HOST, USER, PASS } = process.env;
  const browser = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`]);
  const base = `http://${HOST}:${PORT}`;
  await run(browser, async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/webmail/`, { waitUntil: 'load' });
    await page.type('input[name=name]', USER);
    await page.type('input[name=passwd]', PASS);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[type=submit]')]);
    await page.goto(`${base}/webmail/mailpane.so?type=summary&read=&fid=INBOX`, { waitUntil: 'load' });
    const rows = await page.$$eval('tr.row', (rs) => rs.map((r) => {
      const cell = r.querySelector('td');
      const mark = cell.querySelector('.mark');
      return [r.dataset.uid, r.dataset.seen, cell.innerText.trim(),
              mark ? getComputedStyle(mark, '::after').content : 'no mark'];
    }));
    console.log(JSON.stringify(rows));
  }, { whole: true });
})();
