// One way to drive the pages in each engine, so that the scenarios of scenarios.js are written once:
// Chromium (playwright-core), WebKitGTK (selenium-webdriver) and Firefox (puppeteer-core over
// WebDriver BiDi). An engine holds one browser or driver session for its test file, started by
// start() and ended by stop(); every page ends with the test that opened it.
//
// engine.phone(t, url, options) opens a page at a phone's size: an iPhone 13 context in Chromium,
// 390 × 844 in Firefox, a 390-pixel-wide frame in WebKit (whose window cannot be that narrow).
// engine.desktop(t, url, options) opens one at 1100 × 900 (1100 × 1000 in WebKit). Options:
// - relay: the options of shareRelay; the page then goes through such a relay (page.relay). WebKit's
//   phone pages always go through one, which frames them.
// - clock: the page's performance.now() can be moved ahead by window.skipAhead(ms), so that limits
//   of many seconds pass at once.
// - decline: the browser declines every download (engine.declinesDownloads: Chromium only).
// A page reads through evaluate(fn, arg) (text, texts, visible, enabled, attribute), and acts with
// click, tap (a touch where the engine has one), pick (fills a file input), screenshot and resize.
//
// Downloads: every file that the browser's download manager saved lands in engine.downloads under
// the name that the browser gave it (Chromium: its suggested name), read by engine.saved(); the
// folder is emptied before each scenario.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');
const { launchChromium, launchFirefox, startWebKit, shareRelay, readFolder, temporaryFolder, waitFor } = require('./harness');

// The page's clock, set before the page's own script runs; in WebKit, which cannot do that, right
// after the page has loaded (the page reads performance.now() whenever it needs the time).
function skippingClock() {
  const now = performance.now.bind(performance);
  let ahead = 0;
  performance.now = () => now() + ahead;
  window.skipAhead = (ms) => {
    ahead += ms;
  };
}

// What every engine reads the same way, in the page.
function readers(evaluate) {
  return {
    text: (selector) => evaluate((s) => document.querySelector(s)?.textContent ?? null, selector),
    texts: (selector) => evaluate((s) => [...document.querySelectorAll(s)].map((node) => node.textContent), selector),
    // As Playwright sees it: a box of some size, and not hidden by its style.
    visible: (selector) => evaluate((s) => {
      const node = document.querySelector(s);
      const box = node?.getBoundingClientRect();
      return !!node && box.width > 0 && box.height > 0 && getComputedStyle(node).visibility !== 'hidden';
    }, selector),
    enabled: (selector) => evaluate((s) => !document.querySelector(s).disabled, selector),
    attribute: (selector, name) => evaluate(([s, n]) => document.querySelector(s).getAttribute(n), [selector, name]),
  };
}

// Uncaught errors of the page and anything its content security policy refused fail the test.
// (Failed loads are expected: the browser asks for /favicon.ico outside the share's path, and the
// closure watch meets a refused connection.)
function watchErrors(t, page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content.Security.Policy/i.test(message.text())) errors.push(message.text());
  });
  t.after(() => assert.deepEqual(errors, [], 'errors in the page'));
}

// The address that a page opens: the url itself, or a relay's in front of it.
async function through(t, url, relay, frame = false) {
  if (!relay && !frame) return { url, relay: null };
  const opened = await shareRelay(url, { ...relay, frame });
  t.after(() => opened.close());
  return { url: opened.url, relay: opened };
}

// What the engines share: a scratch folder for the session (its profile or home, the downloads
// and the tests' files), made by begin() and removed by end().
function common(name) {
  const engine = {
    name,
    declinesDownloads: false,
    begin() {
      engine.scratch = temporaryFolder(`movinara-${name}-`);
      engine.downloads = path.join(engine.scratch, 'downloads');
      fs.mkdirSync(engine.downloads);
    },
    end: () => engine.scratch && fs.rmSync(engine.scratch, { recursive: true, force: true }),
    saved: () => readFolder(engine.downloads),
    clearDownloads() {
      for (const file of fs.readdirSync(engine.downloads)) {
        fs.rmSync(path.join(engine.downloads, file), { recursive: true, force: true });
      }
    },
    // A folder of its own for a test's files, removed with the test.
    folder(t) {
      const folder = fs.mkdtempSync(path.join(engine.scratch, 'files-'));
      t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
      return folder;
    },
  };
  return engine;
}

