import { describe, expect, it } from 'vitest';
import { textsFor } from '../../src/texts';
import { pageSuite, type Answer } from './harness';

const { en } = textsFor('linux');

const suite = pageSuite();
const open = suite.open;

const PATH = '/games/<b>Melee</b> & co.iso';

describe('the disc-image chooser', () => {
  it.each<[string, Answer, string, string, boolean]>([
    ['a valid image with a label', { value: { validity: 'valid', name: 'NTSC-U 1.02 NKIT' } }, 'ok', en.iso.ok('NTSC-U 1.02 NKIT'), true],
    ['a valid image without a label', { value: { validity: 'valid', name: null } }, 'ok', en.iso.ok('NTSC 1.02'), true],
    ['an invalid image with a label', { value: { validity: 'invalid', name: '20XX 3.02' } }, 'error', en.iso.invalid('20XX 3.02'), false],
    ['an invalid image without a label', { value: { validity: 'invalid', name: null } }, 'error', en.iso.invalidNoName, false],
    ['another game', { value: { validity: 'notMelee', name: null } }, 'error', en.iso.notMelee, false],
    ['an unknown image', { value: { validity: 'unknown', name: null } }, 'warn', en.iso.unknown, false],
    // The practice edition reaches no service: a failure without a cause is no internet problem.
    ['a failed check', { error: 'Permission denied (os error 13)' }, 'error', en.failures.didNotWork, false],
  ])('shows %s', async (_name, verdict, tone, text, saved) => {
    const p = await open({
      state: {},
      answers: { pick_iso: { value: PATH }, check_iso: verdict, save_iso: { hold: true }, install: { hold: true } },
    });
    const { page } = p;
    await page.getByRole('button', { name: en.iso.choose }).click();
    const notice = page.locator(`.iso-chooser .notice-${tone}`);
    await expect.poll(() => notice.count()).toBe(1);
    expect(await notice.textContent()).toContain(text);
    expect((await p.calls('check_iso')).map((c) => c.args)).toEqual([{ path: PATH }]);
    if (saved) {
      await p.waitForCalls('save_iso');
      await p.release('save_iso');
      // the step is done: its summary is the path itself, as text
      await expect.poll(() => page.locator('[data-step="iso"] .setup-step-summary').textContent()).toBe(PATH);
      expect(await page.locator('[data-step="iso"] b').count()).toBe(0);
    } else {
      await p.settle();
      expect(await p.callCount('save_iso')).toBe(0);
    }
  });

  it('saves an unknown image when asked to use it anyway', async () => {
    const p = await open({
      state: {},
      answers: { pick_iso: { value: PATH }, check_iso: { value: { validity: 'unknown', name: null } }, install: { hold: true } },
    });
    await p.page.getByRole('button', { name: en.iso.choose }).click();
    await p.page.getByRole('button', { name: en.iso.useAnyway }).click();
    await expect.poll(() => p.page.locator('[data-step="iso"] .setup-step-summary').textContent()).toBe(PATH);
    expect((await p.calls('save_iso')).map((c) => c.args)).toEqual([{ path: PATH }]);
  });

  it('keeps an earlier verdict when the dialog is cancelled, and shows a refused save', async () => {
    const p = await open({
      state: { installed: true },
      answers: {
        pick_iso: [{ value: PATH }, { value: null }, { error: 'dialog failed' }],
        check_iso: { value: { validity: 'notMelee', name: null } },
      },
    });
    const { page } = p;
    const choose = page.getByRole('button', { name: en.iso.choose });
    await choose.click();
    await expect.poll(() => page.locator('.iso-chooser .notice-error').textContent()).toBe(en.iso.notMelee);
    await choose.click();
    await choose.click();
    await p.waitForCalls('pick_iso', 3);
    await p.settle();
    expect(await page.locator('.iso-chooser .notice-error').textContent()).toBe(en.iso.notMelee);
    expect(await p.callCount('check_iso')).toBe(1);

    await p.setAnswer('pick_iso', { value: '/gone.iso' });
    await p.setAnswer('check_iso', { value: { validity: 'valid', name: null } });
    await p.setAnswer('save_iso', { error: 'isoMissing' });
    await choose.click();
    await expect.poll(() => page.locator('.iso-chooser .notice-error').textContent()).toBe(en.errors.isoMissing);
    expect(await page.locator('.iso-chooser .notice-ok').count()).toBe(0);
    expect(await page.locator('.setup-step-open').getAttribute('data-step')).toBe('iso');
  });
});

describe('a file dialog the launcher refused', () => {
  // Too little room left for the web engine: the launcher opens no dialog and names the cause; a
  // dialog that failed without one counts as no choice.
  it('shows the shortage with the system\'s text, and checks nothing', async () => {
    const refused = { error: 'Too many open files (os error 24)', cause: 'systemLimit',
      detail: 'the launcher may keep only 90 files open at a time, 40 of them open, and keeps 64 for its window' };
    const p = await open({ state: {}, answers: { pick_iso: refused } });
    const { page } = p;
    await page.getByRole('button', { name: en.iso.choose }).click();
    await expect.poll(() => page.locator('.iso-chooser .notice-error').textContent())
      .toBe(en.failures.systemLimit('Too many open files (os error 24)'));
    expect(await p.callCount('check_iso')).toBe(0);
  });
});

