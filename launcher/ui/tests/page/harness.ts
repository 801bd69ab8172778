// Drives the built page in Chromium with a fake launcher behind the real bridge protocol.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';
import { serveAssets } from '../asset_server.mjs';
import { launchChromium } from '../chromium.mjs';
import { fakeFromAddressScript, installFakeLauncher, type Answer, type Call, type FakeConfig } from '../fake_launcher.mjs';

// How long an action waits for the page to be ready for it. The bound only ends a test that went
// wrong; a passing one goes on at its event, so it is far above what a machine starved of CPU
// needs (as the other test programs' event bound).
export const EVENT_BOUND_MS = 600_000;

export type { Answer, FakeConfig };

declare module 'vitest' {
  export interface ProvidedContext {
    pageDist: string;
  }
}

export interface Served {
  browser: Browser;
  url: string;
  policy: string;
  close(): Promise<void>;
}

interface SharedPage {
  context: BrowserContext;
  page: Page;
  current: PageUnderTest | null;
}
// A renderer takes a second or two to start on a busy machine, so the tests of a file share one
// page where they can and load it afresh for each test, the fake's configuration in the address.
const sharedPages = new WeakMap<Served, SharedPage>();

/** Serves the page built for this run and starts Chromium; call once per test file. */
export async function startPageServer(): Promise<Served> {
  const server = await serveAssets(inject('pageDist'));
  const browser = await launchChromium();
  return {
    browser,
    url: server.url,
    policy: server.policy,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

function watchProblems(page: Page, sink: () => PageUnderTest | null): void {
  page.on('console', (m) => {
    if (m.type() === 'error' && !/failed:/.test(m.text())) sink()?.problems.push(m.text());
  });
  page.on('pageerror', (e) => sink()?.problems.push(String(e)));
}

export interface OpenOptions {
  /** Install a fake clock (Date and timers) before the page starts. */
  clock?: boolean;
  viewport?: { width: number; height: number };
}

export class PageUnderTest {
  /** Console errors and page errors: a policy refusal shows up here. */
  readonly problems: string[] = [];
  constructor(
    readonly context: BrowserContext,
    readonly page: Page,
    private readonly owned: boolean,
  ) {}

  calls(cmd?: string): Promise<Call[]> {
    return this.page.evaluate((c) => {
      const all = (window as any).__fake.calls as Call[];
      return c ? all.filter((x) => x.cmd === c) : all;
    }, cmd);
  }

  async callCount(cmd: string): Promise<number> {
    return (await this.calls(cmd)).length;
  }

  async waitForCalls(cmd: string, count = 1): Promise<void> {
    await expect.poll(() => this.callCount(cmd)).toBeGreaterThanOrEqual(count);
  }

  release(cmd: string, answer?: Answer): Promise<void> {
    return this.page.evaluate(([c, a]) => (window as any).__fake.release(c, a), [cmd, answer] as const);
  }

  progress(cmd: string, message: unknown): Promise<void> {
    return this.page.evaluate(([c, m]) => (window as any).__fake.progress(c, m), [cmd, message] as const);
  }

  emit(event: string, payload: unknown): Promise<void> {
    return this.page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
  }

  setState(patch: Record<string, unknown>): Promise<void> {
    return this.page.evaluate((p) => (window as any).__fake.setState(p), patch);
  }

  setAnswer(cmd: string, answer: Answer | Answer[]): Promise<void> {
    return this.page.evaluate(([c, a]) => (window as any).__fake.setAnswer(c, a), [cmd, answer] as const);
  }

  /**
   * Pauses the page's fake clock, which runs on with real time until then, a second or more after
   * `at` (a time of the page's clock); the time it paused at. A starved machine may let more than
   * that go by between reading the page's time and the pause, so the pause is asked again further
   * ahead each time it would have been in the past: how far the clock got meanwhile is measured,
   * never assumed.
   */
  async pauseClockAfter(at: number): Promise<number> {
    for (let ahead = 1_000; ; ahead *= 2) {
      const now = await this.page.evaluate(() => Date.now());
      const target = Math.max(at, now) + ahead;
      try {
        await this.page.clock.pauseAt(target);
        return target;
      } catch (e) {
        if (!String(e).includes('Cannot fast-forward to the past')) throw e;
      }
    }
  }

  /** Lets queued deliveries and renders settle (a few tasks of the page). */
  async settle(): Promise<void> {
    for (let i = 0; i < 4; i++) {
      await this.page.evaluate(() => new Promise<void>((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(null);
      }));
    }
  }

  async close(): Promise<void> {
    if (this.owned) await this.context.close();
  }
}

export async function openPage(served: Served, config: FakeConfig, options: OpenOptions = {}): Promise<PageUnderTest> {
  if (options.clock || options.viewport) {
    // A fake clock belongs to its context for good: such a test gets a context of its own.
    const context = await served.browser.newContext({ viewport: options.viewport ?? VIEWPORT });
    context.setDefaultTimeout(EVENT_BOUND_MS);
    const page = await context.newPage();
    const put = new PageUnderTest(context, page, true);
    watchProblems(page, () => put);
    if (options.clock) await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await page.addInitScript(installFakeLauncher, config);
    await page.goto(served.url);
    return put;
  }
  let shared = sharedPages.get(served);
  if (!shared) {
    const context = await served.browser.newContext({ viewport: VIEWPORT });
    context.setDefaultTimeout(EVENT_BOUND_MS);
    const page = await context.newPage();
    await page.addInitScript({ content: fakeFromAddressScript() });
    const made: SharedPage = { context, page, current: null };
    watchProblems(page, () => made.current);
    sharedPages.set(served, made);
    shared = made;
  }
  const put = new PageUnderTest(shared.context, shared.page, false);
  shared.current = put;
  await shared.page.goto(`${served.url}/?fake=${encodeURIComponent(JSON.stringify(config))}`);
  return put;
}

const VIEWPORT = { width: 960, height: 780 };

/** Where screenshots go: the build folder when the test run names one. */
export function artifactsDir(): string {
  const dir = process.env.PAGE_ARTIFACTS_DIR ?? join(tmpdir(), 'korvel-page-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * One page server and Chromium for a test file, and `open` for its tests: each test's page is
 * closed after it, and a page that logged an error (a policy refusal among them) fails its test.
 */
export function pageSuite() {
  let served: Served | null = null;
  let put: PageUnderTest | null = null;
  beforeAll(async () => {
    served = await startPageServer();
  });
  afterAll(async () => {
    await served?.close();
  });
  afterEach(async () => {
    if (!put) return;
    const { problems } = put;
    await put.close();
    put = null;
    expect(problems).toEqual([]);
  });
  return {
    served: (): Served => served!,
    open: async (config: FakeConfig, options?: OpenOptions): Promise<PageUnderTest> => {
      put = await openPage(served!, config, options);
      return put;
    },
  };
}