function chromium() {
  const { devices } = require('playwright-core');
  const engine = common('chromium');
  engine.declinesDownloads = true;
  engine.start = async () => {
    engine.begin();
    engine.browser = await launchChromium(engine.scratch);
  };
  engine.stop = async () => {
    await engine.browser?.close();
    engine.end();
  };
  const open = async (t, url, contextOptions, { relay, clock } = {}) => {
    const context = await engine.browser.newContext(contextOptions);
    const saves = [];
    t.after(async () => {
      await context.close();
      await Promise.allSettled(saves);
    });
    if (clock) await context.addInitScript(skippingClock);
    const page = await context.newPage();
    watchErrors(t, page);
    const wrapped = chromiumPage(page);
    wrapped.declined = [];
    page.on('download', (download) => {
      if (contextOptions.acceptDownloads) {
        saves.push(download.saveAs(path.join(engine.downloads, download.suggestedFilename())));
      } else {
        wrapped.declined.push(download.failure());
      }
    });
    const target = await through(t, url, relay);
    wrapped.relay = target.relay;
    await page.goto(target.url);
    return wrapped;
  };
  engine.phone = (t, url, options = {}) => {
    const { defaultBrowserType, ...iphone } = devices['iPhone 13'];
    return open(t, url, { ...iphone, acceptDownloads: !options.decline }, options);
  };
  engine.desktop = (t, url, options) =>
    open(t, url, { viewport: { width: 1100, height: 900 }, colorScheme: 'dark', acceptDownloads: true }, options);
  return engine;
}

function chromiumPage(page) {
  const evaluate = (fn, arg) => page.evaluate(fn, arg);
  return {
    raw: page,
    evaluate,
    ...readers(evaluate),
    click: (selector) => page.click(selector),
    tap: (selector) => page.tap(selector),
    pick: (selector, paths) => page.setInputFiles(selector, paths),
    screenshot: (file, selector) => (selector ? page.locator(selector).screenshot({ path: file })
      : page.screenshot({ path: file, fullPage: true })),
    resize: (width, height) => page.setViewportSize({ width, height }),
  };
}

function firefox() {
  const engine = common('firefox');
  let active = null;
  engine.start = async () => {
    engine.begin();
    engine.browser = await launchFirefox(engine.scratch, engine.downloads);
  };
  engine.stop = async () => {
    await engine.browser?.close();
    engine.end();
  };
  // Puppeteer sends a screen orientation with the viewport, which Firefox ESR 140 does not know; it
  // sets the viewport all the same.
  const resize = async (page, width, height) => {
    await page.setViewport({ width, height }).catch((error) => {
      if (!/setScreenOrientationOverride/.test(error.message)) throw error;
    });
  };
  const open = async (t, url, width, height, { relay, clock, decline } = {}) => {
    assert.ok(!decline, 'Firefox cannot be told to decline downloads');
    const context = await engine.browser.createBrowserContext();
    t.after(() => context.close());
    const page = await context.newPage();
    await resize(page, width, height);
    await waitFor(async () => (await page.evaluate(() => innerWidth)) === width, 'the viewport');
    watchErrors(t, page);
    if (clock) await page.evaluateOnNewDocument(skippingClock);
    const target = await through(t, url, relay);
    await page.goto(target.url);
    active = page;
    // A page behind another one has its timers and frames held back, and a click waits for them.
    const front = async () => {
      if (active === page) return page;
      await page.bringToFront();
      active = page;
      return page;
    };
    const evaluate = async (fn, arg) => (await front()).evaluate(fn, arg);
    return {
      raw: page,
      relay: target.relay,
      evaluate,
      ...readers(evaluate),
      click: async (selector) => (await front()).click(selector),
      tap: async (selector) => (await front()).click(selector),
      pick: async (selector, paths) => (await (await front()).$(selector)).uploadFile(...paths),
      screenshot: async (file, selector) => (selector ? (await (await front()).$(selector)).screenshot({ path: file })
        : (await front()).screenshot({ path: file, fullPage: true })),
      resize: async (w, h) => resize(await front(), w, h),
    };
  };
  engine.phone = (t, url, options) => open(t, url, 390, 844, options);
  engine.desktop = (t, url, options) => open(t, url, 1100, 900, options);
  return engine;
}

