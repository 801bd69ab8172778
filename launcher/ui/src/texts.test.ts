import { describe, expect, it } from 'vitest';
import { textsFor, type Texts } from './texts';
import { hostPlatformOf } from './platform';

// The 150 keys of the table, in table order.
const KEYS = `setup.title setup.lead setup.leadPractice setup.steps.login setup.steps.iso setup.steps.install
setup.done login.body login.button login.waiting login.waitingBody login.openAgain login.cancel login.welcome
login.errors.loginExpired login.errors.loginFailed iso.body iso.choose iso.change iso.checking iso.ok iso.invalid
iso.invalidNoName iso.notMelee iso.unknown iso.useAnyway iso.verifying iso.verified iso.unverified install.body
install.bodyPractice install.start install.downloading install.unpacking install.done install.retry window.minimize
window.maximize window.close home.play home.playing home.statsError home.update home.updateNow home.launcherUpdate
home.launcherUpdateNow home.launcherUpdating home.launcherInstalling home.regionNote home.preparing home.practiceHowTo
home.practiceIntro home.practiceSteps home.practiceFirstRun home.practicePreparing home.practiceFailed home.practiceLog
regions.asia regions.americas regions.europe career.level career.toNext career.games career.kos career.damage
standing.rp standing.peak standing.games standing.winRate standing.toNext standing.placement standing.notPlayed
ladders.melee-singles ladders.melee-doubles ladders.ultimate-singles ladders.ultimate-doubles settings.title
settings.controller settings.graphics settings.aboutDolphin settings.display settings.displayModes.windowed
settings.displayModes.fullscreen settings.displayModes.borderless settings.borderlessNote settings.rumble
settings.sidePanel settings.sidePanelNote settings.pelkoLevel settings.pelkoLevelName settings.pelkoLevelNote
settings.pelkoCharacter settings.pelkoCharacterRandom settings.pelkoCharacterNote settings.pelkoCharacterRandomAtLv7
settings.practiceLevel settings.practiceLevelName settings.practiceLevelNote settings.practiceCharacter
settings.practiceCharacterNote settings.practiceCharacterAtLv9 settings.characters.FOX settings.characters.FALCO
settings.characters.MARTH settings.characters.SHEIK settings.characters.CPTFALCON settings.characters.PEACH
settings.characters.JIGGLYPUFF settings.characters.POPO settings.characters.LUIGI settings.characters.YOSHI
settings.characters.SAMUS settings.characters.DOC settings.characters.GANONDORF settings.characters.MARIO
settings.characters.DK settings.characters.LINK settings.characters.YLINK settings.characters.NESS
settings.rumbleNote settings.dolphinNote settings.screenshotNote settings.iso settings.logout duo.title duo.invite
duo.inviteNote duo.copy duo.copied duo.cancel duo.partner duo.paired duo.leave duo.errors.already_in_duo
duo.errors.bot_account errors.busy errors.notLoggedIn errors.isoMissing errors.dolphinRunning errors.installing
errors.notInstalled errors.noBundle errors.generic tiers.bronze tiers.silver tiers.gold tiers.platinum
tiers.diamond tiers.master tiers.20xx`.split(/\s+/);

// The launcher's own failure texts, a group of their own right after `errors`.
const OWN_KEYS = ('failures.noSpace failures.noAccess failures.damagedBundle failures.damagedDownload failures.network ' +
  'failures.badSignature failures.diskFault failures.readFault failures.systemLimit failures.startFailed ' +
  'failures.installFailed failures.didNotWork ' +
  'failures.noPractice').split(' ');
const ALL_KEYS = [...KEYS.slice(0, KEYS.indexOf('errors.generic') + 1), ...OWN_KEYS, ...KEYS.slice(KEYS.indexOf('errors.generic') + 1)];

type Leaf = string | ((...args: never[]) => string);

function leaves(table: object, prefix = ''): Array<[string, Leaf]> {
  return Object.entries(table).flatMap(([k, v]): Array<[string, Leaf]> =>
    typeof v === 'object' ? leaves(v as object, `${prefix}${k}.`) : [[`${prefix}${k}`, v as Leaf]],
  );
}

const TEMPLATES = [
  'login.welcome', 'iso.ok', 'iso.invalid', 'iso.verified', 'home.launcherUpdate', 'career.toNext',
  'standing.toNext', 'standing.placement', 'settings.pelkoLevelName', 'settings.pelkoCharacterRandomAtLv7',
  'settings.practiceLevelName', 'settings.practiceCharacterAtLv9', 'failures.diskFault', 'failures.readFault',
  'failures.systemLimit', 'failures.startFailed',
];

