// Opens the sign-in address (argv[2]) in Debian's headless Chromium, as the player's browser
// would, follows the service's redirect to the launcher's loopback callback and prints the
// final address and the text of the page shown there as JSON.
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const ui = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../ui');
const { chromium } = require(path.join(ui, 'node_modules/playwright-core'));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  // The fake service's certificate comes from a test CA that this throwaway browser does not know.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const response = await page.goto(process.argv[2], { waitUntil: 'load', timeout: 30000 });
  const text = await page.evaluate(() => document.body.innerText);
  const title = await page.title();
  process.stdout.write(JSON.stringify({ url: page.url(), status: response ? response.status() : 0, title, text }));
} finally {
  await browser.close();
}
