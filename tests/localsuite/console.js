// Chromium driven by puppeteer-core works the console as a new
// administrator does, from a domain's home (console-home.cgi: the menu
// frame on the left, the page in "main").  STEP=list: メーリングリスト管理,
// 登録画面へ, the list ML with OWNER on the storage server STSVR, then the
// edit page of the existing list SHOWN (its settings read from its storage
// server).  STEP=user: ユーザ管理, 追加..., the user NEWUSER with NEWPASS on
// STSVR, whose result must say when she exists, then 同期管理, whose alert
// must say that it was applied.  Prints one "ok ..." line per step.
// Environment: ADM (the console's /adm/ URL), SYSPW (sysadm's password),
// DOMAIN, STEP and the names above; RULES, when set, the host resolver
// rules that give the browser the hosts' names.
const { launch, frameNamed, clickInto } = require(require('path').join(__dirname, '../web/browser_util.js'));

(async () => {
  const { ADM, SYSPW, DOMAIN, STEP, ML, OWNER, STSVR, SHOWN, NEWUSER, NEWPASS, RULES } = process.env;
  const browser = await launch(['--disable-quic'].concat(RULES ? [`--host-resolver-rules=${RULES}`] : []),
                               { acceptInsecureCerts: true });
  let failed = false;
  const alerts = [];
  try {
    const page = await browser.newPage();
    page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
    await page.authenticate({ username: 'sysadm', password: SYSPW });
    const text = async (f) => f.evaluate(() => document.body.innerText);
    const expect = async (f, want, step) => {
      const t = await text(f);
      if (!t.includes(want)) throw new Error(`${step}: ${t.slice(0, 600)}`);
      console.log(`ok ${step}`);
    };
    const menu = async (label, to, waitSel) => {
      const m = await frameNamed(page, 'menu');
      const links = await m.$$('a');
      for (const a of links) {
        if ((await a.evaluate((e) => e.textContent)) === label) {
          const f = await frameNamed(page, to);
          await Promise.all([f.waitForNavigation({ waitUntil: 'load' }), a.click()]);
          const g = await frameNamed(page, to);
          if (waitSel) await g.waitForSelector(waitSel);
          return g;
        }
      }
      throw new Error(`no menu item ${label}`);
    };
    const home = new URL(`domain/console-home.cgi?domain_name=${DOMAIN}`, ADM).href;
    await page.goto(home, { waitUntil: 'load' });
    if (STEP === 'list') {
      await menu('メーリングリスト管理', 'main', 'input[value="登録画面へ"]');
      let f = await clickInto(page, 'main', 'input[value="登録画面へ"]', 'main', 'input[name=ml_name]');
      await f.type('input[name=ml_name]', ML);
      await f.type('input[name=owner]', OWNER);
      await f.select('select[name=mailhost]', STSVR);
      f = await clickInto(page, 'main', 'input[value="設定"]', 'main');
      await expect(f, 'メーリングリストを追加しました。', `list ${ML} made on ${STSVR}`);
      const search = new URL(`domain/console-lists.cgi?action=search&domain_name=${DOMAIN}&key_mlname=${SHOWN}`, ADM).href;
      await page.goto(search, { waitUntil: 'load' });
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[value="編集"]')]);
      await expect(page, 'メーリングリスト編集', `edit page of ${SHOWN}`);
      const journal = await page.$eval('input[name=journal]', (e) => e.value);
      if (!journal) throw new Error(`edit page of ${SHOWN}: no settings read`);
    } else {
      await menu('ユーザ管理', 'main', 'input[value="追加..."]');
      let f = await clickInto(page, 'main', 'input[value="追加..."]', 'main', 'input[name=user_id]');
      await f.type('input[name=user_id]', NEWUSER);
      await f.type('input[name=pass1]', NEWPASS);
      await f.type('input[name=pass2]', NEWPASS);
      await f.select('select[name=revdn]', STSVR);
      f = await clickInto(page, 'main', 'input[value="設定"]', 'main');
      await expect(f, `ユーザ ${NEWUSER} を追加しました。\nメールとログインに使えるのは、同期管理で情報を適用した後です。`,
                   `user ${NEWUSER} added`);
      // The result comes as an alert of the page that the propagation
      // loads into the top frame.
      const alerted = new Promise((r) => page.once('dialog', (d) => r(d.message())));
      await menu('同期管理', 'up');
      const said = await alerted;
      if (said !== '情報の適用が完了しました') throw new Error(`synchronised: ${JSON.stringify([said, ...alerts])}`);
      console.log('ok synchronised');
    }
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
