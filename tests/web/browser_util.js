// Helpers shared by the scripts that drive Chromium through framed pages.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The frame named name of page, once it is there (a navigation may
// replace the frame object, so callers ask again after one).
async function frameNamed(page, name) {
  for (let i = 0; i < 200; i++) {
    const f = page.frames().find((x) => x.name() === name);
    if (f) return f;
    await sleep(50);
  }
  throw new Error(`no frame ${name}`);
}

// Clicks sel in the frame named from and returns the frame named to once
// the page the click loads there is in (and holds waitSel, when given).
async function clickInto(page, from, sel, to, waitSel) {
  const a = await frameNamed(page, from);
  const b = await frameNamed(page, to);
  await Promise.all([b.waitForNavigation({ waitUntil: 'load' }), a.click(sel)]);
  const g = await frameNamed(page, to);
  if (waitSel) await g.waitForSelector(waitSel);
  return g;
}

module.exports = { sleep, frameNamed, clickInto };
