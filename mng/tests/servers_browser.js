// Chromium (puppeteer-core) works the component and storage server pages
// as the system administrator sees them: adminhostd over HTTPS with Basic
// authentication, the programs below /adm/cgi/.  Adds component servers
// (one as a storage server), edits one into a storage server, deletes one
// through the confirmation; adds, edits and deletes storage servers.
// Environment: ADMS, HOST, USER, PASS.  Prints one "ok ..." line per step.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { ADMS, HOST, USER, PASS } = process.env;
  const browser = await launch(['--disable-quic', `--host-resolver-rules=MAP ${HOST} 127.0.0.1`], { acceptInsecureCerts: true });
  let failed = false;
  const page = await browser.newPage();
  try {
    let asked = '';
    page.on('dialog', (d) => { asked = d.message(); d.accept(); });
    await page.authenticate({ username: USER, password: PASS });
    const base = `https://${HOST}:${ADMS}/adm/cgi`;
    const go = async (fn) => {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), fn()]);
    };
    const set = async (sel, v) => {
      await page.$eval(sel, (e) => { e.value = ''; });
      await page.type(sel, v);
    };
    // Rows of the list: the name and, on the component server page, the role.
    const rows = async () => page.$$eval('tr', (trs) => trs
      .filter((tr) => !tr.querySelector('tr') && tr.querySelector('input[value="削除"]'))
      .map((tr) => [...tr.querySelectorAll('td')].slice(2).map((td) => td.innerText).join(':')));
    const row = (name) => `tr:not(:has(tr)):has(input[value="削除"][onclick*="'${name}'"])`;
    const expectRows = async (want, step) => {
      const got = (await rows()).join(',');
      if (got !== want) throw new Error(`${step}: rows ${got}`);
      console.log(`ok ${step}`);
    };

    // Component servers: cs3 as a storage server, cs4 without.
    await page.goto(`${base}/console-servers.cgi`, { waitUntil: 'load' });
    for (const [name, ip, box] of [['cs3', '10.99.3.2', true], ['cs4', '10.99.4.2', false]]) {
      await go(() => page.click('input[value="追加"]'));
      await page.type('input[name=server]', name);
      await page.type('input[name=ip]', ip);
      if (box) await page.click('input[name=type]');
      await go(() => page.click('input[type=submit]'));
    }
    await expectRows('cs3:格納サーバ,cs4:中継サーバ', 'servers add');
    // cs4 edited: new address, made a storage server.
    await go(() => page.click(`${row('cs4')} input[value="編集"]`));
    await set('input[name=ip]', '10.99.4.5');
    await page.click('input[name=type]');
    await go(() => page.click('input[type=submit]'));
    await expectRows('cs3:格納サーバ,cs4:格納サーバ', 'servers edit');
    await go(() => page.click(`${row('cs3')} input[value="削除"]`));
    if (!asked.includes('サーバ(cs3)')) throw new Error(`confirmation: ${asked}`);
    await expectRows('cs4:格納サーバ', 'servers delete');

    // Storage servers: st8 and st9 added, st9 edited, st8 deleted.
    await page.goto(`${base}/console-stores.cgi?action=stsvr`, { waitUntil: 'load' });
    for (const [name, ip] of [['st8', '10.99.8.1'], ['st9', '10.99.9.1']]) {
      await go(() => page.click('input[value="追加"]'));
      await page.type('input[name=server]', name);
      await page.type('input[name=ip]', ip);
      await go(() => page.click('input[type=submit]'));
    }
    await expectRows('store1.example.test,cs4,st8,st9', 'stores add');
    await go(() => page.click(`${row('st9')} input[value="編集"]`));
    await set('input[name=ip]', '10.99.9.2');
    await go(() => page.click('input[type=submit]'));
    await expectRows('store1.example.test,cs4,st8,st9', 'stores edit');
    asked = '';
    await go(() => page.click(`${row('st8')} input[value="削除"]`));
    if (!asked.includes('サーバ名(st8)')) throw new Error(`confirmation: ${asked}`);
    await expectRows('store1.example.test,cs4,st9', 'stores delete');
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    try { console.error((await page.content()).slice(0, 2000)); } catch (x) { /* gone */ }
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
