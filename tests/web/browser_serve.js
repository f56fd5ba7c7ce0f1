// One Chromium for every browser script of a test process: started with
// the switches given as arguments (beside the tests' own), it prints its
// DevTools address on a line and runs until its standard input closes,
// which happens when the test process ends in any way.  The scripts join
// it through launch() of browser_util.js (browser_fixture.py sets their
// environment).
const { launch } = require('./browser_util.js');

(async () => {
  const browser = await launch(process.argv.slice(2));
  process.stdout.write(browser.wsEndpoint() + '\n');
  process.stdin.on('data', () => {});
  process.stdin.on('end', async () => {
    await browser.close();
    process.exit(0);
  });
})().catch((e) => {
  console.error(`FAIL: ${e.message}`);
  process.exit(1);
});
