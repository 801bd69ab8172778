// The page's text table: every word the page shows, in English ("en", the default) and
// Japanese ("ja"), with the same keys in the same order. Templates are functions whose
// parameters come in the same order in both languages.
import { formatCount } from './format';
import { hostPlatform, type HostPlatform } from './platform';

/** Texts that state a fact of the operating system the launcher runs on. */
/** A program the launcher starts, as the words for a failed start name it. */
export type Program = 'Pelko' | 'Dolphin' | 'installer';

interface PlatformFacts {
  en: { practiceLog: string; borderlessNote: string; screenshotNote: string };
  ja: { practiceLog: string; borderlessNote: string; screenshotNote: string };
}

const PLATFORM_FACTS: Record<HostPlatform, PlatformFacts> = {
  windows: {
    en: {
      practiceLog: 'For details see %LOCALAPPDATA%\\tandro-hq\\logs\\pelko.log.',
      borderlessNote:
        'Stops Win+Shift+S and alt-tab from freezing the picture; adds a little input latency.',
      screenshotNote:
        'In fullscreen, Win+Shift+S can freeze the picture. Take screenshots with F9 instead. If you need Win+Shift+S, turn on Borderless Fullscreen under Graphics settings → Advanced (it adds a little input latency).',
    },
    ja: {
      practiceLog: 'くわしくは %LOCALAPPDATA%\\tandro-hq\\logs\\pelko.log を見てください。',
      borderlessNote: 'Win+Shift+Sなどで画面が固まらなくなります。入力の遅れがわずかに増えます。',
      screenshotNote:
        'フルスクリーンでWin+Shift+Sを使うと画面が固まることがあります。スクリーンショットはF9キーで撮れます。Win+Shift+Sを使いたい場合は、グラフィックの設定 →「高度な設定」で「ボーダーレス フルスクリーン」をオンにしてください（入力の遅れがわずかに増えます）。',
    },
  },
  linux: {
    en: {
      practiceLog:
        'For details see ~/.local/share/tandro-hq/logs/pelko.log (under $XDG_DATA_HOME instead when that is set).',
      borderlessNote:
        'Stops Print Screen and Alt+Tab from freezing the picture; adds a little input latency.',
      screenshotNote:
        'In fullscreen, Print Screen can freeze the picture. Take screenshots with F9 instead. If you need Print Screen, turn on Borderless Fullscreen under Graphics settings → Advanced (it adds a little input latency).',
    },
    ja: {
      practiceLog:
        'くわしくは ~/.local/share/tandro-hq/logs/pelko.log を見てください（XDG_DATA_HOME を設定しているときはその下です）。',
      borderlessNote: 'Print Screenなどで画面が固まらなくなります。入力の遅れがわずかに増えます。',
      screenshotNote:
        'フルスクリーンでPrint Screenを使うと画面が固まることがあります。スクリーンショットはF9キーで撮れます。Print Screenを使いたい場合は、グラフィックの設定 →「高度な設定」で「ボーダーレス フルスクリーン」をオンにしてください（入力の遅れがわずかに増えます）。',
    },
  },
};

