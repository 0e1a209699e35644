// The support center page in Debian's Chromium, against an appliance of its own: what the
// page shows is checked in the browser, what it caused is read from the appliance's files.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = process.env.BUILD_DIR ?? path.join(SOURCE, 'build');
const STATE = path.join(BUILD, 'appliances', 'browser_support_center');
const APPLIANCE = path.join(SOURCE, 'appliance', 'sandbox', 'appliance');
const ROOT = path.join(STATE, 'root');
const SCREENSHOT = path.join(BUILD, 'support-center.png');

let appliance;
let url;
let browser;
let page;
const pageErrors = [];

// --- the appliance from outside --------------------------------------------------------------

function findOnPath(names) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// key="value" lines, as the appliance's settings and text tables hold them.
function readKeyValues(file) {
  const values = {};
  let section = '';
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const header = /^\[(.+)\]$/.exec(line.trim());
    if (header) section = header[1];
    const pair = /^([^=\s]+)\s*=\s*"?(.*?)"?\s*$/.exec(line);
    if (pair && !header) values[section ? `${section}:${pair[1]}` : pair[1]] = pair[2];
  }
  return values;
}

const uiText = (key) => readKeyValues(path.join(ROOT, 'usr/kivo/kivoman/webman/texts/enu/strings'))[
  `support_center:${key}`];

function vendorRecords(kind) {
  const dir = path.join(STATE, 'vendor', 'requests');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((name) => name.endsWith(`-${kind}`)).sort()
    .map((name) => ({
      dir: path.join(dir, name),
      ...JSON.parse(fs.readFileSync(path.join(dir, name, 'request.json'), 'utf8')),
    }));
}

const fieldsOf = (record) => Object.fromEntries(record.fields);

// Scripts the vendor's replies: kind → body, or null for the default (accept).
function scriptVendor(replies) {
  const dir = path.join(STATE, 'vendor', 'replies');
  fs.mkdirSync(dir, { recursive: true });
  for (const [kind, body] of Object.entries(replies)) {
    const file = path.join(dir, `${kind}.json`);
    if (body === null) fs.rmSync(file, { force: true });
    else fs.writeFileSync(file, body);
  }
}

function notificationLines() {
  const file = path.join(ROOT, 'var/log/notifications');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

async function eventually(what, check, seconds = 60) {
  for (let i = 0; i < seconds * 10; i++) {
    const value = check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

function startAppliance() {
  execFileSync(APPLIANCE, ['new', STATE], { stdio: 'inherit' });
  appliance = spawn(APPLIANCE, ['start', STATE, '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`appliance did not start: ${out}`)), 90000);
    appliance.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /Support center: (http:\/\/\S+)/.exec(out);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    appliance.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`appliance ended with ${code} before it answered: ${out}`));
    });
  });
}

async function stopAppliance() {
  if (!appliance || appliance.exitCode !== null) return;
  const ended = new Promise((resolve) => appliance.once('exit', resolve));
  appliance.kill('SIGTERM');
  await ended;
}

// --- the page --------------------------------------------------------------------------------

const status = (id) => page.locator(`#${id}`);

async function waitForText(id, text) {
  await page.locator(`#${id}`, { hasText: text }).waitFor();
}

async function fillRequest(values) {
  for (const [label, value] of Object.entries(values)) await page.getByLabel(label).fill(value);
}

async function send() {
  await page.getByRole('button', { name: 'Send request' }).click();
  await page.getByRole('button', { name: 'Send request' }).and(page.locator(':enabled')).waitFor();
}

before(async () => {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  assert.ok(executablePath, 'chromium is not on PATH (./setup installs it)');
  url = await startAppliance();
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath, headless: true, args });
  const context = await browser.newContext({ locale: 'en-US', acceptDownloads: true });
  page = await context.newPage();
  page.setDefaultTimeout(30000);
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(url);
  await page.locator('body[data-ready="true"]').waitFor();
});