// WebKit has one session with one window: a test's first page takes that window, any further one
// opens a window of its own, closed with the test. Each page switches the session to its window
// (and frame) before it acts.
function webkit() {
  const { By } = require('selenium-webdriver');
  const engine = common('webkit');
  let session;
  let driver;
  let main;
  let current = null;
  const pagesOf = new WeakMap();
  engine.start = async () => {
    engine.begin();
    session = await startWebKit(engine.scratch, engine.downloads);
    driver = session.driver;
    main = await driver.getWindowHandle();
  };
  engine.stop = async () => {
    await session?.stop();
    engine.end();
  };
  const open = async (t, url, { relay, clock, decline } = {}, { framed, width, height }) => {
    assert.ok(!decline, 'WebKit cannot be told to decline downloads');
    const target = await through(t, url, relay, framed);
    const count = pagesOf.get(t) ?? 0;
    pagesOf.set(t, count + 1);
    let handle = main;
    if (count > 0) {
      await driver.switchTo().newWindow('window');
      handle = await driver.getWindowHandle();
      t.after(async () => {
        await driver.switchTo().window(handle);
        await driver.close();
        await driver.switchTo().window(main);
        current = null;
      });
    } else {
      await driver.switchTo().window(main);
    }
    const page = { handle, framed, relay: target.relay };
    current = page;
    if (width) await driver.manage().window().setRect({ width, height });
    await driver.get(target.url);
    if (framed) await driver.switchTo().frame(0);
    const focus = async () => {
      if (current === page) return;
      await driver.switchTo().window(handle);
      if (framed) await driver.switchTo().frame(0);
      current = page;
    };
    const element = async (selector) => {
      await focus();
      return driver.findElement(By.css(selector));
    };
    const evaluate = async (fn, arg) => {
      await focus();
      return arg === undefined ? driver.executeScript(fn) : driver.executeScript(fn, arg);
    };
    Object.assign(page, {
      evaluate,
      ...readers(evaluate),
      click: async (selector) => (await element(selector)).click(),
      tap: async (selector) => (await element(selector)).click(),
      pick: async (selector, paths) => (await element(selector)).sendKeys(paths.join('\n')),
      screenshot: async (file, selector) => {
        await focus();
        fs.writeFileSync(file, selector ? await cropped(driver, selector) : Buffer.from(await driver.takeScreenshot(), 'base64'));
      },
      resize: async (w, h) => {
        assert.ok(!framed, 'a framed page keeps its size');
        await focus();
        await driver.manage().window().setRect({ width: w, height: h });
      },
    });
    if (clock) await evaluate(skippingClock);
    return page;
  };
  engine.phone = (t, url, options) => open(t, url, options, { framed: true });
  engine.desktop = (t, url, options) => open(t, url, options, { framed: false, width: 1100, height: 1000 });
  return engine;
}

// An element as the viewport shows it, as PNG bytes: WebKit's element screenshots come out black,
// so the viewport's is taken once the element is in view and drawn, and cut to its box.
async function cropped(driver, selector) {
  const rect = await driver.executeAsyncScript((s, done) => {
    const node = document.querySelector(s);
    node.scrollIntoView({ block: 'center' });
    (node.decode ? node.decode() : Promise.resolve()).then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
      const { x, y, width, height } = node.getBoundingClientRect();
      done({ x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height),
        scale: devicePixelRatio });
    })));
  }, selector);
  const shot = PNG.sync.read(Buffer.from(await driver.takeScreenshot(), 'base64'));
  const { scale } = rect;
  const crop = new PNG({ width: rect.width * scale, height: rect.height * scale });
  PNG.bitblt(shot, crop, rect.x * scale, rect.y * scale, crop.width, crop.height, 0, 0);
  return PNG.sync.write(crop);
}

module.exports = { chromium, firefox, webkit };