function english(facts: PlatformFacts['en']) {
  return {
    setup: {
      title: 'Initial setup',
      lead: 'Complete the three steps below to start playing. After that, just press Play.',
      leadPractice: 'Complete the two steps below to start practising. After that, just press Play.',
      steps: {
        login: 'Log in with Discord',
        iso: 'Choose your Melee ISO',
        install: 'Install the Korvel Dolphin',
      },
      done: 'Done',
    },
    login: {
      body: 'Log in with Discord in your browser.',
      button: 'Log in with Discord',
      waiting: 'Log in in your browser',
      waitingBody: 'When you are done, the browser tells you to go back to the launcher.',
      openAgain: 'Browser did not open? Click here',
      cancel: 'Cancel',
      welcome: (name: string) => `Logged in as ${name}`,
      errors: {
        loginExpired: 'The login expired (after 10 minutes). Please log in again.',
        loginFailed: 'Could not finish logging in. Please log in again.',
      },
    },
    iso: {
      body: 'Choose your Super Smash Bros. Melee ISO (NTSC 1.02). The game cannot be distributed, so you need your own copy.',
      choose: 'Choose ISO',
      change: 'Choose another ISO',
      checking: 'Checking the version (takes a few seconds)',
      ok: (label: string) => `Found ${label}`,
      invalid: (label: string) => `This ISO is ${label}. Korvel only runs NTSC 1.02.`,
      invalidNoName: 'This ISO is not NTSC 1.02. Korvel only runs NTSC 1.02.',
      notMelee: 'This does not look like a Melee ISO. Please choose another file.',
      unknown:
        'Could not confirm the version (it may be modded, or dumped differently). Online play only works with NTSC 1.02.',
      useAnyway: 'Use it anyway',
      verifying: 'Checking',
      verified: (label: string) => `${label} verified`,
      unverified: 'Version not confirmed',
    },
    install: {
      body: 'Downloads the Korvel build of Dolphin.',
      bodyPractice:
        'Installs the Korvel build of Dolphin and Pelko (the AI you practise against) from this launcher.',
      start: 'Download',
      downloading: 'Downloading',
      unpacking: 'Unpacking',
      done: 'Installed',
      retry: 'Try again',
    },
    window: {
      minimize: 'Minimize',
      maximize: 'Maximize',
      close: 'Close',
    },
    home: {
      play: 'Play',
      playing: 'Playing',
      statsError: 'Could not load your stats.',
      update: 'A new version of Dolphin is available.',
      updateNow: 'Update',
      launcherUpdate: (version: string) =>
        `A new launcher (${version}) is out. It restarts by itself after updating.`,
      launcherUpdateNow: 'Update the launcher',
      launcherUpdating: 'Updating the launcher',
      launcherInstalling: 'Installing; restarting shortly',
      regionNote:
        'Your region comes from where you connect from. Opponents and the leaderboard are within it. If it is wrong, change it on your page on the web site.',
      preparing: 'Getting ready',
      practiceHowTo: 'How to play',
      practiceIntro:
        'Play starts Dolphin at the online menus. It is the same as online Pelko mode, but everything runs on this PC: no opponent on the internet, no login. You play with your controller (as set in Controller settings).',
      practiceSteps:
        'Choose Singles, then Pelko, pick your character and press Start. While it says it is searching, the Pelko you set (strength and character) joins at once. The stage is random. After a game, press Start on the character select to play again. Close Dolphin to finish.',
      practiceFirstRun:
        'The first time you play a level, Pelko downloads its model (up to about 190 MB each), so Dolphin takes a little longer to open.',
      practicePreparing:
        'Getting Pelko ready (downloading its model and checking its speed on this PC). Dolphin opens next.',
      practiceFailed: 'Pelko stopped.',
      practiceLog: facts.practiceLog,
    },
    regions: {
      asia: 'Asia & Oceania',
      americas: 'Americas',
      europe: 'Europe, Middle East & Africa',
    },
    career: {
      level: 'Level',
      toNext: (xp: number, nextLevel: number) => `${formatCount(xp)} XP to Lv${nextLevel}`,
      games: 'Games',
      kos: 'KOs',
      damage: 'Damage',
    },
    standing: {
      rp: 'RP',
      peak: 'Season high',
      games: 'Games',
      winRate: 'Win rate',
      toNext: (rp: number, tier: string, division: string | null) =>
        `${formatCount(rp)} RP to ${tier}${division ? ` ${division}` : ''}`,
      placement: (place: number) => `#${place} in region`,
      notPlayed: 'Not played yet',
    },
    ladders: {
      'melee-singles': 'Singles',
      'melee-doubles': 'Doubles',
      'ultimate-singles': 'Smash Ultimate Singles',
      'ultimate-doubles': 'Smash Ultimate Doubles',
    },
    settings: {
      title: 'Settings',
      controller: 'Controller settings',
      graphics: 'Graphics settings',
      aboutDolphin: 'How settings open',
      display: 'Display',
      displayModes: {
        windowed: 'Windowed',
        fullscreen: 'Fullscreen',
        borderless: 'Borderless fullscreen',
      },
      borderlessNote: facts.borderlessNote,
      rumble: 'Controller rumble',
      sidePanel: 'Side panel next to the game',
      sidePanelNote:
        "In the black bar left of the picture when the window is wider than 4:3 (fullscreen, say): ping, your rank and RP, the room's players with their ranks, and the RP change of your last game.",
      pelkoLevel: 'Pelko mode strength',
      pelkoLevelName: (level: number) => `Lv${level}`,
      pelkoLevelNote:
        'How strong the bot is in Pelko mode (one on one against the bot). Lv1 is the weakest, Lv7 is Pelko as it comes. The bot plays as "Pelko Lv3" and so on. Pick it before starting Dolphin. It does not apply to the bots that fill seats in Ranked and Unranked: their level follows your RP and rises as you rank up.',
      pelkoCharacter: 'Pelko mode character',
      pelkoCharacterRandom: 'Random',
      pelkoCharacterNote:
        'The character the bot plays in Pelko mode. Random gives you a different character each time a bot comes, one of the eight main ones (Fox, Falco, Marth, Sheik, Captain Falcon, Peach, Jigglypuff, Ice Climbers). Lv7 Pelko plays only Fox, Falco, Marth and Sheik, so any other pick is a random one of those four at Lv7. Pick it before starting Dolphin. It does not apply to the bots in Ranked and Unranked.',
      pelkoCharacterRandomAtLv7: (name: string) => `${name} (random at Lv7)`,
      practiceLevel: 'Strength',
      practiceLevelName: (level: number, model: string) => `Lv${level} (${model})`,
      practiceLevelNote:
        'How strong Pelko, your practice partner, is. Lv1 to Lv8 are the published rank models (bronze to super grandmaster) in the order of their names; whether that is their order of strength is still being checked in play. Lv9, 20XX, is Pelko as it comes, without mistakes. Lv9 plays only Fox, Falco, Marth and Sheik; any other pick plays at Lv8. If a model is too heavy for this PC, the level is played with the light model (20XX made sloppier). Pick it before starting Dolphin.',
      practiceCharacter: 'Character',
      practiceCharacterNote:
        'The character Pelko plays. Random picks one of the characters the level\'s model plays, each time Dolphin starts. At Lv9 any pick but Fox, Falco, Marth and Sheik plays at Lv8. Pick it before starting Dolphin.',
      practiceCharacterAtLv9: (name: string) => `${name} (Lv8 at Lv9)`,
      characters: {
        FOX: 'Fox',
        FALCO: 'Falco',
        MARTH: 'Marth',
        SHEIK: 'Sheik',
        CPTFALCON: 'Captain Falcon',
        PEACH: 'Peach',
        JIGGLYPUFF: 'Jigglypuff',
        POPO: 'Ice Climbers',
        LUIGI: 'Luigi',
        YOSHI: 'Yoshi',
        SAMUS: 'Samus',
        DOC: 'Dr. Mario',
        GANONDORF: 'Ganondorf',
        MARIO: 'Mario',
        DK: 'Donkey Kong',
        LINK: 'Link',
        YLINK: 'Young Link',
        NESS: 'Ness',
      },
      rumbleNote:
        "Switches the GameCube adapter's rumble in Dolphin. Off means no rumble, whatever the in-game option says.",
      dolphinNote:
        "Opens Dolphin's settings window. Close it when you are done; your settings apply from your next game.",
      screenshotNote: facts.screenshotNote,
      iso: 'ISO',
      logout: 'Log out',
    },
    duo: {
      title: '2v2 partner',
      invite: 'Invite a partner',
      inviteNote: 'Send this link to your partner (a Discord DM, say). It works for 15 minutes.',
      copy: 'Copy',
      copied: 'Copied',
      cancel: 'Cancel',
      partner: 'Partner',
      paired: 'Search the same 2v2 (Ranked or Unranked) at the same time and you play on one team.',
      leave: 'Leave pair',
      errors: {
        already_in_duo: 'You already have a partner.',
        bot_account: 'Bot accounts cannot team up.',
      },
    },
    errors: {
      busy: 'Still working on it. Please wait a moment.',
      notLoggedIn: 'You are not logged in. Please log in again.',
      isoMissing: 'The ISO is missing. Please choose it again.',
      dolphinRunning: 'Dolphin is running. Close it and try again.',
      installing: 'Dolphin is being installed. Please wait until it finishes.',
      notInstalled: 'Dolphin is not installed.',
      noBundle:
        'This launcher does not carry Dolphin and Pelko. Please install it again from its installer.',
      generic: 'Something went wrong. Check your internet connection and try again.',
    },
    // The words for the causes the launcher names beside a command's failure, by cause code (a
    // disk fault, a read fault, a resource of the system that ran short and a program that did
    // not start with the system's own text), for a failure of
    // the practice edition that names none (an installation's, any other), and for a practice run
    // this copy cannot start.
    failures: {
      noSpace: 'The disk is full. Free some space on it and try again.',
      noAccess: 'The launcher is not allowed to write to its folder. Check its permissions and try again.',
      damagedBundle:
        'A file the launcher installs from is damaged or cannot be read. Try again; if that fails too, install the launcher again from its installer.',
      damagedDownload: 'The download arrived damaged. Please try again.',
      network: 'The download did not get through. Check your internet connection and try again.',
      badSignature: 'The download does not carry a valid signature, so it was not installed.',
      diskFault: (systemText: string) => `Could not write to the disk: ${systemText}. Check the disk and try again.`,
      readFault: (systemText: string) => `Could not read from the disk: ${systemText}. Check the disk and try again.`,
      systemLimit: (systemText: string) =>
        `The computer ran short of resources: ${systemText}. Close some other programs and try again.`,
      startFailed: (program: Program, systemText: string) =>
        `Could not start ${program === 'installer' ? "the update's installer" : program}: ${systemText}.`,
      installFailed: 'The installation did not finish. Please try again.',
      didNotWork: 'That did not work. Please try again.',
      noPractice:
        'Practice against Pelko needs the practice bundle, which this copy of the launcher does not have.',
    },
    tiers: {
      bronze: 'Bronze',
      silver: 'Silver',
      gold: 'Gold',
      platinum: 'Platinum',
      diamond: 'Diamond',
      master: 'Master',
      '20xx': '20XX',
    },
  };
}

