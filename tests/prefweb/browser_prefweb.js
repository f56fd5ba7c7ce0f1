// Chromium driven by puppeteer-core uses the settings pages as alice: log
// in through the login page, see her three sections, forward to bob keeping
// the INBOX copy, switch the vacation reply on with a Japanese text, change
// the password and back; a form and an image of another site change
// nothing; bob (no service bits) sees only the vacation section; a phone's
// user agent gets the phone login page.  Environment: PORT, HOST, USER,
// PASS, BOB, BOBPASS, TEXT.
const { launch } = require('../web/browser_util.js');

(async () => {
  const { PORT, HOST, USER, PASS, BOB, BOBPASS, TEXT } = process.env;
  const browser = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1, MAP other.test 127.0.0.1`]);
  const base = `http://${HOST}:${PORT}`;
  const text = async (page, sel) => (await page.$eval(sel, (e) => e.textContent)).trim();
  const submit = async (page, sel) => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.$eval(sel, (f) => f.submit())]);
  };
  const login = async (page, user, pass) => {
    await page.goto(`${base}/prefweb/`, { waitUntil: 'load' });
    await page.waitForSelector('input[name=name]');
    await page.type('input[name=name]', user);
    await page.type('input[name=passwd]', pass);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[type=submit]')]);
  };
  let failed = false;
  try {
    const page = await browser.newPage();
    await login(page, USER, PASS);
    if ((await text(page, '#account')) !== USER) throw new Error('account not shown');
    if ((await text(page, '#title')) !== 'ユーザ設定') throw new Error(`title ${await text(page, '#title')}`);
    for (const f of ['#passwdform', '#forwardform', '#vacationform'])
      if (!(await page.$(f))) throw new Error(`no ${f}`);

    // forwarding to bob, keeping the INBOX copy
    await page.$eval('#forwardform textarea[name=forward]', (t, v) => { t.value = v; }, BOB);
    await page.$eval('#forwardform input[name=inbox]', (c) => { c.checked = true; });
    await submit(page, '#forwardform');
    if ((await text(page, '#forwardmsg')) !== '：転送先を設定しました') throw new Error('forward not set');
    if (!(await page.$eval('#forwardform input[name=inbox]', (c) => c.checked))) throw new Error('inbox unchecked');

    // vacation reply on, Japanese text
    await page.$eval('#vacationform textarea[name=vacation]', (t, v) => { t.value = v; }, TEXT);
    await page.$eval('#vacationform input[name=vinbox]', (c) => { c.checked = true; });
    await submit(page, '#vacationform');
    if ((await text(page, '#vresultmsg')) !== '：不在通知を設定しました') throw new Error('vacation not set');
    if ((await page.$eval('#vacationform textarea', (t) => t.value)) !== TEXT) throw new Error('text not shown back');

    // password: to a new one and back (the session keeps the new one between)
    for (const pw of ['Chromium-pw1', PASS]) {
      await page.$eval('#passwdform input[name=passwd1]', (i, v) => { i.value = v; }, pw);
      await page.$eval('#passwdform input[name=passwd2]', (i, v) => { i.value = v; }, pw);
      await submit(page, '#passwdform');
      if ((await text(page, '#passwdmsg')) !== '：パスワードを変更しました') throw new Error(`passwd ${pw}`);
    }

    // another site's form and image: the session cookie goes along, the token does not
    const evil = await browser.newPage();
    await evil.goto(`http://other.test:${PORT}/prefweb/`, { waitUntil: 'load' }).catch(() => {});
    await evil.setContent(`<form id=f method=POST action="${base}/prefweb/prefweb.so">
      <input name=type value=forward><input name=forward value="evil@example.test"></form>
      <img src="${base}/prefweb/prefweb.so?type=forward&forward=evil2@example.test">`);
    await submit(evil, '#f');
    const answer = await evil.content();
    if (!answer.includes('要求電文が不正です')) throw new Error(`cross-site form accepted: ${answer.slice(0, 300)}`);
    await page.reload({ waitUntil: 'load' });
    if ((await page.$eval('#forwardform textarea', (t) => t.value)) !== BOB) throw new Error('forward changed');

    // bob has no service bits: only the vacation section
    const ctx = await browser.createBrowserContext();
    const bpage = await ctx.newPage();
    await login(bpage, BOB, BOBPASS);
    if (await bpage.$('#passwdform')) throw new Error('bob sees the password form');
    if (await bpage.$('#forwardform')) throw new Error('bob sees the forward form');
    if (!(await bpage.$('#vacationform'))) throw new Error('bob misses the vacation form');

    // a phone's user agent gets the phone login page
    const ppage = await ctx.newPage();
    await ppage.setUserAgent('DoCoMo/2.0 P903i');
    await ppage.goto(`${base}/prefweb/prefweb.so?type=init`, { waitUntil: 'load' });
    if (!(await ppage.$('input[istyle="3"]'))) throw new Error('no phone login page');
    console.log('ok');
  } catch (e) {
    console.error(e);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
