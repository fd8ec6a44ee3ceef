// Which native-messaging manifest Debian's Chromium and Firefox ESR use when the user's and a
// system-wide one both exist, and whether a user's file that cannot be used hides the
// system-wide one; kelvra-check reports each browser's manifest by these rules. Writes a
// manifest of its own name (ru.kelvra.ordertest) into the system-wide directories, so it
// needs root, and removes it again.
//   (cd tests/browser && npm ci) && node tests/check/manifest_order.mjs
// Seen with Chromium 156 and Firefox ESR 153:
//   chromium: both valid -> user; user file is not JSON -> error (not found);
//             user file does not allow this extension -> error (forbidden); no user file -> system
//   firefox:  both valid -> user; user file is not JSON -> system;
//             user file does not allow this extension -> system; no user file -> system
// and both read a system-wide manifest that is a link, as the packages install them.
import { mkdirSync, writeFileSync, rmSync, readFileSync, mkdtempSync, chmodSync, symlinkSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { tmpdir } from 'node:os';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const drivers = createRequire(join(REPO, 'tests', 'browser', 'package.json'));
const NAME = 'ru.kelvra.ordertest';
const KEY = JSON.parse(readFileSync(join(REPO, 'tests', 'browser', 'extension', 'manifest.chromium.json'), 'utf8')).key;
const CHROME_ID = [...createHash('sha256').update(Buffer.from(KEY, 'base64')).digest('hex').slice(0, 32)]
  .map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
const GECKO_ID = 'order-test@kelvra.example';
const SYSTEM = { chromium: '/etc/chromium/native-messaging-hosts', firefox: '/usr/lib/mozilla/native-messaging-hosts' };
const work = mkdtempSync(join(tmpdir(), 'kelvra-order-'));

// A host that answers one frame with the name of the manifest that started it.
for (const who of ['user', 'system']) {
  const path = join(work, `host-${who}`);
  writeFileSync(path, `#!/usr/bin/python3
import sys, struct
n = sys.stdin.buffer.read(4)
if len(n) == 4:
    sys.stdin.buffer.read(struct.unpack('=I', n)[0])
    body = b'{"who": "${who}"}'
    sys.stdout.buffer.write(struct.pack('=I', len(body)) + body)
    sys.stdout.buffer.flush()
`);
  chmodSync(path, 0o755);
}
const manifest = (family, who, allow = true) => JSON.stringify({
  name: NAME, description: 'order test', path: join(work, `host-${who}`), type: 'stdio',
  ...(family === 'chromium'
    ? { allowed_origins: [`chrome-extension://${allow ? CHROME_ID : 'a'.repeat(32)}/`] }
    : { allowed_extensions: [allow ? GECKO_ID : 'other@kelvra.example'] }),
});
const CASES = [
  ['both valid', (f) => manifest(f, 'user')],
  ['user file is not JSON', () => '{'],
  ['user file does not allow this extension', (f) => manifest(f, 'user', false)],
  ['no user file', null],
  ['no user file, the system-wide one a link', null, true],
];

function extension(browser, dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'probe.html'), '<!doctype html><script src="probe.js"></script>');
  writeFileSync(join(dir, 'probe.js'), `const api = globalThis.browser ?? globalThis.chrome;
window.probe = () => api.runtime.sendNativeMessage('${NAME}', { type: 'ping' }).then((r) => r.who, (e) => 'error: ' + e.message);
window.ready = true;`);
  writeFileSync(join(dir, 'background.js'), "browser.tabs.create({ url: browser.runtime.getURL('probe.html') });");
  const common = { manifest_version: 3, name: 'order', version: '1' };
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify(browser === 'chromium'
    ? { ...common, key: KEY, permissions: ['nativeMessaging'] }
    : { ...common, permissions: ['nativeMessaging', 'tabs'], background: { scripts: ['background.js'] },
        browser_specific_settings: { gecko: { id: GECKO_ID } } }));
  return dir;
}

async function chromium(dir, userText) {
  const profile = join(dir, 'profile');
  mkdirSync(join(profile, 'NativeMessagingHosts'), { recursive: true });
  if (userText) writeFileSync(join(profile, 'NativeMessagingHosts', `${NAME}.json`), userText);
  const ext = extension('chromium', join(dir, 'ext'));
  const context = await drivers('playwright-core').chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, timeout: 60000,
    args: ['--no-sandbox', '--disable-gpu', `--disable-extensions-except=${ext}`, `--load-extension=${ext}`],
    ignoreDefaultArgs: ['--disable-extensions'], env: { ...process.env, HOME: join(dir, 'home') },
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`chrome-extension://${CHROME_ID}/probe.html`);
    await page.waitForFunction(() => window.ready === true);
    return await page.evaluate(() => window.probe());
  } finally {
    await context.close();
  }
}

async function firefox(dir, userText) {
  const home = join(dir, 'home');
  mkdirSync(join(home, '.mozilla', 'native-messaging-hosts'), { recursive: true });
  if (userText) writeFileSync(join(home, '.mozilla', 'native-messaging-hosts', `${NAME}.json`), userText);
  const browser = await drivers('puppeteer-core').launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr',
    headless: true, env: { ...process.env, HOME: home }, userDataDir: join(dir, 'profile'), timeout: 60000 });
  try {
    await browser.installExtension(extension('firefox', join(dir, 'ext')));
    for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
      for (const page of await browser.pages()) {
        const ready = await page.evaluate(() => location.protocol === 'moz-extension:' && window.ready === true).catch(() => false);
        if (ready) return await page.evaluate(() => window.probe());
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    return 'the probe page did not open';
  } finally {
    await browser.close();
  }
}

try {
  for (const [family, run] of [['chromium', chromium], ['firefox', firefox]]) {
    mkdirSync(SYSTEM[family], { recursive: true });
    const system = join(SYSTEM[family], `${NAME}.json`);
    try {
      for (const [label, user, link] of CASES) {
        rmSync(system, { force: true });
        if (link) {
          writeFileSync(join(work, `${family}-system.json`), manifest(family, 'system'));
          symlinkSync(join(work, `${family}-system.json`), system);
        } else {
          writeFileSync(system, manifest(family, 'system'));
        }
        let got;
        try {
          got = await run(join(work, `${family}-${CASES.findIndex((c) => c[0] === label)}`), user && user(family));
        } catch (e) {
          got = 'driver error: ' + e.message.split('\n')[0];
        }
        console.log(`${family}: ${label} (the system-wide file valid) -> ${got}`);
      }
    } finally {
      rmSync(system, { force: true });
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
