// An operator's walk through the admin pages in headless Chromium, against the real server:
// sign in, read the dashboard, issue and revoke a token, flag a build, remove a stream, run a
// dry run and a sweep, sign out. The browser posts each page's hidden form token itself.
//
// Usage: node admin_walk.mjs ZELVO_SERVER_BINARY OUTPUT_DIR
// The server and the browser are started here and killed by PID at the end, whatever happens.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const [serverBin, outputDir] = process.argv.slice(2);

// A fixed build id: the pages never look inside the manifest, so no store file is needed.
const BUILD_ID = '0123456789abcdef0123456789abcdef';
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

    await t.test('signs in with a pasted token', async () => {
      await page.goto(base + '/admin');
      assert.equal(new URL(page.url()).pathname, '/admin/login');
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
    });

    const name = 'ci-bot <&"x">';
    let issued;
    await t.test('issues a token and uses it', async () => {
      await page.click('nav a:text-is("tokens")');
      await page.fill('input[name=name]', name);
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
      await buildRow().locator('button:text-is("broken")').click();
      await page.waitForURL(`${base}/admin/builds?game=${GAME}`);
      assert.equal(await buildRow().locator('td').nth(8).textContent(), 'broken, pinned');
      assert.deepEqual(await buildRow().locator('button').allTextContents(), ['ok', 'unpin']);
      const flags = execFileSync('sqlite3', [path.join(root, 'meta.sqlite'), 'SELECT broken, pinned FROM builds']);
      assert.equal(flags.toString().trim(), '1|1');
    });

    await t.test('removes a stream', async () => {
      await page.click('.filters a:text-is("all")');
      await page.waitForURL(base + '/admin/builds');
      await streamRow('beta').locator('button:text-is("remove")').click();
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
      assert.equal(await page.locator('h1').textContent(), 'gc sweep');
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
  } finally {
    if (browser) await browser.close().catch(() => {});
    await killChild(chrome);
    await killChild(server);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
