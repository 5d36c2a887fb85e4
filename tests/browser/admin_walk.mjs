// An operator's walk through the admin pages in headless Chromium, against the real server:
// sign in, read the dashboard, issue and revoke a token, flag a build, open a build's page,
// roll a stream back from its history, remove a stream, run a dry run and a sweep, revoke the
// session's own token, sign out. Every destructive step passes its confirmation page. The
// browser posts each page's hidden form token itself. Each page is also looked at 390 px and
// 1280 px wide in light and dark mode: a screenshot of each, no sideways scrolling of the
// page, and axe-core's accessibility check with no serious or critical violation.
//
// Usage: node admin_walk.mjs ZELVO_SERVER_BINARY OUTPUT_DIR
// The server and the browser are started here and killed by PID at the end, whatever happens.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const CHROMIUM = '/usr/bin/chromium';
const [serverBin, outputDir] = process.argv.slice(2);

// A fixed build id: the pages never look inside the manifest, so no store file is needed.
const BUILD_ID = '0123456789abcdef0123456789abcdef';
const OLD_BUILD_ID = 'fedcba9876543210fedcba9876543210';
const GAME = 'space-game';

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Environment for the server: no configuration file from the caller's setup.
function serverEnv() {
  const env = { ...process.env };
  delete env.ZELVO_SERVER_CONFIG;
  return env;
}

// Resolves with the first match of pattern in the child's stream, or rejects when it exits.
function waitForOutput(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk.toString();
      const m = seen.match(pattern);
      if (m) {
        stream.off('data', onData);
        child.off('exit', onExit);
        resolve(m);
      }
    };
    const onExit = (code, signal) => reject(new Error(`${what} exited (${code ?? signal}) before it was ready:\n${seen}`));
    stream.on('data', onData);
    child.once('exit', onExit);
    child.once('error', reject);
  });
}

