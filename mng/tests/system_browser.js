// Chromium (puppeteer-core) works the system page as the system
// administrator: adminhostd over HTTPS with Basic authentication, the
// program below /adm/cgi/.  Every check of who may enter uses a fresh
// browser context, so no credentials are kept from an earlier page.
// Environment: ADMS, HOST, STEP ("admin": password change and rename, then
// the directory administrator change; "after": the page once the directory
// server runs with the new administrator).  Prints one "ok ..." line per step.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { ADMS, HOST, STEP } = process.env;
  const browser = await launch(['--disable-quic', `--host-resolver-rules=MAP ${HOST} 127.0.0.1`], { acceptInsecureCerts: true });
  const url = `https://${HOST}:${ADMS}/adm/cgi/console-system.cgi?action=main`;
  let failed = false;
  // A page in a new context entered with user and password; the answer's status.
  const enter = async (user, pass) => {
    const ctx = await browser.createBrowserContext();
    const page = await ctx.newPage();
    page.on('dialog', (d) => d.accept());
    await page.authenticate({ username: user, password: pass });
    const res = await page.goto(url, { waitUntil: 'load' });
    return { ctx, page, status: res.status() };
  };
  const value = async (page, name) => page.$eval(`input[name=${name}]`, (e) => e.value);
  const set = async (page, name, v) => {
    await page.$eval(`input[name=${name}]`, (e) => { e.value = ''; });
    await page.type(`input[name=${name}]`, v);
  };
  const submit = async (page, form) => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
      page.click(`form[name=${form}] input[type=button]`)]);
  };
  const expect = (cond, step, detail) => {
    if (!cond) throw new Error(`${step}: ${detail}`);
    console.log(`ok ${step}`);
  };
  try {
    if (STEP === 'admin') {
      let a = await enter('sysadm', 'carolpw3');
      expect(a.status === 200 && (await value(a.page, 'ADMIN_NAME')) === 'sysadm', 'page', a.status);
      // A new password: the old one no longer enters.
      await set(a.page, 'ADMIN_PASSWD', 'Newpw-7');
      await set(a.page, 'ADMIN_PASSWD2', 'Newpw-7');
      await submit(a.page, 'F1');
      expect((await value(a.page, 'ADMIN_NAME')) === 'sysadm', 'password', await a.page.content());
      let b = await enter('sysadm', 'Newpw-7');
      expect(b.status === 200, 'new password enters', b.status);
      let c = await enter('sysadm', 'carolpw3');
      expect(c.status === 401, 'old password refused', c.status);
      await c.ctx.close();
      // Renamed, the password kept ("********").
      await set(b.page, 'ADMIN_NAME', 'chief');
      await submit(b.page, 'F1');
      expect((await value(b.page, 'ADMIN_NAME')) === 'chief', 'rename', await b.page.content());
      let d = await enter('chief', 'Newpw-7');
      expect(d.status === 200 && (await value(d.page, 'ADMIN_NAME')) === 'chief', 'new name enters', d.status);
      let e = await enter('sysadm', 'Newpw-7');
      expect(e.status === 401, 'old name refused', e.status);
      // The directory administrator: the answer is the whole page.
      await set(d.page, 'ROOT_NAME', 'Manager');
      await set(d.page, 'ROOT_PASSWD', 'Dir-pw 5');
      await set(d.page, 'ROOT_PASSWD2', 'Dir-pw 5');
      await submit(d.page, 'F2');
      const html = await d.page.content();
      expect((await value(d.page, 'ROOT_NAME')) === 'Manager' && html.includes('name="spool"')
             && html.includes('管理コンソール'), 'directory administrator page whole', html.slice(-400));
      expect(!html.includes('Dir-pw 5'), 'password not on the page', '');
    } else {
      const f = await enter('chief', 'Newpw-7');
      expect(f.status === 200 && (await value(f.page, 'ROOT_NAME')) === 'Manager'
             && (await value(f.page, 'ADMIN_NAME')) === 'chief', 'console after the restart', f.status);
    }
  } catch (err) {
    console.log(`FAILED ${err.message}`);
    failed = true;
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
})();
