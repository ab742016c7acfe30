// screenshot.mjs OUT.png: the playground with an example run, for the README.
import { serve, launch } from '../test/browser.mjs';

const out = process.argv[2];
const server = await serve();
const browser = await launch();
try {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.selectOption('[data-testid="example-picker"]', process.argv[3] || 'fizzbuzz');
  await page.click('[data-testid="assemble"]');
  await page.evaluate(() => window.b21playground.toggleBreakpoint(20));
  for (let i = 0; i < 40; i++) await page.click('[data-testid="step"]');
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  await server.close();
}