export type Texts = ReturnType<typeof english>;

function japanese(facts: PlatformFacts['ja']): Texts {
  return {
    setup: {
      title: '初期設定',
      lead: 'プレイを始めるには、以下の 3 つを設定してください。2 回目以降は「プレイ」を押すだけです。',
      leadPractice: '練習を始めるには、以下の 2 つを済ませてください。2 回目以降は「プレイ」を押すだけです。',
      steps: {
        login: 'Discordでログイン',
        iso: 'スマブラDXのISOを選ぶ',
        install: 'Korvel 版 Dolphin を入れる',
      },
      done: '完了',
    },
    login: {
      body: 'ブラウザでDiscord認証をしてください。',
      button: 'Discordでログイン',
      waiting: 'ブラウザでログインしてください',
      waitingBody: 'ログインが終わると、ブラウザに「ランチャーに戻ってください」と表示されます。',
      openAgain: 'ブラウザが開かないときはこちら',
      cancel: 'やめる',
      welcome: (name: string) => `${name} としてログインしました`,
      errors: {
        loginExpired: '期限（10分）が切れました。もう一度ログインしてください。',
        loginFailed: 'ログインを完了できませんでした。もう一度ログインしてください。',
      },
    },
    iso: {
      body: 'スマブラDX（NTSC 1.02）のISOファイルを選んでください。ゲームのデータは配布できないため、自分で吸い出したものが必要です。',
      choose: 'ISOを選ぶ',
      change: '別のISOを選ぶ',
      checking: 'バージョンを確認しています（数秒かかります）',
      ok: (label: string) => `${label} を確認しました`,
      invalid: (label: string) => `このISOは ${label} です。Korvel で遊べるのは NTSC 1.02 だけです。`,
      invalidNoName: 'このISOは NTSC 1.02 ではありません。Korvel で遊べるのは NTSC 1.02 だけです。',
      notMelee: 'スマブラDXのISOではないようです。別のファイルを選んでください。',
      unknown:
        'バージョンを確かめられませんでした（改造版か、吸い出し方の違いかもしれません）。NTSC 1.02 でなければオンライン対戦はできません。',
      useAnyway: 'このまま使う',
      verifying: '確認しています',
      verified: (label: string) => `${label} を確認済み`,
      unverified: 'バージョンを確認できていません',
    },
    install: {
      body: 'Korvel 版 Dolphin をダウンロードします。',
      bodyPractice:
        'Korvel 版 Dolphin と Pelko（練習相手の AI）を、このランチャーに入っているものから入れます。',
      start: 'ダウンロードする',
      downloading: 'ダウンロード中',
      unpacking: '展開しています',
      done: '入れました',
      retry: 'もう一度',
    },
    window: {
      minimize: '最小化',
      maximize: '最大化',
      close: '閉じる',
    },
    home: {
      play: 'プレイ',
      playing: 'プレイ中',
      statsError: '成績を読み込めませんでした。',
      update: '新しいバージョンのDolphinがあります。',
      updateNow: '更新する',
      launcherUpdate: (version: string) =>
        `ランチャーの新しいバージョン（${version}）があります。更新すると自動で再起動します。`,
      launcherUpdateNow: 'ランチャーを更新',
      launcherUpdating: 'ランチャーを更新しています',
      launcherInstalling: '入れ替えています。まもなく再起動します',
      regionNote:
        '地域は接続元から自動で決まります。対戦相手とランキングはこの地域の中です。合っていないときは Web のマイページで変えられます。',
      preparing: '準備中',
      practiceHowTo: '遊び方',
      practiceIntro:
        '「プレイ」で Dolphin がオンラインのメニューから始まります。オンラインの Pelko モードと同じ流れですが、すべてこの PC の中で動き、インターネットの相手やログインは要りません。操作はあなたのコントローラー（「コントローラーの設定」で決めたもの）です。',
      practiceSteps:
        '「Singles」→「Pelko」を選び、自分のキャラを選んで Start を押すと「さがしています」になり、すぐに設定した「強さ」と「キャラ」の Pelko が来ます。ステージはランダムです。試合のあとはキャラ選択で Start を押せばもう一度遊べます。終わるときは Dolphin を閉じます。',
      practiceFirstRun:
        '初めてのレベルでは、Pelko のモデル（1 つ最大で約 190 MB）をダウンロードするので、Dolphin が開くまで少しかかります。',
      practicePreparing:
        'Pelko を準備しています（モデルのダウンロードと、この PC での速さの確認）。このあと Dolphin が開きます。',
      practiceFailed: 'Pelko が止まりました。',
      practiceLog: facts.practiceLog,
    },
    regions: {
      asia: 'アジア・オセアニア',
      americas: '南北アメリカ',
      europe: '欧州・中東・アフリカ',
    },
    career: {
      level: 'レベル',
      toNext: (xp: number, nextLevel: number) => `Lv${nextLevel} まで ${formatCount(xp)} XP`,
      games: '試合数',
      kos: '撃墜数',
      damage: '与ダメージ',
    },
    standing: {
      rp: 'RP',
      peak: 'シーズン最高',
      games: '試合数',
      winRate: '勝率',
      toNext: (rp: number, tier: string, division: string | null) =>
        division
          ? `${tier} ${division} まで ${formatCount(rp)} RP`
          : `${tier}まで ${formatCount(rp)} RP`,
      placement: (place: number) => `地域 ${place} 位`,
      notPlayed: '未プレイ',
    },
    ladders: {
      'melee-singles': 'シングルス',
      'melee-doubles': 'ダブルス',
      'ultimate-singles': 'スマブラSP シングルス',
      'ultimate-doubles': 'スマブラSP ダブルス',
    },
    settings: {
      title: '設定',
      controller: 'コントローラーの設定',
      graphics: 'グラフィックの設定',
      aboutDolphin: '設定の開き方',
      display: '画面',
      displayModes: {
        windowed: 'ウィンドウ',
        fullscreen: 'フルスクリーン',
        borderless: 'ボーダーレス フルスクリーン',
      },
      borderlessNote: facts.borderlessNote,
      rumble: 'コントローラーの振動',
      sidePanel: 'ゲーム画面の横にパネルを出す',
      sidePanelNote:
        'フルスクリーンなど、画面が 4:3 より横に広いときの左の黒い部分に、ping、自分のランクと RP、部屋の相手のランク、直前の試合の RP の変動を表示します。',
      pelkoLevel: 'Pelko モードの強さ',
      pelkoLevelName: (level: number) => `Lv${level}`,
      pelkoLevelNote:
        'Pelko モード（Bot との 1 対 1）で相手になる Bot の強さです。Lv1 がいちばん弱く、Lv7 が元のままの Pelko。相手は「Pelko Lv3」のように名乗ります。Dolphin を起動する前に選んでください。ランクやアンランクの空席を埋める Bot には効きません。そちらはあなたの RP に合わせて自動で決まり、ランクが上がると強くなります。',
      pelkoCharacter: 'Pelko モードのキャラ',
      pelkoCharacterRandom: 'ランダム',
      pelkoCharacterNote:
        'Pelko モードで Bot が使うキャラです。「ランダム」なら Bot が来るたびに、主要 8 キャラ（フォックス、ファルコ、マルス、シーク、ファルコン、ピーチ、プリン、アイクラ）から違うキャラになります。Lv7 の Pelko はフォックス、ファルコ、マルス、シークだけを使うので、Lv7 でほかのキャラを選ぶとこの 4 人からランダムになります。Dolphin を起動する前に選んでください。ランクやアンランクの Bot には効きません。',
      pelkoCharacterRandomAtLv7: (name: string) => `${name}（Lv7 ではランダム）`,
      practiceLevel: '強さ',
      practiceLevelName: (level: number, model: string) => `Lv${level}（${model}）`,
      practiceLevelNote:
        '練習相手の Pelko の強さです。Lv1〜Lv8 は公開されているランク名のモデル（bronze〜super grandmaster）を名前の順に並べたもので、名前の順が強さの順かは遊んで確かめている途中です。Lv9 の 20XX は、ミスをしない元のままの Pelko です。Lv9 が使うのはフォックス、ファルコ、マルス、シークだけで、ほかのキャラを選ぶと Lv8 になります。この PC でモデルが重すぎるときは、同じレベルを軽いモデル（20XX に雑さを足したもの）で遊びます。Dolphin を起動する前に選んでください。',
      practiceCharacter: 'キャラ',
      practiceCharacterNote:
        'Pelko が使うキャラです。「ランダム」なら、そのレベルのモデルが使うキャラから起動のたびに選びます。Lv9 でフォックス、ファルコ、マルス、シーク以外を選ぶと Lv8 で遊びます。Dolphin を起動する前に選んでください。',
      practiceCharacterAtLv9: (name: string) => `${name}（Lv9 では Lv8）`,
      characters: {
        FOX: 'フォックス',
        FALCO: 'ファルコ',
        MARTH: 'マルス',
        SHEIK: 'シーク',
        CPTFALCON: 'キャプテン・ファルコン',
        PEACH: 'ピーチ',
        JIGGLYPUFF: 'プリン',
        POPO: 'アイスクライマー',
        LUIGI: 'ルイージ',
        YOSHI: 'ヨッシー',
        SAMUS: 'サムス',
        DOC: 'ドクターマリオ',
        GANONDORF: 'ガノンドロフ',
        MARIO: 'マリオ',
        DK: 'ドンキーコング',
        LINK: 'リンク',
        YLINK: 'こどもリンク',
        NESS: 'ネス',
      },
      rumbleNote:
        'GCコントローラーアダプターの振動をDolphin側で切り替えます。オフにすると、ゲーム内のオプションに関係なく振動しません。',
      dolphinNote: 'Dolphinの設定画面が開きます。設定して閉じると保存され、次のプレイから使われます。',
      screenshotNote: facts.screenshotNote,
      iso: 'ISO',
      logout: 'ログアウト',
    },
    duo: {
      title: '2v2 の相方',
      invite: '相方を招待',
      inviteNote: 'このリンクを相方に送ってください（Discord の DM など）。15 分間有効です。',
      copy: 'コピー',
      copied: 'コピーしました',
      cancel: 'やめる',
      partner: '相方',
      paired: '2 人とも同じ 2v2（ランクかアンランク）で検索すると、同じチームになります。',
      leave: '相方を解消',
      errors: {
        already_in_duo: 'すでに相方がいます。',
        bot_account: 'Bot のアカウントは相方を組めません。',
      },
    },
    errors: {
      busy: '処理中です。少し待ってください。',
      notLoggedIn: 'ログインしていません。もう一度ログインしてください。',
      isoMissing: 'ISOが見つかりません。もう一度選んでください。',
      dolphinRunning: 'Dolphinが動いています。閉じてからもう一度お試しください。',
      installing: 'Dolphinを入れている途中です。終わるまでお待ちください。',
      notInstalled: 'Dolphinが入っていません。',
      noBundle:
        'このランチャーには Dolphin と Pelko が入っていません。インストーラーから入れ直してください。',
      generic: 'うまくいきませんでした。インターネットの接続を確かめて、もう一度お試しください。',
    },
    // The words for the causes the launcher names beside a command's failure, by cause code (a
    // disk fault, a read fault, a resource of the system that ran short and a program that did
    // not start with the system's own text), for a failure of
    // the practice edition that names none (an installation's, any other), and for a practice run
    // this copy cannot start.
    failures: {
      noSpace: 'ディスクがいっぱいです。空きを作ってから、もう一度お試しください。',
      noAccess: 'ランチャーのフォルダーに書き込めません。フォルダーの権限を確かめて、もう一度お試しください。',
      damagedBundle:
        'インストールに使うファイルが壊れているか、読めません。もう一度お試しください。直らない場合は、インストーラーからランチャーを入れ直してください。',
      damagedDownload: 'ダウンロードしたファイルが壊れていました。もう一度お試しください。',
      network: 'ダウンロードできませんでした。インターネットの接続を確かめて、もう一度お試しください。',
      badSignature: 'ダウンロードしたファイルの署名が正しくないため、入れませんでした。',
      diskFault: (systemText: string) =>
        `ディスクに書き込めませんでした（${systemText}）。ディスクを確かめて、もう一度お試しください。`,
      readFault: (systemText: string) =>
        `ディスクから読み込めませんでした（${systemText}）。ディスクを確かめて、もう一度お試しください。`,
      systemLimit: (systemText: string) =>
        `コンピューターのリソースが足りません（${systemText}）。ほかのプログラムを閉じて、もう一度お試しください。`,
      startFailed: (program: Program, systemText: string) =>
        `${program === 'installer' ? '更新のインストーラー' : program} を起動できませんでした（${systemText}）。`,
      installFailed: 'インストールが終わりませんでした。もう一度お試しください。',
      didNotWork: 'うまくいきませんでした。もう一度お試しください。',
      noPractice: 'Pelko との練習には練習用のパックが要りますが、このランチャーには入っていません。',
    },
    tiers: {
      bronze: 'ブロンズ',
      silver: 'シルバー',
      gold: 'ゴールド',
      platinum: 'プラチナ',
      diamond: 'ダイヤモンド',
      master: 'マスター',
      '20xx': '20XX',
    },
  };
}

/** Both tables for one platform; the page uses `UiTexts`, built for the platform it runs on. */
export function textsFor(platform: HostPlatform): { en: Texts; ja: Texts } {
  const facts = PLATFORM_FACTS[platform];
  return { en: english(facts.en), ja: japanese(facts.ja) };
}

export const UiTexts = textsFor(hostPlatform());

/** The own names of the two languages, for the language switch. */
export const LANGUAGE_NAMES = { en: 'English', ja: '日本語' } as const;
