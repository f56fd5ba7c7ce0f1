// Chromium driven by puppeteer-core writes a message as alice: new message
// from the menu, bob picked from the address book into To, a Japanese
// subject and body, a Japanese-named file attached through the file
// chooser, then send and the success page.  Environment: PORT, HOST, USER,
// PASS, FILE (path of the file to attach), SUBJECT, BODY.
const path = require('path');

const { launch, run, frameNamed, clickInto } = require(require('path').join(__dirname, '../web/browser_util.js'));

// Clicks sel in the frame named name and returns that frame once the page
// it loads is there (the frame object may be replaced).
const submitIn = (page, name, sel, waitSel) => clickInto(page, name, sel, name, waitSel);

(async () => {
  const { PORT, HOST, USER, PASS, FILE, SUBJECT, BODY } = process.env;
  const browser = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`]);
  await run(browser, async () => {
    const page = await browser.newPage();
    const base = `http://${HOST}:${PORT}`;
    await page.goto(`${base}/webmail/`, { waitUntil: 'load' });
    await page.waitForSelector('input[name=name]');
    await page.type('input[name=name]', USER);
    await page.type('input[name=passwd]', PASS);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[type=submit]')]);

    // new message from the menu: the compose page in the reading frame
    const menu = await frameNamed(page, 'FR1');
    await menu.waitForSelector('#newmail');
    const reader = await frameNamed(page, 'FR4');
    await Promise.all([reader.waitForNavigation({ waitUntil: 'load' }), menu.click('#newmail')]);
    let f = await frameNamed(page, 'FR4');
    await f.waitForSelector('#compose');

    // the address book: bob's row into To
    f = await submitIn(page, 'FR4', '#addr', '#picker');
    const box = await f.evaluateHandle(() => {
      const row = [...document.querySelectorAll('#entries tr')].find((r) => r.textContent.includes('bob@example.test'));
      return row && row.querySelector('input[name=markto]');
    });
    if (!box.asElement()) throw new Error('bob is not in the picker');
    await box.asElement().click();
    f = await submitIn(page, 'FR4', '#comit', '#picker');
    const to = await f.$eval('#to', (e) => e.value);
    if (!to.includes('bob@example.test')) throw new Error(`To after the picker: ${JSON.stringify(to)}`);
    f = await submitIn(page, 'FR4', '#back', '#compose');

    await f.type('#sub', SUBJECT);
    await f.type('#body', BODY);

    // the attachment page, the file chooser, back to the compose page
    f = await submitIn(page, 'FR4', '#attc', '#upload');
    const [chooser] = await Promise.all([page.waitForFileChooser(), f.click('#file')]);
    await chooser.accept([FILE]);
    f = await submitIn(page, 'FR4', '#addattc', '#list');
    const names = await f.$$eval('#attachments td.name', (ts) => ts.map((t) => t.textContent));
    if (!names.includes(path.basename(FILE))) throw new Error(`attachments: ${JSON.stringify(names)}`);
    f = await submitIn(page, 'FR4', '#retattc', '#compose');
    const kept = await f.evaluate(() => [document.querySelector('#to').value, document.querySelector('#sub').value,
                                          document.querySelector('#body').value]);
    if (!kept[0].includes('bob@example.test') || kept[1] !== SUBJECT || !kept[2].includes(BODY))
      throw new Error(`draft not kept: ${JSON.stringify(kept)}`);
    const listed = await f.$$eval('#attachments td.name', (ts) => ts.map((t) => t.textContent));
    if (!listed.includes(path.basename(FILE))) throw new Error(`compose attachments: ${JSON.stringify(listed)}`);

    f = await submitIn(page, 'FR4', '#send', '#inbox');
    const msg = await f.$$eval('p.msg', (ps) => ps.map((p) => p.textContent));
    if (!msg.includes('メール送信が完了しました')) throw new Error(`after send: ${JSON.stringify(msg)}`);
    console.log('sent');
  }, { whole: true });
})();
