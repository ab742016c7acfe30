// screenshot.mjs OUT.png: the playground part-way through an example, for
// the README (node web/tools/screenshot.mjs docs/playground.png, after make web).
import { serve, launch } from '../test/browser.mjs';

const out = process.argv[2];
const server = await serve();
const browser = await launch();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1360, height: 860 });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.selectOption('[data-testid="example-picker"]', 'reverse');
  await page.click('[data-testid="assemble"]');
  for (const line of ['stressed', 'Was it a car or a cat I saw?']) {
    await page.fill('[data-testid="input"]', line);
    await page.press('[data-testid="input"]', 'Enter');
  }
  await page.evaluate(() => window.b21playground.toggleBreakpoint(32));  // PRINT ch
  await page.click('[data-testid="run"]');
  for (let i = 0; i < 9; i++) {
    await page.waitForSelector('[data-testid="status"][data-stop="breakpoint"]');
    if (i < 8) await page.click('[data-testid="run"]');
  }
  await page.click('[data-testid="step"]');
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  await server.close();
}
