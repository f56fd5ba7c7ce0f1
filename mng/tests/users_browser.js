// Chromium (puppeteer-core) works the user console as an administrator sees
// it: adminhostd over HTTPS with Basic authentication, the console in the
// frame "main" of a frameset page.  MODE "sysadm": add a user, edit it
// keeping the password, bulk registration by file upload; MODE "alice":
// a domain administrator adds a user with another domain in the URL.
// Environment: ADMS, HOST, USER, PASS, MODE, UPLOAD, DOMAIN.  Prints one
// "ok ..." line per step.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { ADMS, HOST, USER, PASS, MODE, UPLOAD, DOMAIN } = process.env;
  const browser = await launch(['--disable-quic', `--host-resolver-rules=MAP ${HOST} 127.0.0.1`], { acceptInsecureCerts: true });
  let failed = false;
  try {
    const page = await browser.newPage();
    page.on('dialog', (d) => d.accept());
    await page.authenticate({ username: USER, password: PASS });
    const base = `https://${HOST}:${ADMS}/adm/domain`;
    await page.goto(`${base}/users.html?${DOMAIN}`, { waitUntil: 'load' });
    const main = () => page.frames().find((f) => f.name() === 'main');
    const go = async (fn) => {
      await Promise.all([main().waitForNavigation({ waitUntil: 'load' }), fn()]);
    };
    const text = async () => main().evaluate(() => document.body.innerText);
    await main().waitForSelector('input[value="追加..."]');

    const add = async (user, full) => {
      await go(() => main().click('input[value="追加..."]'));
      await main().type('input[name=user_id]', user);
      await main().type('input[name=pass1]', 'pw-' + user);
      await main().type('input[name=pass2]', 'pw-' + user);
      await main().type('input[name=user_name]', full);
      await main().type('input[name=spool]', '100');
      await main().type('input[name=expire]', '30');
      await go(() => main().click('input[type=submit]'));
      const t = await text();
      if (!t.includes('ユーザ情報管理機能')) throw new Error(`add ${user}: ${t.slice(0, 300)}`);
      console.log(`ok add ${user}`);
    };

    if (MODE === 'alice') {
      await add('webalice1', 'Alice Added');
    } else {
      await add('webuser1', '山田 花子');
      // Edit: the full name changes, both password fields stay "********".
      await go(() => main().click('input[value="編集..."]'));
      await main().type('input[name=user_name]', 'webuser1');
      await go(() => main().click('input[value="設定"]'));
      const pw = await main().$eval('input[name=pass1]', (e) => e.value);
      if (pw !== '********') throw new Error(`edit form password field: ${pw}`);
      await main().$eval('input[name=user_name]', (e) => { e.value = ''; });
      await main().type('input[name=user_name]', 'Hanako Yamada');
      await go(() => main().click('input[type=submit]'));
      if (!(await text()).includes('変更したいユーザ名')) throw new Error('edit: no search form after');
      console.log('ok edit webuser1');
      // Bulk registration by file upload.
      await main().goto(`${base}/console-users.cgi?action=console-users&domain_name=${DOMAIN}`,
                        { waitUntil: 'load' });
      await go(() => main().click('input[value="一括登録..."]'));
      const file = await main().$('input[type=file]');
      await file.uploadFile(UPLOAD);
      await main().type('input[name=expire_max]', '30');
      await go(() => main().click('input[type=submit]'));
      const rows = await main().$$eval('td', (tds) => tds.map((td) => td.innerText));
      console.log('ok bulk ' + JSON.stringify(rows));
    }
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    try {
      const f = browser && (await browser.pages())[1];
      for (const fr of (f ? f.frames() : [])) console.error(`frame ${fr.name()} ${fr.url()}:\n${(await fr.content()).slice(0, 1500)}`);
    } catch (x) { console.error(`no frame dump: ${x.message}`); }
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
