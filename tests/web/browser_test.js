// Chromium driven by puppeteer-core logs in to adminhostd over HTTPS (Basic
// authentication) and posts a multipart form with a file to the test CGI,
// which echoes the request body (in base64); the file part must come back byte for
// byte.  Environment: ADMS (port), HOST, USER, PASS, UPLOAD (file path).
const puppeteer = require('./browser.js');
const { run } = require('./browser_util.js');
const fs = require('fs');

(async () => {
  const { ADMS, HOST, USER, PASS, UPLOAD } = process.env;
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptInsecureCerts: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--host-resolver-rules=MAP ${HOST} 127.0.0.1`],
  });
  await run(browser, async () => {
    const page = await browser.newPage();
    await page.authenticate({ username: USER, password: PASS });
    const base = `https://${HOST}:${ADMS}`;
    const first = await page.goto(`${base}/adm/form.html`, { waitUntil: 'load' });
    if (first.status() !== 200) throw new Error(`form page: ${first.status()}`);
    const input = await page.$('input[type=file]');
    await input.uploadFile(UPLOAD);
    await page.type('input[name=who]', 'alice@example.test');
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/adm/echo.cgi')),
      page.click('input[type=submit]'),
    ]);
    // the CGI echoes its input in base64, so that nothing re-encodes it
    const echo = Buffer.from((await response.buffer()).toString('latin1'), 'base64');
    const sent = fs.readFileSync(UPLOAD);
    const ct = response.request().headers()['content-type'] || '';
    const boundary = ct.split('boundary=')[1];
    if (!boundary) throw new Error(`no multipart boundary in "${ct}"`);
    // the file part: behind its header block, up to the next boundary line
    const fileHead = echo.indexOf('filename="upload.bin"');
    const start = echo.indexOf('\r\n\r\n', fileHead) + 4;
    const end = echo.indexOf(Buffer.from(`\r\n--${boundary}`), start);
    if (fileHead < 0 || end < 0) throw new Error('file part not found in the echo');
    const got = echo.subarray(start, end);
    if (!got.equals(sent)) throw new Error(`file part differs: ${got.length} bytes for ${sent.length}`);
    if (!echo.includes(Buffer.from('alice@example.test'))) throw new Error('text field lost');
    const declared = Number(response.request().headers()['content-length'] || echo.length);
    if (declared !== echo.length) throw new Error(`echo is ${echo.length} bytes, body was ${declared}`);
    console.log(`ok: ${sent.length}-byte file echoed byte for byte in a ${echo.length}-byte body`);
  });
})();
