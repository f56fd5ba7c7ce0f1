// Chromium (puppeteer-core) works the domain pages as an administrator sees
// them: adminhostd over HTTPS with Basic authentication.  MODE "sysadm":
// the domain list, add new.test with two storage servers and an external
// link, edit it (the link's password field shows "********" and keeps the
// stored one).  MODE "newadm": new.test's domain administrator in the
// domain home, its frames and its menu.  MODE "sysdel":
// delete new.test (the confirmation accepted; the list shows it "削除中"),
// then the alias pages.  MODE "alice": the domain home of a domain
// administrator, its frameset and menu, and 同期管理's alert.  Environment: ADMS, HOST, USER,
// PASS, MODE.
// Prints one "ok ..." line per step.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { ADMS, HOST, USER, PASS, MODE } = process.env;
  const browser = await launch(['--disable-quic', `--host-resolver-rules=MAP ${HOST} 127.0.0.1`], { acceptInsecureCerts: true });
  let failed = false;
  try {
    const page = await browser.newPage();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await page.authenticate({ username: USER, password: PASS });
    const go = async (fn) => {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), fn()]);
    };
    const text = async () => page.evaluate(() => document.body.innerText);
    if (MODE === 'newadm' || MODE === 'alice') {
      // alice names another domain in the URL: the home is her own.
      const query = MODE === 'alice' ? '?domain_name=other.test' : '';
      await page.goto(`https://${HOST}:${ADMS}/adm/domain/console-home.cgi${query}`,
                      { waitUntil: 'load' });
      const names = page.frames().map((f) => f.name()).filter((n) => n).sort();
      if (names.join(',') !== 'main,menu,up') throw new Error(`frames ${names}`);
      const menu = page.frames().find((f) => f.name() === 'menu');
      await menu.waitForSelector('#id4');
      const items = await menu.$$eval('span', (s) => s.map((e) => e.innerText));
      console.log('ok menu ' + JSON.stringify(items));
      if (MODE === 'newadm')
        return;
      const up = page.frames().find((f) => f.name() === 'up');
      console.log('ok up ' + JSON.stringify(await up.evaluate(() => document.body.innerText)));
      // 同期管理 answers in the top frame with an alert.
      const alerted = new Promise((res) => page.once('dialog', (d) => res(d.message())));
      await menu.click('#id4');
      console.log('ok synchro ' + JSON.stringify(await alerted));
      return;
    }
    const base = `https://${HOST}:${ADMS}/adm/console-domains.cgi`;
    await page.goto(base, { waitUntil: 'load' });
    if (!(await text()).includes('ドメイン一覧')) throw new Error('no domain list');
    console.log('ok list');
    let t;
    if (MODE === 'sysadm') {
      await go(() => page.click('input[value="追加"]'));
      await page.type('input[name=add_rdomain]', 'new.test');
      await page.type('textarea[name=recvdn]', 'new.test\nmx.new.test');
      // The storage servers through the selection list and its button.
      const options = await page.$$eval('select[name=stsvrlist] option', (o) => o.map((e) => e.value));
      if (options.length === 0) throw new Error('no storage servers offered');
      await page.click('input[value="↓追加"]');
      await page.click('input[value="↓追加"]');   // the same name again: an alert
      await page.type('textarea[name=stsvr]', '\nstore9.example.test');
      await page.click('input[name=ldapcon]');
      await page.type('input[name=ldap_ip]', '192.0.2.7');
      await page.type('input[name=ldap_binddn]', 'cn=x,dc=ext');
      await page.type('input[name=ldap_bindpw]', 'ext-secret');
      await page.type('input[name=ldap_basedn]', 'dc=ext');
      await go(() => page.click('input[name=add]'));
      t = await text();
      if (!t.includes('new.test')) throw new Error(`add: ${t.slice(0, 300)}`);
      console.log('ok add ' + JSON.stringify(dialogs));
      // Edit: the password field shows the mask; the address changes.
      await go(() => page.evaluate(() => func2('d_edit', 'new.test')));
      const pw = await page.$eval('input[name=ldap_bindpw]', (e) => e.value);
      if (pw !== '********') throw new Error(`edit password field: ${pw}`);
      await page.$eval('input[name=ldap_ip]', (e) => { e.value = '192.0.2.8'; });
      await go(() => page.click('input[name=edit]'));
      if (!(await text()).includes('ドメイン一覧')) throw new Error('edit: no list after');
      console.log('ok edit');
      return;
    }
    // Delete: the confirmation names the domain.
    const row = await page.$$eval('tr', (rs) => rs.map((r) => r.innerText).filter((x) => x.includes('new.test')));
    await go(() => page.evaluate(() => func1('delete', 'new.test')));
    t = await text();
    const shown = t.split('\n').filter((l) => l.includes('new.test'));
    console.log('ok delete ' + JSON.stringify({ row, shown, dialog: dialogs[dialogs.length - 1] }));
    // Aliases of example.test: add through the add page, edit through the
    // edit page, delete from the search page (its confirmation accepted).
    const aliases = `https://${HOST}:${ADMS}/adm/domain/console-aliases.cgi`;
    await page.goto(`${aliases}?action=a_draft&domain_name=example.test`, { waitUntil: 'load' });
    await go(() => page.click('input[value="登録画面へ"]'));
    await page.type('input[name=alias_name]', 'WebAlias');
    await page.select('select[name=alias_type]', '0');
    await page.type('textarea[name=alias_config]', 'a@x.test\nb@x.test');
    await go(() => page.click('input[name=add]'));
    t = await text();
    if (!t.includes('エイリアスを追加しました。')) throw new Error(`alias add: ${t.slice(0, 300)}`);
    console.log('ok alias add');
    await page.goto(`${aliases}?action=modify&domain_name=example.test&alias=webalias`,
                    { waitUntil: 'load' });
    await page.$eval('textarea[name=alias_config]', (e) => { e.value = 'c@x.test'; });
    await go(() => page.click('input[value="設定"]'));
    await page.goto(`${aliases}?action=modify&domain_name=example.test&alias=webalias`,
                    { waitUntil: 'load' });
    const config = await page.$eval('textarea[name=alias_config]', (e) => e.value);
    console.log('ok alias edit ' + JSON.stringify(config));
    await page.goto(`${aliases}?action=search&domain_name=example.test&key_alname=webalias`,
                    { waitUntil: 'load' });
    await go(() => page.evaluate(() => func2('delete_exec', 'example.test', 'webalias')));
    console.log('ok alias delete ' + JSON.stringify(dialogs[dialogs.length - 1]));
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    try {
      const p = (await browser.pages())[1];
      for (const fr of (p ? p.frames() : [])) console.error(`frame ${fr.name()} ${fr.url()}:\n${(await fr.content()).slice(0, 1500)}`);
    } catch (x) { console.error(`no frame dump: ${x.message}`); }
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