describe.each(['linux', 'windows'] as const)('the text table on %s', (platform) => {
  const { en, ja } = textsFor(platform);

  it('has the same 150 keys and its own failure texts in table order in both languages, 15 groups', () => {
    expect(KEYS).toHaveLength(150);
    expect(leaves(en).map(([k]) => k)).toEqual(ALL_KEYS);
    expect(leaves(ja).map(([k]) => k)).toEqual(ALL_KEYS);
    expect(Object.keys(en)).toHaveLength(15);
  });

  it('has the same templates, with the same number of arguments, in both languages', () => {
    const arity = (t: Texts) =>
      leaves(t).filter(([, v]) => typeof v === 'function').map(([k, v]) => [k, (v as () => string).length]);
    expect(arity(en).map(([k]) => k)).toEqual(TEMPLATES);
    expect(arity(ja)).toEqual(arity(en));
  });

  it('holds no control characters and no empty text', () => {
    for (const t of [en, ja]) {
      for (const [key, v] of leaves(t)) {
        if (typeof v !== 'string') continue;
        expect(v, key).not.toMatch(/[\u0000-\u001f]/);
        expect(v.length, key).toBeGreaterThan(0);
      }
    }
  });
});

describe('texts that state a fact of the platform', () => {
  it.each([
    ['linux', 'en', '~/.local/share/tandro-hq/logs/pelko.log', 'Print Screen'],
    ['linux', 'ja', '~/.local/share/tandro-hq/logs/pelko.log', 'Print Screen'],
    ['windows', 'en', '%LOCALAPPDATA%\\tandro-hq\\logs\\pelko.log', 'Win+Shift+S'],
    ['windows', 'ja', '%LOCALAPPDATA%\\tandro-hq\\logs\\pelko.log', 'Win+Shift+S'],
  ] as const)('%s %s names its own log place and keys', (platform, lang, log, key) => {
    const t = textsFor(platform)[lang];
    expect(t.home.practiceLog).toContain(log);
    expect(t.settings.borderlessNote).toContain(key);
    expect(t.settings.screenshotNote).toContain(key);
  });

  it('keeps Windows keys out of the Linux texts', () => {
    for (const t of Object.values(textsFor('linux'))) {
      expect(JSON.stringify(leaves(t))).not.toMatch(/Win\+|LOCALAPPDATA/);
    }
  });

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', 'windows'],
    ['', 'linux'],
  ])('reads the platform from the user agent %s', (ua, platform) => {
    expect(hostPlatformOf(ua)).toBe(platform);
  });
});

describe('templates', () => {
  const { en, ja } = textsFor('linux');
  const group = (n: number) => new Intl.NumberFormat(undefined).format(n);

  it.each([
    ['en welcome', en.login.welcome('Ay <b>é 名前'), 'Logged in as Ay <b>é 名前'],
    ['ja welcome', ja.login.welcome('名前 x'), '名前 x としてログインしました'],
    ['en iso.ok', en.iso.ok('NTSC-U 1.02'), 'Found NTSC-U 1.02'],
    ['ja iso.invalid', ja.iso.invalid('PAL 1.00'), 'このISOは PAL 1.00 です。Korvel で遊べるのは NTSC 1.02 だけです。'],
    ['en iso.verified', en.iso.verified('NTSC 1.02'), 'NTSC 1.02 verified'],
    ['en launcherUpdate', en.home.launcherUpdate('0.3.0'), 'A new launcher (0.3.0) is out. It restarts by itself after updating.'],
    ['en career.toNext', en.career.toNext(1250, 13), `${group(1250)} XP to Lv13`],
    ['ja career.toNext', ja.career.toNext(12500, 1000), `Lv1000 まで ${group(12500)} XP`],
    ['en standing.toNext division', en.standing.toNext(300, 'Bronze', 'III'), '300 RP to Bronze III'],
    ['en standing.toNext none', en.standing.toNext(700, 'Master', null), '700 RP to Master'],
    ['ja standing.toNext division', ja.standing.toNext(300, 'ブロンズ', 'III'), 'ブロンズ III まで 300 RP'],
    ['ja standing.toNext none', ja.standing.toNext(1700, 'マスター', null), `マスターまで ${group(1700)} RP`],
    ['en placement', en.standing.placement(12), '#12 in region'],
    ['ja placement', ja.standing.placement(12), '地域 12 位'],
    ['en practiceLevelName', en.settings.practiceLevelName(8, 'super grandmaster'), 'Lv8 (super grandmaster)'],
    ['ja practiceLevelName', ja.settings.practiceLevelName(9, '20XX'), 'Lv9（20XX）'],
    ['en pelkoLevelName', en.settings.pelkoLevelName(7), 'Lv7'],
    ['ja pelkoLevelName', ja.settings.pelkoLevelName(7), 'Lv7'],
    ['en atLv9', en.settings.practiceCharacterAtLv9('Luigi'), 'Luigi (Lv8 at Lv9)'],
    ['en atLv7', en.settings.pelkoCharacterRandomAtLv7('Ness'), 'Ness (random at Lv7)'],
    ['tiers.20xx en', en.tiers['20xx'], '20XX'],
    ['tiers.20xx ja', ja.tiers['20xx'], '20XX'],
  ])('%s', (_name, got, want) => {
    expect(got).toBe(want);
  });
});