after(async () => {
  if (page) await page.screenshot({ path: SCREENSHOT, fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  await stopAppliance();
});

test('shows the device facts of the appliance', async () => {
  const flash = readKeyValues(path.join(ROOT, 'etc/kivo/flash.conf'));
  const def = readKeyValues(path.join(ROOT, 'etc/kivodef.conf'));
  const info = readKeyValues(path.join(ROOT, 'etc/kivoinfo.conf'));
  assert.equal(await status('fact-sn').textContent(), flash.custom_serial || flash.serial);
  assert.equal(await status('fact-model').textContent(), def.upnpmodelname);
  assert.equal(await status('fact-version').textContent(), info.ver);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), uiText('title'));
});

test('fits a narrow window without sideways scrolling', async () => {
  await page.setViewportSize({ width: 360, height: 740 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  await page.setViewportSize({ width: 1100, height: 900 });
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than a 360px window`);
});

test('sends a form without attachment and the vendor receives it as typed', async () => {
  scriptVendor({ form: '{"success":true,"message":"Ticket 1234 opened"}' });
  const description = 'The disk clicks "loudly".\nSecond line: Geräusch {"not": "json"}';
  // The host reads a value that parses as JSON as that value: a quoted subject would lose its
  // quotes if the page sent it as it stands.
  const subject = '"RAID degraded"';
  await fillRequest({ 'Your name': 'Ada Admin', 'E-mail address': 'ada@example.org',
    'Subject': subject, 'Describe the problem': description });
  await page.getByLabel('Category').selectOption('hardware');
  await send();
  await waitForText('req-status', 'Ticket 1234 opened');

  const form = vendorRecords('form').at(-1);
  assert.ok(form, 'the vendor received no form');
  const fields = fieldsOf(form);
  assert.equal(form.file, null);
  assert.equal(fields.subject, subject);
  assert.equal(fields.description, description);
  assert.equal(fields.name, 'Ada Admin');
  assert.equal(fields.email, 'ada@example.org');
  assert.equal(fields.category, 'hardware');
  assert.equal(fields.obx_user, 'admin');
  assert.ok(!('my_vy_password' in fields), 'no password was typed, none may be sent');
  assert.equal(vendorRecords('account').length, 0);
});

test('shows each refusal as its sentence, and the next send works again', async (t) => {
  // In a row: each send needs the fresh timestamp the page fetched after the answer before.
  const cases = [
    { name: 'support server refuses the form', replies: { form: '{"success":false}' },
      account: null, shown: uiText('error_form_send') },
    { name: 'account service refuses the account',
      replies: { form: null, account: '{"result":{"code":"bad"}}' },
      account: ['ada', 'wrong password'], shown: uiText('error_account_refused') },
    { name: 'accepted again', replies: { account: null, form: '{"success":true}' },
      account: null, shown: uiText('success_send_form') },
    // Free text of the server shows as sent, even when it reads like one of the page's keys.
    { name: 'accepted with a message like a key', replies: { form: '{"success":true,"message":"send"}' },
      account: null, shown: 'send' },
  ];
  for (const item of cases) {
    await t.test(item.name, async () => {
      scriptVendor(item.replies);
      await fillRequest({ 'Subject': item.name, 'Describe the problem': 'see subject' });
      if (item.account) {
        await fillRequest({ 'Account name': item.account[0], 'Password': item.account[1] });
      }
      await send();
      assert.equal(await status('req-status').textContent(), item.shown);
      await fillRequest({ 'Account name': '', 'Password': '' });
    });
  }
});

test('a form with logs shows the background notice and then the notification', async () => {
  scriptVendor({ form: '{"success":true,"message":"Logs received: ticket 77"}' });
  const before = notificationLines().length;
  await fillRequest({ 'Subject': 'Backups stall', 'Describe the problem': 'logs attached' });
  await page.getByLabel('Attach the system logs').check();
  await page.getByLabel('Also include the logs of').selectOption({ label: 'Photo Station' });
  await page.getByLabel('Attach a file').setInputFiles({
    name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('my own notes\n') });
  await send();
  assert.equal(await status('req-status').textContent(), uiText('sent_background'));

  await page.locator('#notifications li.new', { hasText: 'Logs received: ticket 77' })
    .waitFor({ timeout: 60000 });
  const added = notificationLines().slice(before);
  assert.deepEqual(added, ['admin\tsupport_center:title\tLogs received: ticket 77']);

  const form = vendorRecords('form').at(-1);
  const fields = fieldsOf(form);
  assert.equal(fields.attach_log, 't');
  assert.equal(fields.pkg_id, 'photos');
  assert.equal(form.file?.filename, 'debug.dat');
  const listing = execFileSync('tar', ['-tzf', path.join(form.dir, 'file.bin')], { encoding: 'utf8' });
  assert.match(listing, /\/photos\/indexer\.log$/m);
  assert.match(listing, /notes\.txt$/m);
});

test('download shows the collecting state and saves a gzip tar of the chosen logs', async () => {
  // Holds the download request until the page has been seen waiting for it.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/webapi/entry.cgi', async (route) => {
    if ((route.request().postData() ?? '').includes('method=download')) await held;
    await route.continue();
  });
  await page.locator('#download-apps').getByLabel('Photo Station').check();
  assert.equal(await page.locator('#download-apps').getByLabel('System').isChecked(), true);
  const downloaded = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Download logs' }).click();
  await waitForText('download-status', uiText('collecting'));
  assert.equal(await page.getByRole('button', { name: 'Download logs' }).isDisabled(), true);
  release();

  const download = await downloaded;
  assert.equal(download.suggestedFilename(), 'debug.dat');
  const saved = path.join(BUILD, 'browser-debug.dat');
  await download.saveAs(saved);
  await page.unroute('**/webapi/entry.cgi');
  const bytes = fs.readFileSync(saved);
  assert.deepEqual([...bytes.subarray(0, 2)], [0x1f, 0x8b], 'not gzip');
  const listing = execFileSync('tar', ['-tzf', saved], { encoding: 'utf8' });
  assert.match(listing, /\/obx\/messages$/m);
  assert.match(listing, /\/photos\/indexer\.log$/m);
  assert.doesNotMatch(listing, /\/performance\//);
  await waitForText('download-status', uiText('download_done').replace('%s', 'debug.dat'));
  assert.equal(await page.getByRole('button', { name: 'Download logs' }).isDisabled(), false);
});

test('the remote support switch turns on with an end date, and off again', async () => {
  const relay = path.join(ROOT, 'var/lib/kivorelayd/support');
  const toggle = page.getByRole('switch', { name: 'Allow remote support' });
  const cases = [
    { press: 'on', state: 'remote_on', dated: true },
    { press: 'off', state: 'remote_off', dated: false },
  ];
  // By keyboard: the switch must be reachable, work without a mouse, and keep the focus while
  // it waits for the appliance, so the second press reaches it too.
  await toggle.focus();
  for (const item of cases) {
    await page.keyboard.press('Space');
    await waitForText('remote-state', uiText(item.state));
    await toggle.and(page.locator(':enabled')).waitFor();
    assert.equal(await toggle.isChecked(), item.dated);
    assert.equal(fs.readFileSync(relay, 'utf8').trim(), item.press);
    const date = await page.locator('#remote-until time').getAttribute('datetime', { timeout: 1000 })
      .catch(() => null);
    if (item.dated) {
      assert.match(date ?? '', /^\d{4}-\d{2}-\d{2}$/);
      // A day of slack for the appliance's time zone.
      const yesterday = new Date(Date.now() - 86400000).toISOString().slice(0, 10);
      assert.ok(date >= yesterday, `end date ${date} lies in the past`);
    } else {
      assert.equal(date, null);
      assert.equal(await status('remote-until').textContent(), '—');
    }
  }
});

test('raised no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
