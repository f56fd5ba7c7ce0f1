// Chromium (puppeteer-core) works the SMTP service pages as the system
// administrator sees them: adminhostd over HTTPS with Basic
// authentication, the programs below /adm/cgi/.  Saves service settings
// and the retry queue, adds delivery rules and swaps them with the arrow
// buttons, adds a filter rule with a Japanese header condition, deletes a
// rule through the confirmation, sets the spool-cleaning time.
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
    const text = async () => page.evaluate(() => document.body.innerText);
    const expect = async (what, step) => {
      const t = await text();
      if (!t.includes(what)) throw new Error(`${step}: ${t.slice(0, 400)}`);
      console.log(`ok ${step}`);
    };
    const set = async (sel, v) => {
      await page.$eval(sel, (e) => { e.value = ''; });
      await page.type(sel, v);
    };
    const names = async () => page.$$eval('table table td:nth-child(3)', (tds) => tds.map((t) => t.innerText));

    // Service settings 1: port and methods.
    await page.goto(`${base}/console-smtp-basic.cgi?action=services`, { waitUntil: 'load' });
    await set('input[name=port]', '2600');
    await set('input[name=move]', '4096');
    await page.click('input[name=auth][value=login]');
    await go(() => page.click('input[type=submit]'));
    await expect('サービスの再起動後に有効になります。', 'services');

    // Retry queue windows.
    await page.goto(`${base}/console-smtp-basic.cgi?action=queue`, { waitUntil: 'load' });
    await set('input[name=move]', '9:00-12:00,13:00-18:00');
    await go(() => page.click('input[type=submit]'));
    await expect('設定が完了しました。', 'queue');

    // Delivery rules: two added, then swapped with the first row's arrow.
    for (const p of ['first.test', 'second.test']) {
      await page.goto(`${base}/console-smtp-delivery.cgi?action=deliver`, { waitUntil: 'load' });
      await go(() => page.click('input[value="追加"]'));
      await page.type('input[name=pattern]', p);
      await page.select('select[name=type]', '1');
      await go(() => page.click('input[type=submit]'));
    }
    let order = await names();
    if (order.join(',') !== 'first.test,second.test') throw new Error(`delivery order ${order}`);
    console.log('ok delivery add');
    await go(() => page.click('input[value="↓"]'));
    order = await names();
    if (order.join(',') !== 'second.test,first.test') throw new Error(`after swap ${order}`);
    console.log('ok delivery swap');
    await go(() => page.click('input[value="削除"]'));
    if (!asked.includes('second.test')) throw new Error(`confirmation: ${asked}`);
    order = await names();
    if (order.join(',') !== 'first.test') throw new Error(`after delete ${order}`);
    console.log('ok delivery delete');

    // A filter rule with a Japanese header condition (posted as EUC-JP).
    await page.goto(`${base}/console-smtp-filter.cgi?action=filter`, { waitUntil: 'load' });
    await go(() => page.click('input[value="追加"]'));
    await page.type('input[name=filter]', 'meeting');
    await page.select('select[name=move]', 'mark');
    await page.type('textarea[name=header]', 'Subject: 会議');
    await page.type('input[name=header_add]', 'meeting');
    await go(() => page.click('input[type=submit]'));
    if ((await names()).join(',') !== 'meeting') throw new Error('filter not listed');
    console.log('ok filter add');

    // The spool-cleaning time.
    await page.goto(`${base}/console-smtp-schedule.cgi?action=main`, { waitUntil: 'load' });
    await set('input[name=expire_hour]', '7');
    await set('input[name=expire_min]', '5');
    await go(() => page.click('input[type=submit]'));
    const hm = await page.$$eval('input[type=text]', (es) => es.map((e) => e.value));
    if (hm.join(':') !== '07:05') throw new Error(`schedule shows ${hm}`);
    console.log('ok schedule');
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    try { console.error((await page.content()).slice(0, 2000)); } catch (x) { /* gone */ }
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