describe('the installation step', () => {
  it('shows its progress, a null total, a full bar beyond the total, and ignores progress after the end', async () => {
    const p = await open({ state: { isoPath: '/games/melee.iso' }, answers: { install: { hold: true } } });
    const { page } = p;
    const line = page.locator('.install-line');
    const fill = page.locator('[data-step="install"] .bar-fill');
    await p.waitForCalls('install');
    await expect.poll(() => line.textContent()).toBe(en.install.downloading);
    expect(await fill.getAttribute('class')).toContain('bar-indeterminate');
    for (const [message, text, width] of [
      [{ kind: 'downloading', done: 1572864, total: null }, 'Downloading 1.5 MB', null],
      [{ kind: 'downloading', done: 1572864, total: 3145728 }, 'Downloading 1.5 MB / 3.0 MB', '50%'],
      [{ kind: 'downloading', done: 4194304, total: 3145728 }, 'Downloading 4.0 MB / 3.0 MB', '100%'],
      [{ kind: 'unpacking' }, en.install.unpacking, '100%'],
    ] as const) {
      await p.progress('install', message);
      await expect.poll(() => line.textContent()).toBe(text);
      const style = await fill.getAttribute('style');
      if (width === null) expect(await fill.getAttribute('class')).toContain('bar-indeterminate');
      else expect(style).toContain(`width: ${width}`);
    }
    await p.release('install', { value: null, state: { installed: true }, lateMessages: [{ kind: 'downloading', done: 0, total: 10 }] });
    await expect.poll(() => page.locator('.play-button').count()).toBe(1);
    await p.settle();
    expect(await page.locator('[role=progressbar]').count()).toBe(0);
  });

  it('shows a refused install with its message, the code below it, and starts again on "Try again"', async () => {
    const p = await open({ state: { isoPath: '/games/melee.iso' }, answers: { install: [{ error: 'busy' }, { hold: true }] } });
    const { page } = p;
    await expect.poll(() => page.locator('[data-step="install"] .notice-error').textContent()).toBe(en.errors.busy);
    expect(await page.locator('[data-step="install"] .raw-text').textContent()).toBe('busy');
    await page.getByRole('button', { name: en.install.retry }).click();
    await p.waitForCalls('install', 2);
    await expect.poll(() => page.locator('[data-step="install"] .install-line').textContent()).toBe(en.install.downloading);
    expect(await page.locator('[data-step="install"] .notice-error').count()).toBe(0);
  });
});

describe('the sign-in step of the online edition', () => {
  const ONLINE = { online: true, installed: true };

  it('waits for the browser, opens it again, and returns to its first view on cancel', async () => {
    const p = await open({ state: ONLINE, answers: { login: { hold: true } } });
    const { page } = p;
    expect(await page.locator('.setup-step .step-badge').allTextContents()).toEqual(['1', '2', '✓']);
    await page.getByRole('button', { name: en.login.button }).click();
    await p.waitForCalls('login');
    await p.progress('login', { kind: 'waiting' });
    await expect.poll(() => page.getByText(en.login.waiting).count()).toBe(1);
    await page.getByRole('button', { name: en.login.openAgain }).click();
    await page.getByRole('button', { name: en.login.cancel }).click();
    await p.waitForCalls('reopen_login');
    await p.waitForCalls('cancel_login');
    await p.release('login', { error: 'loginCancelled' });
    await expect.poll(() => page.getByRole('button', { name: en.login.button }).count()).toBe(1);
    expect(await page.locator('.notice-error').count()).toBe(0);
  });

  const USER_FILE = '/home/p/.local/share/tandro-hq/dolphin/User/Glisso/user.json';
  it.each<[string, Answer, string, string | null]>([
    ['a code of its own', { error: 'loginExpired' }, en.login.errors.loginExpired, null],
    ['a general code', { error: 'busy' }, en.errors.busy, null],
    ['an error text', { error: 'connection reset by peer <script>' }, en.errors.generic, 'connection reset by peer <script>'],
    // The user file is the launcher's own: a disk that cannot take it is no connection problem.
    ['a full disk where the user file goes',
      { error: 'No space left on device (os error 28)', cause: 'noSpace', detail: `${USER_FILE}: No space left on device (os error 28)` },
      en.failures.noSpace, `${USER_FILE}: No space left on device (os error 28)`],
    ['a read-only disk where the user file goes',
      { error: 'Read-only file system (os error 30)', cause: 'noAccess', detail: `${USER_FILE}: Read-only file system (os error 30)` },
      en.failures.noAccess, `${USER_FILE}: Read-only file system (os error 30)`],
    ['an I/O error while the user file is written',
      { error: 'Input/output error (os error 5)', cause: 'diskFault', detail: `${USER_FILE}: Input/output error (os error 5)` },
      en.failures.diskFault('Input/output error (os error 5)'), `${USER_FILE}: Input/output error (os error 5)`],
  ])('shows a refusal with %s', async (_name, answer, message, raw) => {
    const p = await open({ state: ONLINE, answers: { login: answer } });
    await p.page.getByRole('button', { name: en.login.button }).click();
    await expect.poll(() => p.page.locator('.notice-error').textContent()).toBe(message);
    const below = p.page.locator('[data-step="login"] .raw-text');
    expect(await below.count()).toBe(raw === null ? 0 : 1);
    if (raw !== null) expect(await below.textContent()).toBe(raw);
  });

  it('goes on to the next step once signed in, and welcomes the player by name', async () => {
    const user = { uid: 'u1', displayName: 'Ay <i>名前</i>', connectCode: 'AY#1' };
    const p = await open({ state: ONLINE, answers: { login: { value: user, state: { user } } } });
    await p.page.getByRole('button', { name: en.login.button }).click();
    await expect.poll(() => p.page.locator('[data-step="login"] .setup-step-summary').textContent()).toBe(en.login.welcome(user.displayName));
    expect(await p.page.locator('.setup-step-open').getAttribute('data-step')).toBe('iso');
    expect(await p.page.locator('.setup-step .step-badge').allTextContents()).toEqual(['✓', '2', '✓']);
  });
});
