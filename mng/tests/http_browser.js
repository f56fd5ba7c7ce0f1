// Chromium (puppeteer-core) works the pages of the web, POP and IMAP
// servers as the system administrator sees them: adminhostd over HTTPS
// with Basic authentication, the programs below /adm/cgi/.  On each page
// it changes a few fields of a form, keeps the rest as shown, saves, and
// sets the client access list; on console-http also the webmail and list
// archive settings.  Environment: ADMS, HOST, USER, PASS.  Prints one
// "ok ..." line per step.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { ADMS, HOST, USER, PASS } = process.env;
  const browser = await launch(['--disable-quic', `--host-resolver-rules=MAP ${HOST} 127.0.0.1`], { acceptInsecureCerts: true });
  let failed = false;
  const page = await browser.newPage();
  try {
    await page.authenticate({ username: USER, password: PASS });
    const base = `https://${HOST}:${ADMS}/adm/cgi`;
    const form = (action) => `form:has(input[name=action][value="${action}"])`;
    const set = async (sel, v) => {
      await page.$eval(sel, (e) => { e.value = ''; });
      await page.type(sel, v);
    };
    // Fills the named fields of the form with the hidden action and submits it.
    const save = async (url, action, fields, step) => {
      await page.goto(url, { waitUntil: 'load' });
      for (const [name, v] of Object.entries(fields)) await set(`${form(action)} [name=${name}]`, v);
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                         page.click(`${form(action)} input[type=submit]`)]);
      const t = await page.evaluate(() => document.body.innerText);
      if (!t.includes('設定が完了しました。')) throw new Error(`${step}: ${t.slice(0, 400)}`);
      console.log(`ok ${step}`);
    };
    const http = `${base}/console-http.cgi?action=http`;
    await save(http, 'http_modify', { thread: '120', loglevel: '20' }, 'http settings');
    await save(http, 'a_http_modify', { client: '10.1.0.0/255.255.0.0\n10.2.0.1' }, 'http access');
    await save(http, 'webmailconf_modify', { timeout: '900', smtphost: 'smtp.example.test' }, 'webmail');
    await save(http, 'mllogconf_modify', { loglevel: '15' }, 'mllog');
    // The page shows what was stored.
    await page.goto(http, { waitUntil: 'load' });
    const shown = await page.$eval(`${form('a_http_modify')} textarea`, (e) => e.value);
    if (shown !== '10.1.0.0/255.255.0.0\n10.2.0.1') throw new Error(`list shown as ${shown}`);
    console.log('ok http shown');
    for (const p of ['pop', 'imap']) {
      const url = `${base}/console-${p}.cgi?action=${p}`;
      await save(url, `${p}_modify`, { port: p === 'pop' ? '1110' : '1143' }, `${p} settings`);
      await save(url, `a_${p}_modify`, { client: '10.3.0.0/255.255.255.0' }, `${p} access`);
    }
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    try { console.error((await page.content()).slice(0, 2000)); } catch (x) { /* gone */ }
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
