// Chromium (puppeteer-core) through the console behind adminhostd, as an
// administrator (USER, PASS) at ORIGIN (host HOST mapped to the loopback).
// MODE "crawl": from START (the entry page) every page its links and frames
// lead to, the domain DOMAIN's home and the pages of its list ML (reached
// on the list pages through forms) are opened; every link, frame, image,
// form target and script location of each is fetched.  Prints one JSON
// line: the pages visited, the targets that failed (url, status, page),
// the images shown (url, width) and the text of the home's main frame.
// MODE "members": the list ML made on the list pages, MEMBERS (comma
// separated) and EXTRA added on its member page, EXTRA removed; prints
// "ok ..." lines and, last, the member rows shown as JSON.
const { launch } = require('../../tests/web/browser_util.js');

(async () => {
  const { ORIGIN, HOST, USER, PASS, MODE, START, DOMAIN, ML } = process.env;
  const browser = await launch(['--disable-quic', `--host-resolver-rules=MAP ${HOST} 127.0.0.1`],
                               { acceptInsecureCerts: true });
  let failed = false;
  const page = await browser.newPage();
  try {
    page.on('dialog', (d) => d.accept());
    await page.authenticate({ username: USER, password: PASS });
    const go = async (fn) => {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), fn()]);
    };
    const text = async () => page.evaluate(() => document.body.innerText);
    const expect = async (want, step) => {
      const t = await text();
      if (!t.includes(want)) throw new Error(`${step}: ${t.slice(0, 400)}`);
      console.log(`ok ${step}`);
    };
    const dom = `${ORIGIN}/adm/domain`;

    if (MODE === 'members') {
      const { MEMBERS, EXTRA } = process.env;
      await page.goto(`${dom}/console-lists.cgi?action=inili&domain_name=${DOMAIN}`, { waitUntil: 'load' });
      await go(() => page.click('input[value="登録画面へ"]'));
      await page.type('input[name=ml_name]', ML);
      await page.type('input[name=owner]', USER);
      await page.select('select[name=mailhost]', 'cs1');
      await go(() => page.click('input[value="設定"]'));
      await expect('メーリングリストを追加しました。', `add ${ML}`);
      // The edit page from the search, its button to the member page.
      await page.goto(`${dom}/console-lists.cgi?action=search&domain_name=${DOMAIN}&key_mlname=${ML}`,
                      { waitUntil: 'load' });
      await go(() => page.click('input[value="編集"]'));
      await go(() => page.click('input[value="メンバ管理..."]'));
      await expect('メンバ一覧（0人）', 'member page');
      await page.type('textarea[name=members]', MEMBERS.split(',').concat([EXTRA]).join('\n'));
      await go(() => page.click('input[value="登録"]'));
      await expect('メンバを登録しました。', 'members added');
      const rows = async () => page.$$eval('#members tr', (trs) => trs.slice(1).map(
        (tr) => [tr.cells[1].innerText, tr.cells[2].innerText]));
      const before = await rows();
      if (before.length !== MEMBERS.split(',').length + 1) throw new Error(`rows ${JSON.stringify(before)}`);
      await go(() => page.click(`form:has(input[name=member][value="${EXTRA}"]) input[value="削除"]`));
      await expect('メンバを削除しました。', 'member removed');
      console.log(JSON.stringify(await rows()));
      return;
    }

    // The crawl.  Pages are opened below /adm/; everything else is fetched.
    const visited = new Set();
    const status = new Map();
    const failedTargets = [];
    const images = new Map();
    const fetchStatus = async (url) => {
      if (!status.has(url)) {
        status.set(url, await page.evaluate(async (u) => {
          try {
            return (await fetch(u, { credentials: 'include' })).status;
          } catch (e) {
            return -1;
          }
        }, url));
      }
      return status.get(url);
    };
    // Targets of a frame's document: links, frames, images, backgrounds,
    // form targets and literal script locations.
    const targets = (frame) => frame.evaluate(() => {
      const abs = (u) => new URL(u, document.baseURI).href;
      const out = { links: [], others: [], images: [] };
      for (const a of document.querySelectorAll('a[href]')) {
        const h = a.getAttribute('href');
        if (!h.startsWith('javascript:')) out.links.push(abs(h));
      }
      for (const f of document.querySelectorAll('frame[src],iframe[src]')) out.links.push(abs(f.getAttribute('src')));
      for (const i of document.querySelectorAll('img[src]')) {
        out.images.push([abs(i.getAttribute('src')), i.complete ? i.naturalWidth : 0]);
      }
      for (const b of document.querySelectorAll('[background]')) out.others.push(abs(b.getAttribute('background')));
      for (const f of document.querySelectorAll('form')) {
        const act = f.getAttribute('action');
        if (act) out.others.push(abs(act));
      }
      for (const s of document.querySelectorAll('script')) {
        for (const m of s.textContent.matchAll(/location(?:\.href)?\s*=\s*["']([^"'+]+)["']\s*;/g)) {
          out.others.push(abs(m[1]));
        }
      }
      return out;
    });
    const inConsole = (u) => u.startsWith(`${ORIGIN}/adm/`) && /\.(html|cgi)(\?|$)/.test(u);
    let queue = [[`${ORIGIN}${START}`, 'start', 0],
                 [`${dom}/console-home.cgi?action=main&domain_name=${DOMAIN}`, 'start', 0]];
    // Pages reached only through forms of the list pages.
    const q = `domain_name=${DOMAIN}&ml_name=${ML}&host_name=cs1`;
    for (const p of ['console-lists.cgi?action=edit', 'console-list-members.cgi?action=member',
                     'console-list-commands.cgi?action=command', 'console-list-commands.cgi?action=head',
                     'console-list-messages.cgi?action=message', 'console-list-grants.cgi?action=grant',
                     'console-lists.cgi?action=add', 'console-aliases.cgi?action=add']) {
      queue.push([`${dom}/${p}&${q}`, 'list pages', 1]);
    }
    let main = '';
    while (queue.length) {
      const [url, from, depth] = queue.shift();
      const key = url.split('#')[0];
      if (visited.has(key)) continue;
      visited.add(key);
      const resp = await page.goto(key, { waitUntil: 'load' });
      const st = resp ? resp.status() : -1;
      status.set(key, st);
      if (st === 404 || st < 0) {
        failedTargets.push([key, st, from]);
        continue;
      }
      for (const frame of page.frames()) {
        const furl = frame.url();
        if (frame !== page.mainFrame()) visited.add(furl);
        if (furl.includes('action=domain_main')) main = await frame.evaluate(() => document.body.innerText);
        const t = await targets(frame);
        for (const [src, width] of t.images) {
          images.set(src, Math.max(images.get(src) || 0, width));
          if (await fetchStatus(src) !== 200) failedTargets.push([src, status.get(src), furl]);
        }
        for (const u of t.others) {
          const s = await fetchStatus(u);
          if (s === 404 || s < 0) failedTargets.push([u, s, furl]);
        }
        for (const u of t.links) {
          if (inConsole(u) && depth < 5) {
            queue.push([u, furl, depth + 1]);
          } else {
            const s = await fetchStatus(u);
            if (s === 404 || s < 0) failedTargets.push([u, s, furl]);
          }
        }
      }
    }
    console.log(JSON.stringify({ visited: [...visited], failed: failedTargets,
                                 images: [...images.entries()], main }));
  } catch (e) {
    console.error(e);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
