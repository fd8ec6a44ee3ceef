// The README's Chromium fleet set-up, as an administrator pastes it: the managed policy in
// /etc/chromium/policies/managed and a self-hosted update manifest. Debian's Chromium reads
// the policy, fetches the manifest and the CRX, installs the extension, and kelvra-check
// then finds it in the profile. /etc/chromium is replaced in a mount namespace of the
// browser's own, so that no other Chromium on the machine sees the policy. Needs root.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { BUILD, REPO, tempDir } from '../../client/test/support.mjs';

const findOnPath = (names) => {
  for (const dir of (process.env.PATH ?? '').split(':')) for (const n of names) if (dir && existsSync(join(dir, n))) return join(dir, n);
  return null;
};
const CHROMIUM = process.env.KELVRA_CHROMIUM ?? findOnPath(['chromium']);
const canUnshare = process.getuid?.() === 0 && spawnSync('unshare', ['-m', 'true']).status === 0;
const skip = !CHROMIUM ? 'no Chromium' : !canUnshare ? 'needs root and mount namespaces (unshare -m)' : false;

// The snippets of the README's section for administrators.
const readme = readFileSync(join(REPO, 'README.md'), 'utf8');
const fleet = readme.slice(readme.indexOf('**A Chromium fleet.**'));
const block = (lang) => fleet.match(new RegExp('```' + lang + '\\n([\\s\\S]*?)```'))[1];
const PLACEHOLDER_ID = '<chromium id>';
const PLACEHOLDER_UPDATES = 'https://extensions.example.org/kelvra/updates.xml';
const PLACEHOLDER_CRX = 'https://extensions.example.org/kelvra/kelvra.crx';
const forcelist = fleet.match(/`ExtensionInstallForcelist`, `(\[[^`]*\])`/)[1];

describe('the README\'s Chromium policy and self-hosted update manifest', { skip }, () => {
  let work;
  let server;
  let base;
  let id;
  let crx;
  let installed;
  let onInstalled = () => {};

  before(async () => {
    work = tempDir('kelvra-policy-');
    // A small extension that tells the server when it runs: installed from the policy.
    const ext = join(work, 'extension');
    mkdirSync(ext);
    server = createServer((req, res) => {
      if (req.url.startsWith('/updates.xml')) {
        res.writeHead(200, { 'content-type': 'application/xml' }).end(
          block('xml').replaceAll(PLACEHOLDER_ID, id).replace(PLACEHOLDER_CRX, `${base}/kelvra.crx`));
      } else if (req.url === '/kelvra.crx') {
        res.writeHead(200, { 'content-type': 'application/x-chrome-extension' }).end(crx);
      } else if (req.url === '/installed') {
        installed = true;
        res.writeHead(204).end();
        onInstalled();
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${server.address().port}`;
    writeFileSync(join(ext, 'manifest.json'), JSON.stringify({
      manifest_version: 3, name: 'Kelvra policy test', version: '1.0.2',
      permissions: ['nativeMessaging'], host_permissions: ['http://127.0.0.1/*'], background: { service_worker: 'bg.js' },
    }));
    writeFileSync(join(ext, 'bg.js'), `fetch(${JSON.stringify(base + '/installed')});\n`);
    const key = join(work, 'key.pem');
    execFileSync('openssl', ['genrsa', '-out', key, '2048'], { stdio: 'ignore' });
    execFileSync(CHROMIUM, ['--headless', '--no-sandbox', `--pack-extension=${ext}`, `--pack-extension-key=${key}`], { stdio: 'ignore', timeout: 60000 });
    crx = readFileSync(join(work, 'extension.crx'));
    const der = execFileSync('openssl', ['rsa', '-in', key, '-pubout', '-outform', 'DER'], { stdio: ['ignore', 'pipe', 'ignore'] });
    id = [...createHash('sha256').update(der).digest('hex').slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
  });

  after(() => {
    server?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const cases = [
    ['ExtensionSettings', () => block('json').replaceAll(PLACEHOLDER_ID, id).replace(PLACEHOLDER_UPDATES, `${base}/updates.xml`)],
    ['ExtensionInstallForcelist', () => JSON.stringify({
      ExtensionInstallForcelist: JSON.parse(forcelist.replace(PLACEHOLDER_ID, id).replace(PLACEHOLDER_UPDATES, `${base}/updates.xml`)),
    })],
  ];
  for (const [name, policy] of cases) {
    it(`${name}: Chromium installs the extension, and kelvra-check finds it enabled`, { timeout: 180000 }, async () => {
      installed = false;
      const home = join(work, `home-${name}`);
      const etc = join(work, `etc-${name}`);
      mkdirSync(join(etc, 'policies', 'managed'), { recursive: true });
      if (existsSync('/etc/chromium')) cpSync('/etc/chromium', etc, { recursive: true });
      writeFileSync(join(etc, 'policies', 'managed', 'kelvra.json'), policy());
      // The host manifest that allows the id, so that kelvra-check looks for it.
      const hosts = join(home, '.config', 'chromium', 'NativeMessagingHosts');
      mkdirSync(hosts, { recursive: true });
      writeFileSync(join(hosts, 'ru.kelvra.host.json'), JSON.stringify({
        name: 'ru.kelvra.host', description: 'policy test', path: '/bin/true', type: 'stdio', allowed_origins: [`chrome-extension://${id}/`],
      }));

      const browser = spawn('unshare', ['-m', 'sh', '-c', 'etc=$1; shift; mount --bind "$etc" /etc/chromium && exec "$@"', 'sh', etc,
        CHROMIUM, '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', `--user-data-dir=${join(home, '.config', 'chromium')}`, 'about:blank'],
      { stdio: 'ignore', env: { ...process.env, HOME: home } });
      const exited = new Promise((resolve) => browser.on('exit', resolve));
      await new Promise((resolve) => {
        onInstalled = resolve;
        exited.then(resolve);
      });
      assert.ok(installed, 'Chromium ended before the extension ran');
      // A clean exit writes the profile's Preferences.
      browser.kill('SIGTERM');
      await exited;

      const r = spawnSync(join(BUILD, 'bin', 'kelvra-check'), [], { encoding: 'utf8', env: { ...process.env, HOME: home, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }, timeout: 60000 });
      const line = r.stdout.split('\n').find((l) => l.includes(', profile '));
      assert.equal(line, `[OK] Chromium, profile ${home}/.config/chromium/Default: the extension ${id} is installed and enabled.`, r.stdout);
    });
  }
});
