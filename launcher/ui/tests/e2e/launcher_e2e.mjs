// The real launcher from its first screen to the end of a practice run, driven like a player
// with the keyboard on a private X server: the installation starts by itself, a synthetic disc
// image is chosen in the file dialog and used anyway (its version is unknown), Play runs the demo
// practice bundle's stand-ins, and the run ends; a second run fails and shows why. Screenshots
// of setup and home, in English and Japanese, are kept as artefacts.
//
// Usage: node launcher_e2e.mjs <launcher executable> <artefact folder>
// The practice bundle must lie beside the executable (the build's demo bundle).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const [launcher, artefacts = join(tmpdir(), 'korvel-e2e-artefacts')] = process.argv.slice(2);
if (!launcher || !existsSync(launcher)) throw new Error(`no launcher at ${launcher}`);
if (!existsSync(join(dirname(launcher), 'practice', 'bundle.json'))) throw new Error('no practice bundle beside the launcher');
mkdirSync(artefacts, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Every wait is for an event; the bound only ends a run that is stuck, so it is far above what a
// two-core machine starved of CPU needs (a sanitized launcher there takes minutes to show).
async function waitFor(what, test, timeoutMs = 600_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
const readText = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');

const work = mkdtempSync(join(tmpdir(), 'korvel-e2e-'));
const home = join(work, 'home');
const dataHome = join(work, 'data');
mkdirSync(home);
mkdirSync(dataHome);
const appDir = join(dataHome, 'tandro-hq');
const launcherLog = join(appDir, 'logs', 'launcher.log');
const settingsFile = join(appDir, 'launcher.json');

// A synthetic disc image: the game's header of NTSC 1.02, contents no known image has.
// It lies in the home folder, which the file dialog opens with Alt+Home.
const iso = join(home, 'melee-synthetic.iso');
const image = Buffer.alloc(64 * 1024, 0x5a);
image.write('GALE01', 0, 'ascii');
image[6] = 0;
image[7] = 2;
writeFileSync(iso, image);

const children = [];
// A private X server; its messages go to a file of the run, shown when the run fails. The display
// is handed out only once a client has been served on it, so a server that printed its number
// and then fell over is caught here and not blamed on the launcher.
function startX(attempt) {
  const log = join(work, `xvfb-${attempt}.log`);
  const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', openSync(log, 'w')] });
  children.push(x);
  return new Promise((resolve, reject) => {
    let exited = false;
    x.once('error', reject);
    x.once('exit', (code, signal) => {
      exited = true;
      reject(new Error(`Xvfb ended (${signal ?? code}) before serving a client: ${readText(log)}`));
    });
    x.stdout.once('data', async (d) => {
      const display = `:${String(d).trim()}`;
      const env = { ...process.env, DISPLAY: display };
      try {
        await waitFor(`Xvfb to serve ${display}`, () => {
          if (exited) return true;
          try {
            execFileSync('xdotool', ['getdisplaygeometry'], { env, stdio: 'ignore' });
            return true;
          } catch {
            return false;
          }
        });
        if (!exited) resolve({ display, log });
      } catch (error) {
        reject(error);
      }
    });
  });
}

// The launcher with its standard error passed through and kept: when it could not open the
// display it says so and ends, which is the X server's fault and is tried again on a new one;
// any other early end fails the run at once.
function startLauncher(env) {
  const app = spawn(launcher, [], { env, stdio: ['ignore', 'inherit', 'pipe'] });
  children.push(app);
  const state = { stderr: '', ended: null };
  app.stderr.on('data', (d) => {
    process.stderr.write(d);
    state.stderr += String(d);
  });
  app.once('exit', (code, signal) => {
    state.ended = signal ?? code;
  });
  return state;
}

let failed = false;
let display = '';
try {
  let env;
  let x;
  let window = null;
  for (let attempt = 1; !window; ++attempt) {
    const server = await startX(attempt);
    display = server.display;
    env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: dataHome, LANG: 'C.UTF-8', LANGUAGE: '', LC_ALL: '' };
    delete env.WAYLAND_DISPLAY;
    // The tests' own X server (xvfb-run) has a cookie for its display only.
    delete env.XAUTHORITY;
    const xenv = env;
    x = (...args) => execFileSync('xdotool', args, { env: xenv, encoding: 'utf8' }).trim();
    const app = startLauncher(env);
    window = await waitFor('the launcher window', () => {
      if (app.ended !== null) return 'ended';
      try {
        return x('search', '--onlyvisible', '--name', '^Korvel$').split('\n')[0];
      } catch {
        return null;
      }
    });
    if (window !== 'ended') break;
    window = null;
    const displayLost = app.stderr.includes('cannot open the display');
    if (!displayLost || attempt >= 3) throw new Error(`the launcher ended (${app.ended}) before its window showed`);
    console.error(`e2e: the launcher could not open ${display}; the X server said: ${readText(server.log) || '(nothing)'}; trying a new one`);
  }
  const key = (...keys) => x('key', '--delay', '60', ...keys);
  // Pictures come from the screen (a capture of the window alone can show an older frame of
  // the web view), cut to the window.
  let area = '';
  const grab = (crop, out) => execFileSync('import', ['-window', 'root', '-crop', crop, out], { env, encoding: 'utf8' });
  const shot = (name) => grab(area, join(artefacts, `${name}.png`));

  // Keyboard input goes to the window under the pointer (no window manager here).
  const geometry = Object.fromEntries(x('getwindowgeometry', '--shell', window).split('\n').map((l) => l.split('=')));
  area = `${geometry.WIDTH}x${geometry.HEIGHT}+${geometry.X}+${geometry.Y}`;
  const centre = [Number(geometry.X) + 480, Number(geometry.Y) + 600];
  x('mousemove', String(centre[0]), String(centre[1]));
  // A click on plain text sets where the keyboard's Tab goes next, so each step starts from a
  // known place: the setup title (its language toggle follows), or the home screen's logo.
  const clickAt = (dx, dy) => x('mousemove', String(Number(geometry.X) + dx), String(Number(geometry.Y) + dy), 'click', '1');
  const SETUP_TITLE = [200, 92];
  const HOME_LOGO = [100, 64];
  // The home screen is up when its Play button (accent colour) covers this spot.
  const homeShown = () => /srgb\(255,79,115\)/.test(grab(`1x1+${Number(geometry.X) + 480}+${Number(geometry.Y) + 160}`, 'txt:-'));

  // The page asks for the state and, with nothing installed, starts installing at once.
  await waitFor('the installation to start', () => readText(launcherLog).includes('install: started'));
  await sleep(1000);
  shot('e2e-setup-en');

  // After the title: the language toggle, then "Choose ISO". The dialog carries its own title.
  const DIALOG_TITLE = '^Choose your Melee disc image$';
  clickAt(...SETUP_TITLE);
  key('Tab', 'Tab', 'Return');
  const dialog = await waitFor('the file dialog', () => {
    try {
      return x('search', '--onlyvisible', '--name', DIALOG_TITLE).split('\n').find((w) => w !== window) ?? null;
    } catch {
      return null;
    }
  });
  const dg = Object.fromEntries(x('getwindowgeometry', '--shell', dialog).split('\n').map((l) => l.split('=')));
  x('mousemove', String(Number(dg.X) + Number(dg.WIDTH) / 2), String(Number(dg.Y) + Number(dg.HEIGHT) / 2));
  await sleep(500);
  key('alt+Home'); // the home folder, where the image is the only file the filter shows
  await sleep(700);
  key('Down');
  await sleep(500);
  key('Return');
  await waitFor('the dialog to close', () => {
    try {
      return !x('search', '--onlyvisible', '--name', DIALOG_TITLE).split('\n').includes(dialog);
    } catch {
      return true;
    }
  });
  x('mousemove', String(centre[0]), String(centre[1]));

  // The image is unknown: the warning offers "Use it anyway", the stop after the language toggle.
  await sleep(1500);
  shot('e2e-setup-verdict');
  clickAt(...SETUP_TITLE);
  key('Tab', 'Tab', 'Return');
  await waitFor('the saved disc image', () => readText(settingsFile).includes('melee-synthetic.iso'));
  await waitFor('the installation', () => readText(launcherLog).includes('install: done'));

  // Home: switch to Japanese with the language toggle, the stop after the logo.
  await waitFor('the home screen', homeShown);
  await sleep(500);
  shot('e2e-home-en');
  clickAt(...HOME_LOGO);
  key('Tab', 'Return');
  await waitFor('Japanese saved', () => readText(settingsFile).includes('"ja"'));
  await sleep(800);
  shot('e2e-home-ja');

  // Play, the stop after the language toggle: the demo run says STATUS dolphin, then ends.
  clickAt(...HOME_LOGO);
  key('Tab', 'Tab', 'Return');
  const pelkoLog = join(appDir, 'logs', 'pelko.log');
  await waitFor('the practice run to end', () => readText(pelkoLog).includes('Practice finished'));
  await waitFor('the end of the run in the launcher log', () => readText(launcherLog).includes('practice: Dolphin and Pelko closed'));
  await sleep(1500);
  shot('e2e-home-ja-after-run');

  // A run that fails: Pelko's last words reach the page as the failure detail.
  writeFileSync(join(appDir, 'pelko', 'python', 'scenario.json'), JSON.stringify({
    steps: [{ out: 'STATUS starting\n' }, { err: 'Traceback: model <b>lv4</b> is missing\n' }, { exit: 3 }],
  }));
  clickAt(...HOME_LOGO);
  key('Tab', 'Tab', 'Return');
  await waitFor('the failed run', () => readText(launcherLog).includes('practice: Pelko stopped'));
  await sleep(1500);
  shot('e2e-home-ja-failed-run');
  console.log('e2e: setup, disc image, installation, Play and the end of the practice run passed');
} catch (error) {
  failed = true;
  console.error(`e2e failed: ${error instanceof Error ? error.message : error}`);
  try {
    execFileSync('import', ['-window', 'root', join(artefacts, 'e2e-failure.png')], { env: { ...process.env, DISPLAY: display } });
  } catch {
    // no picture
  }
  console.error(readText(launcherLog));
} finally {
  for (const c of children.reverse()) c.kill('SIGTERM');
  await sleep(300);
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