// Kills a child we started and waits until it is gone.
async function killChild(child) {
  if (!child?.pid || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGKILL');
  await gone;
}

// Starts a child that the kernel kills if this process dies first (a crash, a killed test
// runner); the normal end kills it by PID in the walk's finally.
function spawnTied(program, args, options) {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', program, ...args], options);
}

function sqlite(root, statements) {
  execFileSync('sqlite3', [path.join(root, 'meta.sqlite'), statements], { stdio: ['ignore', 'pipe', 'pipe'] });
}

test('an operator walks the admin pages', async (t) => {
  assert.ok(serverBin && outputDir, 'usage: node admin_walk.mjs ZELVO_SERVER_BINARY OUTPUT_DIR');
  // Missing Chromium is a failure, not a skip: scripts/install-deps installs it.
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/install-deps`);
  fs.mkdirSync(outputDir, { recursive: true });

  // Scratch space beside the output, so even a crashed run litters only the build directory.
  const scratch = fs.mkdtempSync(path.join(outputDir, 'scratch-'));
  const root = path.join(scratch, 'store');
  let server;
  let chrome;
  let browser;
  try {
    const admin = execFileSync(serverBin, ['--root', root, 'token', 'create', 'boss', '--admin'], {
      env: serverEnv(),
      stdio: ['ignore', 'pipe', 'pipe'],
    })
      .toString()
      .trim();
    assert.match(admin, /^zv_[0-9a-f]{64}$/);
    // One build of one game, pointed at by two streams.
    sqlite(
      root,
      `INSERT INTO builds (id, game, platform, version, size, files, chunks, uploaded_by)
         VALUES (x'${BUILD_ID}', '${GAME}', 'win64', '1.2.3', 1536, 3, 2, 'ana');
       INSERT INTO streams (game, name, platform, build_id) VALUES ('${GAME}', 'main', 'win64', x'${BUILD_ID}');
       INSERT INTO streams (game, name, platform, build_id) VALUES ('${GAME}', 'beta', 'win64', x'${BUILD_ID}');`,
    );

    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    server = spawnTied(serverBin, ['--root', root, 'serve', '--addr', `127.0.0.1:${port}`, '--no-gc'], {
      env: serverEnv(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    server.stderr.on('data', (d) => process.stderr.write(`server: ${d}`));
    await waitForOutput(server, server.stdout, /serving .* on http:\/\/127\.0\.0\.1:\d+\n/, 'zelvo-server');

    const profile = path.join(scratch, 'profile');
    chrome = spawnTied(
      CHROMIUM,
      [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        `--user-data-dir=${profile}`,
        '--remote-debugging-address=127.0.0.1',
        '--remote-debugging-port=0',
        'about:blank',
      ],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    );
    const [, endpoint] = await waitForOutput(chrome, chrome.stderr, /DevTools listening on (ws:\/\/\S+)/, 'chromium');
    browser = await chromium.connectOverCDP(endpoint);
    const context = browser.contexts()[0];
    const page = await context.newPage();
    page.setDefaultTimeout(15000);

    const api = (token, route) => fetch(base + route, { headers: { Authorization: `Bearer ${token}` } });
    const card = (label) => page.locator('.card', { hasText: label }).locator('b');
    const lastSweep = () => page.locator('h2:text-is("garbage collection") ~ p').nth(1);
    const buildRow = () => page.locator(`tr:has(td[title="${BUILD_ID}"])`);
    const streamRow = (name) => page.locator('tr', { has: page.locator(`td:text-is("${name}")`) });
    const confirmButton = (label) => page.locator(`.confirm button[name=confirm]:text-is("${label}")`);

    // Injects axe-core: as a script tag where the page allows it, else (the pages' policy
    // forbids every script, and stays so) evaluated by the driver, which the policy does not
    // govern.
    const injectAxe = async () => {
      try {
        await page.addScriptTag({ content: AXE_SOURCE });
      } catch {
        // refused by the page's Content-Security-Policy
      }
      if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
      assert.equal(await page.evaluate(() => typeof window.axe.run), 'function');
    };
    // Contrast of each visible button's text on its own (opaque) background.
    const buttonContrasts = () =>
      page.evaluate(() => {
        const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
        const lum = ([r, g, b]) => {
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        return [...document.querySelectorAll('button')]
          .filter((b) => b.offsetParent !== null)
          .map((b) => {
            const st = getComputedStyle(b);
            const bg = rgb(st.backgroundColor);
            if (bg.length === 4 && bg[3] < 1) return { text: b.textContent, ratio: null };
            const [l1, l2] = [lum(rgb(st.color)), lum(bg)].sort((x, y) => y - x);
            return { text: b.textContent, ratio: (l1 + 0.05) / (l2 + 0.05) };
          });
      });
    // Looks at the current page at both widths in both colour schemes, then puts the default
    // (1280 px, light) back.
    const inspect = async (name) => {
      await injectAxe();
      for (const width of [390, 1280]) {
        for (const colorScheme of ['light', 'dark']) {
          const what = `${name} at ${width} px, ${colorScheme}`;
          await page.setViewportSize({ width, height: 900 });
          await page.emulateMedia({ colorScheme });
          assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), colorScheme === 'dark');
          await page.screenshot({ path: path.join(outputDir, `${name}-${width}-${colorScheme}.png`), fullPage: true });
          // Wide tables scroll inside their own box; the page itself never scrolls sideways.
          const sideways = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(sideways <= 0, `${what}: the page scrolls sideways by ${sideways} px`);
          const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
          const bad = results.violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary})`).join(', ')}`);
          assert.deepEqual(bad, [], `${what}: accessibility violations`);
          for (const { text, ratio } of await buttonContrasts())
            if (ratio !== null) assert.ok(ratio >= 4.5, `${what}: button "${text}" has contrast ${ratio.toFixed(2)}:1`);
        }
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.emulateMedia({ colorScheme: 'light' });
    };

    await t.test('signs in with a pasted token', async () => {
      await page.goto(base + '/admin');
      assert.equal(new URL(page.url()).pathname, '/admin/login');
      // The label names its field.
      assert.equal(await page.getByLabel('admin token').getAttribute('name'), 'token');
      await inspect('sign-in');
      await page.fill('input[name=token]', `   ${admin}  `);
      await page.click('button:text-is("sign in")');
      await page.waitForURL(base + '/admin');
      assert.equal(await page.locator('h1').textContent(), 'dashboard');
      // The cookie names a session, never the token itself.
      const cookie = (await context.cookies(base + '/admin')).find((c) => c.name === 'zelvo_admin');
      assert.match(cookie?.value ?? '', /^[0-9a-f]{64}$/);
      assert.ok(!admin.includes(cookie.value));
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, 'Strict');
      assert.equal(cookie.secure, false);
    });

    await t.test('admin pages forbid script, framing and caching', async () => {
      const reply = await page.goto(base + '/admin');
      assert.equal(reply.status(), 200);
      const headers = reply.headers();
      assert.match(headers['content-security-policy'], /^default-src 'none'; /);
      assert.equal(headers['x-frame-options'], 'DENY');
      assert.equal(headers['cache-control'], 'no-store');
      // Every form of a signed-in page carries the session's form token.
      const forms = await page.locator('form[method=post]').count();
      assert.ok(forms >= 2);
      // All but the sign-out form, which ends only the session itself.
      assert.equal(await page.locator('form[method=post]:has(input[name=csrf])').count(), forms - 1);
    });

    await t.test('reads the dashboard', async () => {
      assert.equal(await card('active tokens').textContent(), '1');
      assert.equal(await card('store').textContent(), '0 B');
      assert.equal(await page.locator('.card span').first().textContent(), 'store (0 chunks, deduped)');
      const game = page.locator('tr', { has: page.locator(`a:text-is("${GAME}")`) });
      assert.deepEqual(await game.locator('td').allTextContents(), [GAME, '1', '2', '1.5 KiB']);
      assert.equal(await lastSweep().textContent(), 'no sweep since this server started');
      const first = page.locator('h2:text-is("recent activity") + table tr').nth(1);
      assert.deepEqual(await first.locator('td').allTextContents(), ['0m ago', 'boss', 'login', '', 'signed in to the admin UI']);
      await page.screenshot({ path: path.join(outputDir, 'dashboard.png'), fullPage: true });
      await inspect('dashboard');
    });

    const name = 'ci-bot <&"x">';
    let issued;
    await t.test('issues a token and uses it', async () => {
      await page.click('nav a:text-is("tokens")');
      await inspect('tokens');
      await page.getByLabel('name', { exact: true }).fill(name);
      await page.click('button:text-is("create token")');
      assert.equal(await page.locator('h1').textContent(), `token for ${name}`);
      issued = await page.locator('code.token').textContent();
      assert.match(issued, /^zv_[0-9a-f]{64}$/);
      const who = await api(issued, '/whoami');
      assert.equal(who.status, 200);
      assert.deepEqual(await who.json(), { name, role: 'push', games: null });
    });

    await t.test('revokes the token and the API refuses it', async () => {
      await page.click('a:text-is("back to tokens")');
      const row = page.locator('tr', { has: page.locator(`td:text-is(${JSON.stringify(name)})`) });
      assert.equal(await row.locator('td').nth(3).textContent(), 'active');
      await row.locator('button:text-is("revoke all")').click();
      // Asked first: nothing is revoked yet.
      assert.equal(await page.locator('h1').textContent(), `revoke all tokens of ${name}?`);
      assert.equal((await api(issued, '/whoami')).status, 200);
      await inspect('confirm-revoke-all');
      await confirmButton('revoke all').click();
      await page.waitForURL(base + '/admin/tokens');
      assert.equal(await row.locator('td').nth(3).textContent(), 'revoked');
      assert.equal((await api(issued, '/whoami')).status, 401);
      assert.equal((await api(admin, '/whoami')).status, 200);
    });

    await t.test('issues a read token for one game and revokes that token alone', async () => {
      await page.click('nav a:text-is("tokens")');
      const issue = async () => {
        await page.fill('input[name=name]', 'qa-box');
        await page.selectOption('select[name=role]', 'read');
        await page.fill('input[name=games]', GAME);
        await page.click('button:text-is("create token")');
        const token = await page.locator('code.token').textContent();
        await page.click('a:text-is("back to tokens")');
        return token;
      };
      const first = await issue();
      const second = await issue();
      const who = await api(first, '/whoami');
      assert.deepEqual(await who.json(), { name: 'qa-box', role: 'read', games: [GAME] });
      // Reads its game, sees no other, and may not push.
      assert.equal((await api(first, `/builds?game=${GAME}`)).status, 200);
      const other = await api(first, '/builds?game=other-game');
      assert.equal(other.status, 403);
      assert.equal(await other.text(), 'token not allowed for game other-game');
      const put = await fetch(base + '/chunks/' + '0'.repeat(32), { method: 'PUT', body: 'x', headers: { Authorization: `Bearer ${first}` } });
      assert.equal(put.status, 403);
      assert.equal(await put.text(), 'token role read may not PUT /chunks/{hash}');

      await page.reload();
      const rows = page.locator('tr', { has: page.locator('td:text-is("qa-box")') });
      assert.equal(await rows.count(), 2);
      for (let i = 0; i < 2; i++) {
        const cells = await rows.nth(i).locator('td').allTextContents();
        assert.deepEqual(cells.slice(2, 4), ['read', 'active']);
        assert.equal(cells[5], GAME);
      }
      // Used a moment ago; the other one never.
      assert.deepEqual((await rows.locator('td:nth-child(7)').allTextContents()).sort(), ['0m ago', 'never']);
      await rows.first().locator('button:text-is("revoke")').click();
      assert.match(await page.locator('h1').textContent(), /^revoke token \d+\?$/);
      // Cancel leaves it, and asking again does it.
      await page.click('.confirm a:text-is("cancel")');
      await page.waitForURL(base + '/admin/tokens');
      assert.deepEqual(await rows.locator('td:nth-child(4)').allTextContents(), ['active', 'active']);
      await rows.first().locator('button:text-is("revoke")').click();
      await confirmButton('revoke').click();
      await page.waitForURL(base + '/admin/tokens');
      assert.deepEqual(await rows.locator('td:nth-child(4)').allTextContents(), ['revoked', 'active']);
      assert.equal((await api(first, '/whoami')).status, 401);
      assert.equal((await api(second, '/whoami')).status, 200);
      await page.screenshot({ path: path.join(outputDir, 'tokens.png'), fullPage: true });
    });

    await t.test('pins a build and marks it broken', async () => {
      await page.click('nav a:text-is("builds")');
      await page.click(`.filters a:text-is("${GAME}")`);
      await page.waitForURL(`${base}/admin/builds?game=${GAME}`);
      assert.equal(await page.locator('.filters a.on').textContent(), GAME);
      await buildRow().locator('button:text-is("pin")').click();
      await page.waitForURL(`${base}/admin/builds?game=${GAME}`);
      assert.equal(await buildRow().locator('td').nth(8).textContent(), 'pinned');
      await buildRow().locator('button:text-is("mark broken")').click();
      await page.waitForURL(`${base}/admin/builds?game=${GAME}`);
      assert.equal(await buildRow().locator('td').nth(8).textContent(), 'broken, pinned');
      assert.deepEqual(await buildRow().locator('button').allTextContents(), ['mark ok', 'unpin']);
      // The streams show their build's version.
      assert.deepEqual(await streamRow('main').locator('td').allTextContents().then((c) => c.slice(3, 5)), [
        BUILD_ID.slice(0, 8),
        '1.2.3',
      ]);
      await inspect('builds');
      // At 390 px the builds table scrolls inside its own box.
      await page.setViewportSize({ width: 390, height: 900 });
      const table = page.locator('h2:text-is("builds") + table');
      assert.ok(await table.evaluate((t) => t.scrollWidth > t.clientWidth && getComputedStyle(t).overflowX === 'auto'));
      await page.setViewportSize({ width: 1280, height: 900 });
      const flags = execFileSync('sqlite3', [path.join(root, 'meta.sqlite'), 'SELECT broken, pinned FROM builds']);
      assert.equal(flags.toString().trim(), '1|1');
    });

    await t.test("opens a build's page", async () => {
      await buildRow().locator(`a:text-is("${BUILD_ID.slice(0, 8)}")`).click();
      await page.waitForURL(`${base}/admin/builds/${BUILD_ID}`);
      const fact = (label) => page.locator(`tr:has(th[scope=row]:text-is("${label}")) td`);
      assert.equal(await fact('id').textContent(), BUILD_ID);
      assert.equal(await fact('version').textContent(), '1.2.3');
      assert.equal(await fact('size').textContent(), '1.5 KiB');
      assert.equal(await fact('files').textContent(), '3');
      assert.equal(await fact('chunks').textContent(), '2');
      assert.equal(await fact('state').textContent(), 'broken, pinned');
      const pointing = page.locator('h2:text-is("streams pointing here") + table tr td:first-child');
      assert.deepEqual((await pointing.allTextContents()).sort(), ['beta', 'main']);
      await inspect('build');
      // Its flag buttons come back to it.
      await page.click('button:text-is("mark ok")');
      await page.waitForURL(`${base}/admin/builds/${BUILD_ID}`);
      assert.equal(await fact('state').textContent(), 'pinned');
      await page.click('button:text-is("mark broken")');
      await page.waitForURL(`${base}/admin/builds/${BUILD_ID}`);
      assert.equal(await fact('state').textContent(), 'broken, pinned');
    });

    await t.test('rolls a stream back from its history, after confirming', async () => {
      // An earlier build that main pointed at before this one.
      sqlite(
        root,
        `INSERT INTO builds (id, game, platform, version, size, files, chunks, uploaded_by, created_at)
           VALUES (x'${OLD_BUILD_ID}', '${GAME}', 'win64', '1.2.2', 1024, 2, 1, 'ana', unixepoch() - 86400);
         INSERT INTO stream_history (game, name, platform, build_id, set_at)
           VALUES ('${GAME}', 'main', 'win64', x'${OLD_BUILD_ID}', unixepoch() - 3600);
         INSERT INTO stream_history (game, name, platform, build_id) VALUES ('${GAME}', 'main', 'win64', x'${BUILD_ID}');`,
      );
      await page.click('nav a:text-is("builds")');
      await streamRow('main').locator('a:text-is("history")').click();
      assert.equal(await page.locator('h1').textContent(), 'history of main/win64');
      const moves = page.locator('table tr:has(td)');
      assert.deepEqual(await moves.locator('td:nth-child(4)').allTextContents(), ['current', 'point here']);
      await inspect('history');
      await moves.nth(1).locator('button:text-is("point here")').click();
      assert.equal(await page.locator('h1').textContent(), 'point main/win64 here?');
      await inspect('confirm-point');
      const pointed = () => execFileSync('sqlite3', [path.join(root, 'meta.sqlite'),
        `SELECT lower(hex(build_id)) FROM streams WHERE name = 'main'`]).toString().trim();
      assert.equal(pointed(), BUILD_ID);
      await confirmButton('point here').click();
      await page.waitForURL(/\/admin\/streams\/history\?/);
      assert.equal(pointed(), OLD_BUILD_ID);
      assert.deepEqual(await moves.locator('td:nth-child(3)').allTextContents(), ['1.2.2', '1.2.3', '1.2.2']);
      assert.deepEqual(await moves.locator('td:nth-child(4)').allTextContents(), ['current', 'point here', 'current']);
      const who = await api(admin, `/streams/main?game=${GAME}&platform=win64`);
      assert.equal((await who.json()).build_id, OLD_BUILD_ID);
    });

    await t.test('removes a stream', async () => {
      await page.click('nav a:text-is("builds")');
      await page.click('.filters a:text-is("all")');
      await page.waitForURL(base + '/admin/builds');
      await streamRow('beta').locator('button:text-is("remove")').click();
      assert.equal(await page.locator('h1').textContent(), 'remove stream beta/win64?');
      assert.equal(await streamRow('beta').count(), 0);
      await page.click('.confirm a:text-is("cancel")');
      await page.waitForURL(`${base}/admin/builds?game=${GAME}`);
      assert.equal(await streamRow('beta').count(), 1);
      await streamRow('beta').locator('button:text-is("remove")').click();
      await confirmButton('remove stream').click();
      await page.waitForURL(`${base}/admin/builds?game=${GAME}`);
      assert.equal(await streamRow('beta').count(), 0);
      assert.equal(await streamRow('main').count(), 1);
    });

    await t.test('runs a dry run, then a sweep', async () => {
      await page.click('nav a:text-is("dashboard")');
      await page.click('button:text-is("dry run")');
      assert.equal(await page.locator('h1').textContent(), 'gc dry run');
      assert.match(await page.locator('h1 + p').textContent(), /^would remove 0 builds and 0 chunks \(0 B\); keeping 0 chunks \(0 B\)\.$/);
      await page.click('a:text-is("back to dashboard")');
      assert.equal(await lastSweep().textContent(), 'no sweep since this server started');

      await page.click('button:text-is("run now")');
      assert.equal(await page.locator('h1').textContent(), 'run a sweep now?');
      await inspect('confirm-sweep');
      await confirmButton('run now').click();
      assert.equal(await page.locator('h1').textContent(), 'gc sweep');
      await inspect('sweep');
      assert.match(await page.locator('h1 + p').textContent(), /^removed 0 builds and 0 chunks \(0 B\)/);
      await page.click('a:text-is("back to dashboard")');
      assert.equal(await lastSweep().textContent(), 'last sweep 0m ago: removed 0 builds, 0 chunks (0 B)');
      const rows = page.locator('h2:text-is("recent activity") + table tr');
      assert.deepEqual(await rows.nth(1).locator('td').allTextContents(), [
        '0m ago', 'boss', 'gc', '', 'triggered a sweep from the admin UI',
      ]);
      assert.deepEqual(await rows.nth(2).locator('td').allTextContents(), [
        '0m ago', 'server', 'gc', '', 'removed 0 builds, 0 chunks (0 B)',
      ]);
    });

    await t.test('signs out, and a copy of the cookie is worthless', async () => {
      const copy = (await context.cookies(base + '/admin')).find((c) => c.name === 'zelvo_admin');
      assert.ok(copy);
      await page.click('button:text-is("sign out")');
      await page.waitForURL(base + '/admin/login');
      assert.equal((await context.cookies(base + '/admin')).filter((c) => c.name === 'zelvo_admin').length, 0);
      await page.goto(base + '/admin');
      assert.equal(new URL(page.url()).pathname, '/admin/login');
      await context.addCookies([copy]);
      await page.goto(base + '/admin');
      assert.equal(new URL(page.url()).pathname, '/admin/login');
      // Signing out does not revoke the token.
      assert.equal((await api(admin, '/whoami')).status, 200);
    });
    await t.test('revoking your own token signs you out and says why', async () => {
      await page.goto(base + '/admin/login');
      await page.getByLabel('admin token').fill(admin);
      await page.click('button:text-is("sign in")');
      await page.waitForURL(base + '/admin');
      await page.click('nav a:text-is("tokens")');
      const own = page.locator('tr', { has: page.locator('td:text-is("boss")') });
      await own.locator('button:text-is("revoke")').click();
      assert.equal(await page.locator('.confirm p.err').textContent(),
        'this includes the token you signed in with: this browser will be signed out.');
      await confirmButton('revoke').click();
      await page.waitForURL(base + '/admin/login?revoked=1');
      assert.equal(await page.locator('p.err').textContent(), 'signed out: you revoked the token this browser signed in with');
      assert.equal((await api(admin, '/whoami')).status, 401);
      await inspect('signed-out');
    });
  } finally {
    if (browser) await browser.close().catch(() => {});
    await killChild(chrome);
    await killChild(server);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
