// Chromium driven by puppeteer-core files alice's mail through the PC
// pages: create a folder with a Japanese name, move the Japanese message
// there, delete a message into the Trash and then from the Trash, search
// by the Japanese subject and by body text, add a sorting rule and run it,
// set 50 rows per page.  What the pages show is checked as DOM text here;
// the caller checks the disk.  Environment: PORT, HOST, USER, PASS,
// SUBJECT, FOLDER (the Japanese folder name), MOVE_UID, DEL_UID, BODY_TEXT,
// BODY_UID, RULE_FROM.
const { launch, run } = require('../web/browser_util.js');

(async () => {
  const { PORT, HOST, USER, PASS, SUBJECT, FOLDER, MOVE_UID, DEL_UID, BODY_TEXT, BODY_UID, RULE_FROM } = process.env;
  const browser = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`]);
  const base = `http://${HOST}:${PORT}`;
  const mod = `${base}/webmail/mailpane.so`;
  await run(browser, async () => {
    const page = await browser.newPage();
    const submit = (sel) => Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(sel)]);
    const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());
    const rowUids = () => page.$$eval('tr.row', (rs) => rs.map((r) => r.dataset.uid));
    // the list page that shows uid: the first or the last
    const listWith = async (fid, uid) => {
      for (const sid of [1, -1]) {
        await page.goto(`${mod}?type=summary&read=&fid=${fid}&sid=${sid}`, { waitUntil: 'load' });
        if (await page.$(`tr.row[data-uid="${uid}"]`)) return;
      }
      throw new Error(`uid ${uid} not listed`);
    };

    await page.goto(`${base}/webmail/`, { waitUntil: 'load' });
    await page.type('input[name=name]', USER);
    await page.type('input[name=passwd]', PASS);
    await submit('input[type=submit]');

    // a folder with a Japanese name
    await page.goto(`${mod}?type=mngfolder_cr`, { waitUntil: 'load' });
    await page.type('#newfid', FOLDER);
    await submit('#create');
    if ((await text('#msg')) !== '作成しました') throw new Error(`create: ${await text('#msg')}`);
    await page.goto(`${mod}?type=readfolder`, { waitUntil: 'load' });
    const folders = await page.$$eval('tr.folder a', (as) => as.map((a) => a.textContent));
    if (!folders.includes(FOLDER)) throw new Error(`folder pane: ${JSON.stringify(folders)}`);
    const icons = await page.$$eval('tr.folder img', (is) => is.map((i) => i.naturalWidth));
    if (icons.some((w) => w !== 12)) throw new Error(`folder icons: ${JSON.stringify(icons)}`);

    // move the Japanese message there
    await listWith('INBOX', MOVE_UID);
    await page.click(`tr.row[data-uid="${MOVE_UID}"] input[name=markuid]`);
    await submit('#move');
    await page.select('#dstfid', FOLDER);
    await submit('#exec');
    if ((await rowUids()).includes(MOVE_UID)) throw new Error('moved message still listed');
    await page.goto(`${mod}?type=summary&read=&fid=${encodeURIComponent(process.env.FOLDER_FID)}`,
                    { waitUntil: 'load' });
    const moved = await page.$$eval('td.subject a', (as) => as.map((a) => a.textContent));
    if (!moved.includes(SUBJECT)) throw new Error(`folder list: ${JSON.stringify(moved)}`);

    // delete into the Trash, then from the Trash
    await listWith('INBOX', DEL_UID);
    await page.click(`tr.row[data-uid="${DEL_UID}"] input[name=markuid]`);
    await submit('#dele');
    if ((await rowUids()).includes(DEL_UID)) throw new Error('deleted message still listed');
    await page.goto(`${mod}?type=summary&read=&fid=Trash`, { waitUntil: 'load' });
    const trash = await rowUids();
    if (trash.length !== 1) throw new Error(`trash rows: ${JSON.stringify(trash)}`);
    await page.click('tr.row input[name=markuid]');
    await submit('#dele');
    if ((await rowUids()).length !== 0) throw new Error('trash not emptied');

    // search by the Japanese subject (in the folder it went to) and by body text
    await page.goto(`${mod}?type=summary&search=&fid=${encodeURIComponent(process.env.FOLDER_FID)}`,
                    { waitUntil: 'load' });
    await page.type('#sc-subject', SUBJECT);
    await submit('#run');
    const found = await page.$$eval('td.subject a', (as) => as.map((a) => a.textContent));
    if (found.length !== 1 || found[0] !== SUBJECT) throw new Error(`subject search: ${JSON.stringify(found)}`);
    if ((await text('#smtotal')) !== '1') throw new Error(`smtotal ${await text('#smtotal')}`);
    await page.goto(`${mod}?type=summary&search=&fid=INBOX`, { waitUntil: 'load' });
    await page.type('#sc-body', BODY_TEXT);
    await submit('#run');
    const bodyHits = await rowUids();
    if (JSON.stringify(bodyHits) !== JSON.stringify([BODY_UID])) throw new Error(`body search: ${bodyHits}`);

    // a sorting rule, run from the INBOX list
    await page.goto(`${mod}?type=dconf`, { waitUntil: 'load' });
    await page.type('#nfrom', RULE_FROM);
    await page.select('#nfolder', FOLDER);
    await submit('#condadd');
    const rule = await page.$$eval('tr.rule td', (ts) => ts.slice(1).map((t) => t.textContent));
    if (rule[0] !== '1' || rule[1] !== RULE_FROM || rule[6] !== FOLDER) throw new Error(`rule ${rule}`);
    await page.goto(`${mod}?type=summary&read=&fid=INBOX`, { waitUntil: 'load' });
    await submit('#cexe');
    const status = await page.evaluate(() => document.body.textContent);
    if (!status.includes('1通のメッセージを移動しました。')) throw new Error(`sort: ${status.slice(0, 300)}`);

    // 50 rows per page
    await page.goto(`${mod}?type=conf`, { waitUntil: 'load' });
    await page.$eval('#cp-smry', (e) => { e.value = ''; });
    await page.type('#cp-smry', '50');
    await submit('#confset');
    const smry = await page.$eval('#cp-smry', (e) => e.value);
    if (smry !== '50') throw new Error(`smry shown ${smry}`);
    await page.goto(`${mod}?type=summary&read=&fid=INBOX`, { waitUntil: 'load' });
    const rows = (await rowUids()).length;
    if (rows !== 50) throw new Error(`${rows} rows with 50 per page`);
    console.log('ok: folder, move, delete, search, rule and settings through the pages');
  });
})();
