// Opens a --timeline page from disk in Chromium and checks it against the report it came from:
// every phase is listed, and for each the horizon line is drawn where the report's horizonCycles
// puts it. Saves a screenshot of the first phase.
//
//   node timeline_test.mjs PAGE.html REPORT.txt SCREENSHOT.png [MAX_DRAW_MS]
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const require = createRequire(process.env.TIMELINE_NODE_MODULES + "/");
const { chromium } = require("playwright-core");

const [page_path, report_path, screenshot_path, max_draw_ms = "3000"] = process.argv.slice(2);
const report = fs.readFileSync(report_path, "utf8");
const expected = [...report.matchAll(/^phase=(\d+) .* horizonCycles=(\d+) endpointLowerBoundCycles=(\d+) /gm)]
    .map((m) => ({ phase: Number(m[1]), horizon: Number(m[2]), bound: Number(m[3]) }));
let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error("FAIL: " + what);
  }
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "timeline-chromium-"));
// A new, empty profile (--user-data-dir) for every run.
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  viewport: { width: 1280, height: 800 },
});
try {
  const page = await context.newPage();
  // The page must need nothing but itself.
  const requests = [];
  page.on("request", (r) => { if (!r.url().startsWith("file:")) requests.push(r.url()); });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto("file://" + path.resolve(page_path));
  await page.waitForFunction(() => window.tesselTimeline !== undefined);

  const listed = await page.$$eval("#phase option", (options) => options.map((o) => o.textContent));
  check(listed.length === expected.length, `${listed.length} phases listed, the report has ${expected.length}`);
  for (let i = 0; i < expected.length; i++) {
    const want = expected[i];
    check(listed[i] === `phase ${want.phase} (${i + 1} of ${expected.length})`, `option ${i}: ${listed[i]}`);
    await page.selectOption("#phase", String(i));
    const shown = await page.evaluate(() => window.tesselTimeline.shown());
    check(shown.phase === want.phase, `phase ${want.phase} selected, ${shown.phase} shown`);
    check(shown.horizon === want.horizon, `phase ${want.phase}: horizon ${shown.horizon}, report ${want.horizon}`);
    check(shown.bound === want.bound, `phase ${want.phase}: bound ${shown.bound}, report ${want.bound}`);
    // The horizon line is drawn: the canvas pixel at its x, below the axis, is its red.
    const pixel = await page.evaluate(([x, y]) => {
      const canvas = document.getElementById("canvas");
      const ratio = canvas.width / canvas.clientWidth;
      const data = canvas.getContext("2d").getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data;
      return Array.from(data);
    }, [shown.horizonX + 0.5, (shown.top + shown.bottom) / 2]);
    check(pixel[0] > 180 && pixel[1] < 60 && pixel[2] < 60,
          `phase ${want.phase}: horizon line at x=${shown.horizonX} is not drawn (pixel ${pixel})`);
  }

  // Redrawing the largest phase stays quick enough to zoom and pan.
  const draw_ms = await page.evaluate(() => {
    let worst = 0;
    for (let i = 0; i < window.tesselTimeline.phases().length; i++) {
      const t0 = performance.now();
      window.tesselTimeline.show(i);
      worst = Math.max(worst, performance.now() - t0);
    }
    window.tesselTimeline.show(0);
    return worst;
  });
  console.log(`slowest phase draw: ${draw_ms.toFixed(1)} ms`);
  check(draw_ms < Number(max_draw_ms), `drawing a phase took ${draw_ms} ms`);

  // Details on hover: zoomed in on the first bar of the first phase, the tip names its transfer.
  const bar = await page.evaluate(() => {
    const t = window.tesselTimeline;
    const first = t.firstBar();
    if (first) t.zoom(0, t.shown().horizon * 1.02, 0, Math.min(16, t.phases().length ? 16 : 1));
    return t.firstBar();
  });
  if (bar) {
    const box = await page.locator("#canvas").boundingBox();
    await page.mouse.move(box.x + bar.x, box.y + bar.y);
    const tip = await page.locator("#tip").textContent();
    check(tip.startsWith("transfer " + bar.transfer) && /words \d+/.test(tip) && /cycles \d+\.\.\d+/.test(tip),
          "hover tip: " + tip);
  }
  await page.evaluate(() => window.tesselTimeline.show(0));
  await page.mouse.move(0, 0);
  await page.screenshot({ path: screenshot_path });
  check(requests.length === 0, "the page fetched " + requests.join(", "));
  check(errors.length === 0, "script errors: " + errors.join("; "));
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
if (failures > 0) process.exit(1);
console.log(`timeline: ${expected.length} phases checked`);
