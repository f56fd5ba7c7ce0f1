// Chromium (puppeteer-core) works the list console as an administrator
// sees it: the index, the add page, the search with its edit and delete
// buttons (page scripts func1/func2), the edit page's buttons to the
// command limits, header, message and sender pages, and a change on each.
// Environment: BASE (URL of the console folder), DOMAIN.  Prints one
// "ok ..." line per step.  With MODE "alice" (and HOST, USER, PASS: the
// console behind adminhostd, a domain administrator's login) only the add
// page: the domain is the administrator's own whatever the URL names, a
// hostile name is refused, and an add whose server cannot make the list
// says no success.  With MODE "gates" (HOST, USER, PASS, ML, STEP) a
// domain administrator's list made, edited and deleted on the real servers.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { BASE, DOMAIN, MODE, HOST, USER, PASS } = process.env;
  const browser = await launch(['--disable-quic'].concat(HOST ? [`--host-resolver-rules=MAP ${HOST} 127.0.0.1`] : []),
                               { acceptInsecureCerts: true });
  let failed = false;
  const page = await browser.newPage();
  try {
    page.on('dialog', (d) => d.accept());
    if (USER)
      await page.authenticate({ username: USER, password: PASS });
    const go = async (fn) => {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), fn()]);
    };
    const text = async () => page.evaluate(() => document.body.innerText);
    const fill = async (sel, value) => {
      await page.$eval(sel, (e) => { e.value = ''; });
      await page.type(sel, value);
    };
    const expect = async (want, step) => {
      const t = await text();
      if (!t.includes(want)) throw new Error(`${step}: ${t.slice(0, 400)}`);
      console.log(`ok ${step}`);
    };
    if (MODE === 'gates') {
      // A domain administrator's list on the servers behind the gates: STEP
      // "add" makes ML through the index and shows its edit page before and
      // after a change; STEP "delete" deletes it from the search page.
      const { ML, STEP } = process.env;
      const search = async () => {
        await page.goto(`${BASE}/console-lists.cgi?action=search&domain_name=${DOMAIN}&key_mlname=${ML}`,
                        { waitUntil: 'load' });
      };
      if (STEP === 'delete') {
        await search();
        await go(() => page.click('input[value="削除"]'));
        console.log('ok delete ' + JSON.stringify(await text()));
        return;
      }
      const shown = async () => page.$$eval('input,select', (els) => Object.fromEntries(
        els.filter((e) => e.name && !['submit', 'button', 'hidden'].includes(e.type) &&
                          (!['radio', 'checkbox'].includes(e.type) || e.checked))
          .map((e) => [e.name, e.value])));
      // The edit page reached from the search, its values printed.
      const editPage = async (label) => {
        await search();
        await go(() => page.click('input[value="編集"]'));
        console.log(`${label} ` + JSON.stringify(await shown()));
      };
      await page.goto(`${BASE}/console-lists.cgi?action=inili&domain_name=${DOMAIN}`,
                      { waitUntil: 'load' });
      await go(() => page.click('input[value="登録画面へ"]'));
      console.log('ok add page of ' + await page.$eval('input[name=domain_name]', (e) => e.value));
      await page.type('input[name=ml_name]', ML);
      await page.type('input[name=owner]', 'alice@example.test');
      await page.select('select[name=mailhost]', 'cs1');
      await fill('input[name=dgttim]', '8:30,13:00');
      await go(() => page.click('input[value="設定"]'));
      await expect('メーリングリストを追加しました。', `add ${ML}`);
      await editPage('ok edit page');
      await page.select('select[name=precedence]', 'junk');
      await fill('input[name=journal]', '20');
      await go(() => page.click('input[value="設定"]'));
      await expect('検索結果', `edit ${ML}`);
      await editPage('ok edit page after');
      return;
    }
    if (MODE === 'alice') {
      const addPage = async () => {
        await page.goto(`${BASE}/console-lists.cgi?action=add&domain_name=${DOMAIN}`,
                        { waitUntil: 'load' });
        const d = await page.$eval('input[name=domain_name]', (e) => e.value);
        console.log(`ok add page of ${d}`);
      };
      await addPage();
      await page.type('input[name=ml_name]', 'ml;id');
      await page.type('input[name=owner]', 'alice@example.test');
      await go(() => page.click('input[value="設定"]'));
      await expect('メーリングリスト名の入力エラーです。', 'refuse ml;id');
      await addPage();
      await page.type('input[name=ml_name]', 'webml');
      await page.type('input[name=owner]', 'alice@example.test');
      await go(() => page.click('input[value="設定"]'));
      const t = await text();
      if (t.includes('メーリングリストを追加しました。')) throw new Error(`add: ${t.slice(0, 400)}`);
      console.log('ok add failed ' + JSON.stringify(t.split('\n').filter((l) => l.includes('失敗'))));
      return;
    }
    await page.goto(`${BASE}/console-lists.cgi?action=inili&domain_name=${DOMAIN}`,
                    { waitUntil: 'load' });
    await go(() => page.click('input[value="登録画面へ"]'));
    await page.type('input[name=ml_name]', 'web1');
    await page.type('input[name=owner]', 'alice@example.test');
    await page.select('select[name=mailhost]', 'cs1');
    await fill('input[name=dgttim]', '8:30,13:00');
    await go(() => page.click('input[value="設定"]'));
    await expect('メーリングリストを追加しました。', 'add web1');
    // A hostile name is refused on the page.
    await page.goto(`${BASE}/console-lists.cgi?action=add&domain_name=${DOMAIN}`,
                    { waitUntil: 'load' });
    await page.type('input[name=ml_name]', 'ml;id');
    await page.type('input[name=owner]', 'alice@example.test');
    await go(() => page.click('input[value="設定"]'));
    await expect('メーリングリスト名の入力エラーです。', 'refuse ml;id');

    await page.goto(`${BASE}/console-lists.cgi?action=search&domain_name=${DOMAIN}&key_mlname=web*`,
                    { waitUntil: 'load' });
    await expect('web1', 'search web1');
    await go(() => page.click('input[value="編集"]'));
    const dg = await page.$eval('input[name=dgttim]', (e) => e.value);
    if (dg !== '8:30,13:00') throw new Error(`edit page digest times: ${dg}`);
    await page.select('select[name=precedence]', 'junk');
    await go(() => page.click('input[value="設定"]'));
    await expect('検索結果', 'edit web1');

    const toEdit = async () => {
      await page.goto(`${BASE}/console-lists.cgi?action=edit&domain_name=${DOMAIN}&ml_name=web1`,
                      { waitUntil: 'load' });
    };
    await toEdit();
    await go(() => page.click('input[value="コマンド使用制限..."]'));
    await page.click('input[name=help][value=off]');
    await go(() => page.click('input[value="設定"]'));
    const help = await page.$eval('input[name=help][value=off]', (e) => e.checked);
    if (!help) throw new Error('command limits: help not off');
    console.log('ok command limits');

    await toEdit();
    await go(() => page.click('input[value="ヘッダ編集..."]'));
    await page.click('input[name=replytoedit][value=noedit]');
    await page.type('input[name=list-status]', '1');
    await go(() => page.click('input[value="設定"]'));
    const edit = await page.$eval('input[name=replytoedit][value=noedit]', (e) => e.checked);
    if (!edit) throw new Error('headers: Reply-To not noedit');
    console.log('ok headers');

    await toEdit();
    await go(() => page.click('input[value="メッセージ編集..."]'));
    await page.$eval('textarea[name=welcomemsg]', (e) => { e.value = ''; });
    await page.type('textarea[name=welcomemsg]', 'ようこそ web1 へ\n二行目');
    await go(() => page.$eval('textarea[name=welcomemsg]', (e) => e.form.submit()));
    const w = await page.$eval('textarea[name=welcomemsg]', (e) => e.value);
    if (!w.includes('ようこそ web1 へ')) throw new Error(`welcome: ${w}`);
    console.log('ok welcome');

    await toEdit();
    await go(() => page.click('input[value="発信者の制限..."]'));
    await page.click('input[name=vstrml]');
    await go(() => page.click('input[value="設定"]'));
    const box = await page.$eval('input[name=vstrml]', (e) => e.checked);
    if (!box) throw new Error('senders: box not checked');
    console.log('ok senders');

    await page.goto(`${BASE}/console-lists.cgi?action=search&domain_name=${DOMAIN}&key_mlname=web*`,
                    { waitUntil: 'load' });
    await go(() => page.click('input[value="削除"]'));
    console.log('ok delete');
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    try { console.error((await page.content()).slice(0, 2000)); } catch (x) { /* none */ }
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
