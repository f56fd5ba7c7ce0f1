// Chromium (puppeteer-core) works the user console as a domain
// administrator with the storage servers behind it: adminhostd over HTTPS
// with Basic authentication, the console in the frame "main" of a frameset
// page, every form of it used as a person would
// (dialogs accepted).  Adds two users, makes one a domain administrator,
// moves it to the second server, clears its password, deletes the other, applies the domain to
// the servers, reads the account counts, registers users from an LF and a
// CR LF file and applies again.
// Environment: BASE (URL of the console's folder), USER, PASS, DOMAIN (the
// domain the URL names), LF_FILE, CRLF_FILE.  Prints one "ok ..." line per step and
// one "dialog ..." line per dialog.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { BASE, USER, PASS, DOMAIN, LF_FILE, CRLF_FILE } = process.env;
  const browser = await launch(['--ignore-certificate-errors',
                                '--host-resolver-rules=MAP mx.example.test 127.0.0.1']);
  let failed = false;
  const page = await browser.newPage();
  try {
    page.on('dialog', (d) => { console.log(`dialog ${d.message()}`); d.accept(); });
    await page.authenticate({ username: USER, password: PASS });
    await page.goto(`${BASE}/users.html?${DOMAIN}`, { waitUntil: 'load' });
    const main = () => page.frames().find((f) => f.name() === 'main');
    const go = async (fn) => {
      await Promise.all([main().waitForNavigation({ waitUntil: 'load' }), fn()]);
    };
    const open = async (action) => {
      await main().goto(`${BASE}/console-users.cgi?action=${action}&domain_name=${DOMAIN}`,
                        { waitUntil: 'load' });
    };
    const text = async () => main().evaluate(() => document.body.innerText);
    const expect = async (want, step) => {
      const t = await text();
      if (!t.includes(want)) throw new Error(`${step}: ${t.slice(0, 400)}`);
      console.log(`ok ${step}`);
    };
    await main().waitForSelector('input[value="追加..."]');

    for (const user of ['galice1', 'gdel1']) {
      await open('console-users');
      await go(() => main().click('input[value="追加..."]'));
      await main().type('input[name=user_id]', user);
      await main().type('input[name=pass1]', 'pw-' + user);
      await main().type('input[name=pass2]', 'pw-' + user);
      await main().type('input[name=user_name]', 'Gate ' + user);
      await main().select('select[name=revdn]', 'cs1');
      await go(() => main().click('input[type=submit]'));
      await expect('ユーザ情報管理機能', `add ${user}`);
    }

    // A domain administrator more.
    await open('admin_add');
    await main().select('select[name=new_admin]', 'galice1');
    await go(() => main().click('input[value="設定"]'));
    await expect('ユーザ galice1 を管理者に追加しました', 'admin galice1');

    // The move: the edit form with the other server chosen.
    await open('user_edit_search');
    await main().type('input[name=user_name]', 'galice1');
    await go(() => main().click('input[value="設定"]'));
    const auth = await main().$eval('select[name=authority]', (e) => e.value);
    if (auth !== '1') throw new Error(`edit form authority: ${auth}`);
    await main().select('select[name=stsvr_saki]', 'cs2');
    await go(() => main().click('input[type=submit]'));
    await expect('変更したいユーザ名', 'move galice1');

    // Both password fields emptied: the account keeps no password.
    await open('user_edit_search');
    await main().type('input[name=user_name]', 'galice1');
    await go(() => main().click('input[value="設定"]'));
    const srv = await main().$eval('select[name=stsvr_saki]', (e) => e.value);
    if (srv !== 'cs2') throw new Error(`edit form after the move: ${srv}`);
    for (const f of ['pass1', 'pass2']) await main().$eval(`input[name=${f}]`, (e) => { e.value = ''; });
    await go(() => main().click('input[type=submit]'));
    await expect('変更したいユーザ名', 'clear password galice1');

    // Deletion: searched, chosen, confirmed.
    await open('user_delete_search');
    await main().type('input[name=user_name]', 'gdel*');
    await go(() => main().click('input[value="検索"]'));
    await main().select('select[name=user_name]', 'gdel1');
    await go(() => main().click('input[value="実行"]'));
    await expect('削除したいユーザ名', 'delete gdel1');

    const apply = async (step) => {
      await open('synchro_manage');
      await go(() => main().click('input[value="情報適用"]'));
      await expect('情報適用機能', step);
    };
    await apply('apply');

    await open('user_account');
    const counts = await main().$$eval('tr', (trs) => trs.map((tr) => tr.innerText));
    console.log('ok counts ' + JSON.stringify(counts));

    for (const [name, file] of [['lf', LF_FILE], ['crlf', CRLF_FILE]]) {
      await open('console-users');
      await go(() => main().click('input[value="一括登録..."]'));
      await main().select('select[name=stsvrname]', name === 'lf' ? 'cs1' : 'cs2');
      const input = await main().$('input[type=file]');
      await input.uploadFile(file);
      await main().type('input[name=expire_max]', '30');
      await go(() => main().click('input[type=submit]'));
      const rows = await main().$$eval('td', (tds) => tds.map((td) => td.innerText));
      console.log(`ok bulk ${name} ` + JSON.stringify(rows));
    }
    await apply('apply after bulk');
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    try {
      for (const fr of page.frames()) console.error(`frame ${fr.name()} ${fr.url()}:\n${(await fr.content()).slice(0, 1500)}`);
    } catch (x) { console.error(`no frame dump: ${x.message}`); }
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
