// The support center page in Debian's Chromium, against an appliance of its own: what the
// page shows is checked in the browser, what it caused is read from the appliance's files.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = process.env.BUILD_DIR ?? path.join(SOURCE, 'build');
const STATE = path.join(BUILD, 'appliances', 'browser_support_center');
const APPLIANCE = path.join(SOURCE, 'appliance', 'sandbox', 'appliance');
const ROOT = path.join(STATE, 'root');
const SCREENSHOT = path.join(BUILD, 'support-center.png');
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

let appliance;
let url;
let userPassword;  // of carol, a user who is not an administrator
let otherAdminPassword;  // of dora, a second administrator
let browser;
let context;
let page;
const pageErrors = [];
const failedRequests = [];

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

const textTable = (lang) => readKeyValues(
  path.join(ROOT, `usr/kivo/kivoman/webman/texts/${lang}/strings`));
const uiText = (key, ...values) => {
  let index = 0;
  return textTable('enu')[`support_center:${key}`].replace(/%s/g, () => values[index++]);
};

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

// Scripts the vendor's replies: kind → body, or null for the default (accept); statuses:
// kind → HTTP status of the reply, or null for 200.
function scriptVendor(replies, statuses = {}) {
  const dir = path.join(STATE, 'vendor', 'replies');
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, value] of [
    ...Object.entries(replies).map(([kind, body]) => [`${kind}.json`, body]),
    ...Object.entries(statuses).map(([kind, code]) => [`${kind}.status`, code && String(code)]),
  ]) {
    const file = path.join(dir, name);
    if (value === null) fs.rmSync(file, { force: true });
    else fs.writeFileSync(file, value);
  }
}

// The module's settings file, key="value" lines: sets key, or drops it for null.
const MODULE_SETTINGS = () => path.join(ROOT, 'etc/kivo/supportform.conf');
const PROXY_SETTING = () => path.join(ROOT, 'etc/kivo/proxy.conf');
function setModuleSetting(key, value) {
  const lines = fs.readFileSync(MODULE_SETTINGS(), 'utf8').split('\n')
    .filter((line) => line && !line.startsWith(`${key}=`));
  if (value !== null) lines.push(`${key}="${value}"`);
  fs.writeFileSync(MODULE_SETTINGS(), `${lines.join('\n')}\n`);
}

// The host's upload folder, which also holds the kept copies of failed jobs' files.
const uploadFolder = () => path.join(ROOT, 'var/tmp/webapi-upload');
const uploadFolderEntries = () => fs.readdirSync(uploadFolder()).sort();
const jobRecord = (id) => path.join(ROOT, 'var/lib/supportform/jobs', `${id}.json`);
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Waits until check() holds, looking every 50 ms; fails after timeout ms.
async function until(what, check, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const setFaults = (lines) => fs.writeFileSync(path.join(ROOT, 'etc/kivo/faults'), lines);

// The relay's support mode as its state file holds it; off before the first switch.
function relayMode() {
  const file = path.join(ROOT, 'var/lib/kivorelayd/support');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : 'off';
}

// The relay daemon failing, each way the appliance can meet it.
const relayFaults = () => {
  const relayd = path.join(ROOT, 'usr/kivo/sbin/kivorelayd');
  return [
    { name: 'relay daemon fails', make: () => setFaults('program kivorelayd fail\n'),
      undo: () => setFaults('') },
    { name: 'relay daemon cannot be run', make: () => fs.chmodSync(relayd, 0o644),
      undo: () => fs.chmodSync(relayd, 0o755) },
  ];
};

function notificationLines() {
  const file = path.join(ROOT, 'var/log/notifications');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

function startAppliance() {
  execFileSync(APPLIANCE, ['new', STATE], { stdio: 'inherit' });
  userPassword = execFileSync(APPLIANCE, ['user', 'add', STATE, 'carol'], { encoding: 'utf8' }).trim();
  otherAdminPassword = execFileSync(APPLIANCE, ['user', 'add', STATE, 'dora', '--admin'],
    { encoding: 'utf8' }).trim();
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

const adminPassword = () => fs.readFileSync(path.join(STATE, 'admin-password'), 'utf8').trim();

// --- the page --------------------------------------------------------------------------------

const status = (id) => page.locator(`#${id}`);
const requestForm = () => page.locator('#request-form');

async function waitForText(id, text) {
  await page.locator(`#${id}`, { hasText: text }).waitFor();
}

async function fillRequest(values) {
  for (const [label, value] of Object.entries(values)) {
    await requestForm().getByLabel(label).fill(value);
  }
}

async function send() {
  await page.getByRole('button', { name: 'Send request' }).click();
  await page.getByRole('button', { name: 'Send request' }).and(page.locator(':enabled')).waitFor();
}

async function signIn(account, password) {
  const form = page.locator('#sign-in-form');
  await form.getByLabel('User name').fill(account);
  await form.getByLabel('Password').fill(password);
  await form.getByRole('button', { name: 'Sign in' }).click();
}

// The job of subject in the list (subjects are unique within this file).
const jobItem = (subject, on = page) => on.locator('#jobs li', { hasText: subject });

// Opens the job's row, so its details and actions show.
async function openJob(item) {
  if (!(await item.locator('details').evaluate((element) => element.open))) {
    await item.locator('summary').click();
  }
  return item;
}

// The data-job of the row whose summary has the focus; null when none has.
const focusedJob = (on = page) => on.evaluate(() =>
  document.activeElement?.closest('#jobs li')?.dataset.job ?? null);

// The job of subject, once it has ended.
async function settledJob(subject, on = page) {
  const item = jobItem(subject, on);
  await item.and(on.locator(':not([data-state="running"])')).waitFor({ timeout: 90000 });
  return item;
}

// Sends a request of subject with a file alone (the job's attachment), and answers its job's
// item once the appliance lists it.
async function sendWithFile(subject, file) {
  await fillRequest({ 'Subject': subject, 'Describe the problem': 'see the file' });
  await requestForm().getByLabel('Attach a file').setInputFiles(file);
  await send();
  await jobItem(subject).waitFor();
  return jobItem(subject);
}

async function axeFindings(on = page) {
  await on.addScriptTag({ path: AXE });
  return on.evaluate(async () => {
    const result = await window.axe.run(document);
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`);
  });
}

before(async () => {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  assert.ok(executablePath, 'chromium is not on PATH (./setup installs it)');
  url = await startAppliance();
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath, headless: true, args });
  context = await browser.newContext({ locale: 'en-US', acceptDownloads: true });
  page = await context.newPage();
  page.setDefaultTimeout(30000);
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('response', (response) => {
    if (response.status() >= 400) failedRequests.push(`${response.status()} ${response.url()}`);
  });
  await page.goto(url);
  await page.locator('body[data-ready="true"]').waitFor();
});

after(async () => {
  if (page) await page.screenshot({ path: SCREENSHOT, fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  await stopAppliance();
});

test('refuses a user who is not an administrator, and says when an account is locked', async () => {
  await page.locator('#sign-in-form').waitFor();
  await signIn('carol', userPassword);
  await waitForText('sign-in-status', uiText('error_not_admin'));
  assert.equal(await page.locator('#center').isVisible(), false);
  // Five failures slow the account's sign-ins from here, its right password included.
  for (let i = 0; i < 5; i++) {
    await signIn('carol', `wrong ${i}`);
    await waitForText('sign-in-status', uiText('error_sign_in_wrong'));
    await page.locator('#sign-in-button:enabled').waitFor();
  }
  await signIn('carol', userPassword);
  await waitForText('sign-in-status', uiText('error_sign_in_locked'));
  assert.equal(await page.locator('#center').isVisible(), false);
  // The wait the host answered, counted down.
  const seconds = async () => Number(/\d+/.exec(await status('sign-in-wait').textContent())?.[0]);
  await status('sign-in-wait').waitFor();
  const first = await seconds();
  assert.ok(first >= 1, `${first} s`);
  assert.equal(await status('sign-in-wait').textContent(),
    uiText(first === 1 ? 'sign_in_wait_one' : 'sign_in_wait_other', String(first)));
  if (first > 1) await until('the wait counts down', async () => (await seconds()) < first, 5000);
});

test('signs in through the form, after a wrong password shows its sentence', async () => {
  await signIn('admin', 'not the password');
  await waitForText('sign-in-status', uiText('error_sign_in_wrong'));
  assert.equal(await page.locator('#center').isVisible(), false);
  // Typing goes on in the password; the user name stays.
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'sign-in-password');
  assert.equal(await page.locator('#sign-in-account').inputValue(), 'admin');
  assert.equal(await status('sign-in-wait').isVisible(), false);

  await signIn('admin', adminPassword());
  await waitForText('account-name', uiText('signed_in_as', 'admin'));
  await page.locator('#fact-sn:not(:text("…"))').waitFor();
  assert.equal(await page.locator('#sign-in').isVisible(), false);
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

test('a reload keeps the session and what was typed', async () => {
  await fillRequest({ 'Subject': 'Typed before a reload', 'Describe the problem': 'two\nlines' });
  await page.reload();
  await page.locator('body[data-ready="true"]').waitFor();
  assert.equal(await page.locator('#sign-in').isVisible(), false);
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), 'Typed before a reload');
  assert.equal(await requestForm().getByLabel('Describe the problem').inputValue(), 'two\nlines');
});

// A page's own call with its tab's token: true when the host served it.
const tokenWorks = (tab) => tab.evaluate(async () => {
  const response = await fetch('/webapi/entry.cgi', { method: 'POST',
    headers: { 'X-Kivo-Token': sessionStorage.getItem('kivo-support:token') ?? '' },
    body: new URLSearchParams({ api: 'KIVO.Core.SupportForm.Service', version: '1',
      method: 'get' }) });
  return (await response.json()).success === true;
});

// The center of a tab that is signed in as admin, shown.
async function signedInTab(tab) {
  await tab.locator('#account-name', { hasText: uiText('signed_in_as', 'admin') }).waitFor();
  assert.equal(await tab.locator('#sign-in').isVisible(), false);
}

test('tabs share the session: a new tab is signed in, a sign-in in another keeps both, signing out ends all', async () => {
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.locator('#sign-in-form').waitFor();
  // The third tab opens while nobody is signed in: it shows the sign-in form.
  const third = await context.newPage();
  const second = await context.newPage();
  try {
    await third.goto(url);
    await third.locator('body[data-ready="true"]').waitFor();
    await third.locator('#sign-in-form').waitFor();

    await signIn('admin', adminPassword());
    await signedInTab(page);
    await second.goto(url);
    await second.locator('body[data-ready="true"]').waitFor();
    await signedInTab(second);
    await second.locator('#fact-sn:not(:text("…"))').waitFor();
    assert.equal(await tokenWorks(page), true);
    assert.equal(await tokenWorks(second), true);

    const form = third.locator('#sign-in-form');
    await form.getByLabel('User name').fill('admin');
    await form.getByLabel('Password').fill(adminPassword());
    await form.getByRole('button', { name: 'Sign in' }).click();
    await signedInTab(third);
    for (const tab of [page, second, third]) assert.equal(await tokenWorks(tab), true);

    // Signed out in one: the others say so at their next call.
    await second.getByRole('button', { name: 'Sign out' }).click();
    await second.locator('#sign-in-form').waitFor();
    for (const tab of [page, third]) {
      await tab.getByRole('button', { name: 'Download logs' }).click();
      await tab.locator('#sign-in-status', { hasText: uiText('session_ended') }).waitFor();
      assert.equal(await tab.locator('#center').isVisible(), false);
    }
  } finally {
    await second.close();
    await third.close();
  }
  await signIn('admin', adminPassword());
  await signedInTab(page);
  // Whole again before the next test: a reload enters the support center from whoami.
  await page.reload();
  await page.locator('body[data-ready="true"]').waitFor();
  await signedInTab(page);
});

// On a clock of the test's own: the host's 15 minutes without a request pass at once. A page's
// clock is its whole context's, so the test runs in a browser of its own: in the shared context
// the other tabs' 15 minutes would pass as well.
test('a minute before an idle session ends the page warns, and "Stay signed in" keeps it', async () => {
  const other = await browser.newContext({ locale: 'en-US' });
  const tab = await other.newPage();
  try {
    await tab.clock.install();
    await tab.goto(url);
    await tab.locator('body[data-ready="true"]').waitFor();
    const form = tab.locator('#sign-in-form');
    await form.getByLabel('User name').fill('admin');
    await form.getByLabel('Password').fill(adminPassword());
    await form.getByRole('button', { name: 'Sign in' }).click();
    await signedInTab(tab);
    const warning = tab.locator('#idle-warning');
    assert.equal(await warning.isVisible(), false);
    await tab.clock.fastForward(850 * 1000);
    await warning.waitFor();
    assert.equal(await tab.locator('#idle-left').textContent(), uiText('idle_left_other', '50'));
    const stay = tab.getByRole('button', { name: uiText('idle_stay') });
    assert.equal(await tab.evaluate(() => document.activeElement?.id), 'idle-stay');
    assert.deepEqual(await axeFindings(tab), []);
    const asked = tab.waitForRequest((request) =>
      new URLSearchParams(request.postData() ?? '').get('method') === 'whoami');
    await stay.click();
    await asked;
    await warning.waitFor({ state: 'hidden' });
    // The request started the time anew: the next warning is 14 minutes away.
    await tab.clock.fastForward(800 * 1000);
    assert.equal(await warning.isVisible(), false);
    await tab.clock.fastForward(101 * 1000);
    await tab.locator('#sign-in-status', { hasText: uiText('session_ended') }).waitFor();
    assert.equal(await warning.isVisible(), false);
  } finally {
    await other.close();
  }
  // Another browser's session of the same account and its end leave this one as it was.
  assert.equal(await tokenWorks(page), true, 'the other browser goes on');
  assert.equal(await page.locator('#center').isVisible(), true);
});

test('a session that ends brings back the sign-in form and keeps what was typed', async () => {
  await fillRequest({ 'Subject': 'Kept across a new sign-in' });
  // Ended elsewhere: the page learns it from its next call.
  await page.evaluate(() => fetch('/webapi/entry.cgi', { method: 'POST',
    headers: { 'X-Kivo-Token': sessionStorage.getItem('kivo-support:token') },
    body: new URLSearchParams({ api: 'KIVO.API.Auth', version: '1', method: 'logout' }) }));
  // The page's next call learns it: the button's, or a poll's that came first and has hidden
  // the button already, so the click is the element's own, visible or not.
  await page.evaluate(() => document.getElementById('download-button').click());
  await waitForText('sign-in-status', uiText('session_ended'));
  assert.equal(await page.locator('#center').isVisible(), false);
  await signIn('admin', adminPassword());
  await page.locator('#center').waitFor();
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), 'Kept across a new sign-in');
  assert.equal(await page.getByRole('button', { name: 'Download logs' }).isDisabled(), false);
});

test('sends a form without attachment and the vendor receives it as typed', async () => {
  scriptVendor({ form: '{"success":true,"message":"Ticket 1234 opened"}' });
  const description = 'The disk clicks "loudly".\nSecond line: Geräusch {"not": "json"}';
  // The host reads a value that parses as JSON as that value: a quoted subject would lose its
  // quotes if the page sent it as it stands.
  const subject = '"RAID degraded"';
  await fillRequest({ 'Your name': 'Ada Admin', 'E-mail address': 'ada@example.org',
    'Subject': subject, 'Describe the problem': description });
  await requestForm().getByLabel('Category').selectOption('hardware');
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
  assert.ok(!('mask_private' in fields), 'without logs there is nothing to mask');
  assert.equal(vendorRecords('account').length, 0);
  // Delivered: the request leaves the form.
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), '');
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
  scriptVendor({ form: null });
});

test('a send with logs whose collector fails keeps the request and sends it without logs', async () => {
  const subject = 'Backups stall at night';
  const description = 'Since Monday the nightly job hangs.\nLogs should show it.';
  await fillRequest({ 'Your name': 'Ada Admin', 'E-mail address': 'ada@example.org',
    'Subject': subject, 'Describe the problem': description });
  await requestForm().getByLabel('Attach the system logs').check();
  // Backup's collector fails while a backup runs, so its debug archive cannot be built.
  await requestForm().getByLabel('Also include the logs of').selectOption({ label: 'Backup' });
  const formsBefore = vendorRecords('form').length;
  const upload = page.waitForRequest((request) =>
    new URLSearchParams(request.postData() ?? '').get('method') === 'upload');
  await send();
  // The box is off by default, and goes as the JSON literal false.
  assert.equal(new URLSearchParams((await upload).postData()).get('mask_private'), 'false');

  const item = await settledJob(subject);
  assert.equal(await item.getAttribute('data-state'), 'failed');
  assert.match(await item.locator('.detail').textContent(),
    /^The log collection of Backup failed \(error code \d+\)\.$/);
  await page.locator('#request-heading').locator('..').screenshot({
    path: path.join(BUILD, 'support-center-failed-send.png') });
  assert.equal(vendorRecords('form').length, formsBefore, 'nothing reached the vendor');
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), subject);
  assert.equal(await requestForm().getByLabel('Describe the problem').inputValue(), description);
  // Its notification is read as it comes.
  await page.locator('#notifications li', { hasText: uiText('error_system') }).waitFor();
  // No archive was built: nothing to send again as it was, or to download.
  await openJob(item);
  assert.equal(await item.getByRole('button', { name: 'Send without logs' }).count(), 1);
  assert.equal(await item.getByRole('button', { name: 'Send again' }).count(), 0);
  assert.equal(await item.getByRole('button', { name: 'Download the archive' }).count(), 0);

  scriptVendor({ form: '{"success":true,"message":"Ticket 88 opened"}' });
  await item.getByRole('button', { name: 'Send without logs' }).click();
  await item.and(page.locator('[data-state="sent"]')).waitFor({ timeout: 90000 });
  scriptVendor({ form: null });
  assert.equal(await item.locator('.detail').textContent(), 'Ticket 88 opened');
  const form = vendorRecords('form').at(-1);
  assert.equal(vendorRecords('form').length, formsBefore + 1);
  assert.equal(fieldsOf(form).subject, subject);
  assert.equal(fieldsOf(form).description, description);
  assert.equal(form.file, null);
  // Delivered: the request leaves the form, and a sent job offers no send again.
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), '');
  assert.deepEqual(await item.getByRole('button').allTextContents(), ['Delete']);
});

test('a send with logs that succeeds turns sent and leaves no background text', async () => {
  scriptVendor({ form: '{"success":true,"message":"Logs received: ticket 77"}' });
  const before = notificationLines().length;
  const subject = 'Photos do not index';
  await fillRequest({ 'Subject': subject, 'Describe the problem': 'logs attached' });
  await requestForm().getByLabel('Attach the system logs').check();
  await requestForm().getByLabel('Also include the logs of').selectOption({ label: 'Photo Station' });
  await requestForm().getByLabel('Attach a file').setInputFiles({
    name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('my own notes\n') });
  await send();

  const item = await settledJob(subject);
  assert.equal(await item.getAttribute('data-state'), 'sent');
  assert.equal(await item.locator('.detail').textContent(), 'Logs received: ticket 77');
  assert.match(await item.textContent(), /by admin,/);
  const added = notificationLines().slice(before);
  assert.equal(added.length, 1);
  assert.match(added[0], /^admin\tsupport_center:title\tLogs received: ticket 77\t\d+$/);
  const notice = page.locator('#notifications li', { hasText: 'Logs received: ticket 77' });
  await notice.waitFor();
  assert.match(await notice.locator('time').getAttribute('datetime'), /^\d{4}-\d\d-\d\dT/);
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), '');

  const form = vendorRecords('form').at(-1);
  const fields = fieldsOf(form);
  assert.equal(fields.attach_log, 't');
  assert.equal(fields.pkg_id, 'photos');
  assert.equal(form.file?.filename, 'debug.dat');
  const listing = execFileSync('tar', ['-tzf', path.join(form.dir, 'file.bin')], { encoding: 'utf8' });
  assert.match(listing, /\/photos\/indexer\.log$/m);
  assert.match(listing, /notes\.txt$/m);
  assert.doesNotMatch(listing, /masking\.txt$/m, 'the box is off for a send');
  scriptVendor({ form: null });
});

test('a masked send with logs says what masking replaced, as its archive counts it', async () => {
  scriptVendor({ form: '{"success":true,"message":"Masked logs received"}' });
  const subject = 'Masked logs, please';
  // A log that names a user in capitals, which masking leaves and its last check does not.
  const quota = path.join(ROOT, 'var/log/quota.log');
  fs.writeFileSync(quota, 'quota of CAROL exceeded\n');
  await fillRequest({ 'Subject': subject, 'Describe the problem': 'masked logs attached' });
  await requestForm().getByLabel('Attach the system logs').check();
  await requestForm().getByLabel('Mask addresses, user names and secrets').check();
  await send();

  const item = await settledJob(subject);
  assert.equal(await item.getAttribute('data-state'), 'sent');
  const form = vendorRecords('form').at(-1);
  const manifest = JSON.parse(execFileSync('tar', ['-xzOf', path.join(form.dir, 'file.bin'),
    '--wildcards', '*manifest.json'], { encoding: 'utf8' }));
  // The manifest names the kinds as masking.txt does.
  const kinds = { 'IPv4 address': 'ipv4', 'IPv6 address': 'ipv6', 'MAC address': 'mac',
    'e-mail address': 'email', 'host name': 'host', 'user name': 'user', 'secret value': 'secret' };
  const counted = Object.entries(manifest.masking).filter(([, count]) => count > 0);
  assert.ok(counted.length > 0, 'the system logs hold values to mask');
  const hint = await item.locator('.hint').textContent();
  assert.match(hint, /Masked in the archive: /);
  for (const [name, count] of counted) {
    const form = count === 1 ? 'one' : 'other';
    assert.ok(hint.includes(uiText(`masked_${kinds[name]}_${form}`, String(count))), `${name}: ${hint}`);
  }
  assert.ok(hint.includes(uiText('masked_sent_text')), hint);
  fs.rmSync(quota);
  // The last check left it out, and the job names it with what it held.
  assert.deepEqual(manifest.last_check.left_out, [{ name: 'obx/quota.log', kinds: ['user name'] }]);
  assert.ok(hint.includes(uiText('job_left_out', 'obx/quota.log (user name)')), hint);

  // A stand-in of the archive, pasted in a reply, is looked up in this send's mapping on the
  // page, and its original shown; the mapping on the appliance says which it is.
  const messages = execFileSync('tar', ['-xzOf', path.join(form.dir, 'file.bin'), '--wildcards',
    '*obx/messages'], { encoding: 'utf8' });
  const standIn = /\b(?:host|user)-\d+\b|\b198\.1[89]\.\d+\.\d+\b/.exec(messages)?.[0];
  assert.ok(standIn, 'the masked system log holds a stand-in');
  const masks = path.join(ROOT, 'var/lib/supportform/masks');
  const mapping = fs.readdirSync(masks).filter((name) => name.endsWith('.map')).sort().at(-1);
  const original = fs.readFileSync(path.join(masks, mapping), 'utf8').split('\n')
    .map((line) => line.split('\t')).find((fields) => fields[1] === standIn)[2];
  const box = page.locator('#lookup-form');
  await box.getByLabel('Text from the reply').fill(`Hello, we saw ${standIn.toUpperCase()} in the log.`);
  const sent = await box.locator('#lookup-job option', { hasText: subject }).getAttribute('value');
  await box.getByLabel('Look up in').selectOption(sent);
  await box.getByRole('button', { name: 'Look up' }).click();
  await box.locator('#lookup-results dt', { hasText: standIn }).waitFor();
  assert.ok((await box.locator('#lookup-results dd').first().textContent()).includes(original));
  assert.match(await box.locator('#lookup-status').textContent(), /1 of 1 stand-ins found/);
  scriptVendor({ form: null });
});

test('a review shows the archive as a tree, a file\'s masked text, and sends it without what was ticked out', async () => {
  scriptVendor({ form: '{"success":true,"message":"Reviewed logs received"}' });
  const subject = 'Reviewed logs';
  await fillRequest({ 'Subject': subject, 'Describe the problem': 'logs after a review' });
  await requestForm().getByLabel('Attach the system logs').check();
  await requestForm().getByLabel('Mask addresses, user names and secrets').check();
  await requestForm().getByLabel('Let me review the archive before it is sent').check();
  await requestForm().getByLabel('Attach a file').setInputFiles({
    name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('private notes\n') });
  const formsBefore = vendorRecords('form').length;
  await send();

  const item = await settledJob(subject);
  assert.equal(await item.getAttribute('data-state'), 'review');
  assert.equal(vendorRecords('form').length, formsBefore, 'nothing goes before the review');
  const id = await item.getAttribute('data-job');
  await openJob(item);
  await item.getByRole('button', { name: `Review: ${subject}` }).click();
  const review = page.locator('#review');
  await review.waitFor();
  // The tree: folders with their files and sizes, and the archive's masking counts.
  const tree = review.locator('#review-tree');
  await tree.getByRole('button', { name: 'attach_notes.txt' }).waitFor();
  assert.match(await tree.locator('li', { hasText: 'attach_notes.txt' }).last().textContent(), /14 bytes/);
  assert.ok(await tree.locator('li', { hasText: 'obx/' }).count() > 0);
  assert.match(await review.locator('#review-facts').textContent(), /Masked in the archive: /);
  // A file's text as it will be sent, its stand-ins marked.
  await tree.getByRole('button', { name: 'messages' }).click();
  await review.locator('#review-text').waitFor();
  assert.ok(await review.locator('#review-text mark').count() > 0, 'the masked log shows its stand-ins');
  const marked = await review.locator('#review-text mark').first().textContent();
  assert.match(marked, /^(?:host-\d+|user-\d+|198\.1[89]\.\d+\.\d+|\[masked\]|email-\d+@masked\.invalid|2001:db8.*|02:00:00.*)$/i);

  await tree.getByLabel('Leave out attach_notes.txt').check();
  await review.getByRole('button', { name: 'Leave out the ticked ones' }).click();
  await waitForText('review-status', uiText('review_excluded'));
  await until('the tree is read again', async () => (await tree.getByRole('button', { name: 'attach_notes.txt' }).count()) === 0);
  assert.match(await review.locator('#review-facts').textContent(), /Left out by you: attach_notes\.txt/);
  const reviewed = JSON.parse(fs.readFileSync(jobRecord(id), 'utf8')).review.sha256;

  await review.getByRole('button', { name: 'Send', exact: true }).click();
  await review.and(page.locator('[hidden]')).waitFor({ state: 'attached' });
  await item.and(page.locator('[data-state="sent"]')).waitFor({ timeout: 90000 });
  const form = vendorRecords('form').at(-1);
  assert.equal(form.file.sha256, reviewed, 'the vendor got exactly the reviewed archive');
  const archive = path.join(form.dir, 'file.bin');
  const listing = execFileSync('tar', ['-tzf', archive], { encoding: 'utf8' });
  assert.doesNotMatch(listing, /attach_notes\.txt$/m);
  const manifest = JSON.parse(execFileSync('tar', ['-xzOf', archive, '--wildcards', '*manifest.json'],
    { encoding: 'utf8' }));
  assert.deepEqual(manifest.review.left_out_by_user, ['attach_notes.txt']);
  // The later tests count on the jobs kept before this one: retention keeps the newest 100.
  await openJob(item);
  await item.getByRole('button', { name: `Delete: ${subject}` }).click();
  await jobItem(subject).waitFor({ state: 'detached' });
  scriptVendor({ form: null });
});

test('a review that is discarded leaves nothing of its job', async () => {
  const subject = 'Discarded review';
  await fillRequest({ 'Subject': subject, 'Describe the problem': 'changed my mind' });
  await requestForm().getByLabel('Attach the system logs').check();
  await requestForm().getByLabel('Let me review the archive before it is sent').check();
  await send();
  const item = await settledJob(subject);
  assert.equal(await item.getAttribute('data-state'), 'review');
  const id = await item.getAttribute('data-job');
  const archive = JSON.parse(fs.readFileSync(jobRecord(id), 'utf8')).archive.path;
  await openJob(item);
  await item.getByRole('button', { name: `Discard: ${subject}` }).click();
  await jobItem(subject).waitFor({ state: 'detached' });
  assert.equal(fs.existsSync(jobRecord(id)), false);
  assert.equal(fs.existsSync(path.join(ROOT, path.dirname(archive))), false);
});

test('a 20 MB upload over a slow link shows its bytes so far, the time left and a bar', async () => {
  const bytes = crypto.randomBytes(20 * 1000 * 1000);
  const subject = 'Big file on a slow link';
  await fillRequest({ 'Subject': subject, 'Describe the problem': 'see the file' });
  await requestForm().getByLabel('Attach a file').setInputFiles({
    name: 'capture.bin', mimeType: 'application/octet-stream', buffer: bytes });
  await waitForText('file-size', 'capture.bin: 19.1\u00a0MiB');
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  // About 4 MB/s: the upload takes several seconds.
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024 });
  const seen = [];
  // A time left is said only between the upload's start and its end, once it has moved.
  const uploading = /^Uploading to the appliance: [\d.]+\u00a0[KM]iB of 19\.1\u00a0MiB, \d+ (second|minute)s? left$/;
  const watching = page.locator('#req-status', { hasText: uploading }).waitFor()
    .then(() => status('req-status').textContent()).then((shown) => seen.push(shown));
  await page.getByRole('button', { name: 'Send request' }).click();
  await watching;
  await page.getByRole('button', { name: 'Send request' }).and(page.locator(':enabled'))
    .waitFor({ timeout: 90000 });
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await cdp.detach();

  assert.match(seen[0], uploading);
  assert.equal(await page.locator('#req-progress').isVisible(), false, 'the bar goes with the upload');
  const item = await settledJob(subject);
  assert.equal(await item.getAttribute('data-state'), 'sent');
  const form = vendorRecords('form').at(-1);
  assert.equal(fieldsOf(form).filename, 'capture.bin');
  assert.equal(form.file.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
});

test('two sends in flight each show their own outcome', async () => {
  // A holds in its log collection until the test lets it go on; B is refused by the size
  // check meanwhile.
  const release = path.join(ROOT, 'tmp/release-collector');
  fs.rmSync(release, { force: true });
  setFaults('program kivomsg_collector2 hold /tmp/release-collector\n');
  const formsBefore = vendorRecords('form').length;
  try {
    await fillRequest({ 'Subject': 'A: slow logs', 'Describe the problem': 'logs attached' });
    await requestForm().getByLabel('Attach the system logs').check();
    await send();
    const a = jobItem('A: slow logs');
    await a.locator('.detail', { hasText: uiText('stage_collecting', 'System') }).waitFor();

    scriptVendor({ size_check: '{"success":false}', form: '{"success":true,"message":"Ticket A"}' });
    await requestForm().getByLabel('Attach the system logs').uncheck();
    const b = await sendWithFile('B: file refused', {
      name: 'big.bin', mimeType: 'application/octet-stream', buffer: crypto.randomBytes(50000) });
    await settledJob('B: file refused');
    assert.equal(await b.getAttribute('data-state'), 'failed');
    assert.equal(await a.getAttribute('data-state'), 'running', 'A still collects');
    scriptVendor({ size_check: null });
    fs.writeFileSync(release, '');

    await settledJob('A: slow logs');
    assert.equal(await a.getAttribute('data-state'), 'sent');
    assert.equal(await a.locator('.detail').textContent(), 'Ticket A');
    assert.equal(await b.getAttribute('data-state'), 'failed');
    assert.equal(await b.locator('.detail').textContent(), uiText('reason_too_big', '48.8\u00a0KiB'));
    assert.notEqual(await a.getAttribute('data-job'), await b.getAttribute('data-job'));
    const forms = vendorRecords('form').slice(formsBefore);
    assert.deepEqual(forms.map((form) => fieldsOf(form).subject), ['A: slow logs']);
    assert.equal(forms[0].file?.filename, 'debug.dat');
  } finally {
    setFaults('');
    scriptVendor({ size_check: null, form: null });
    fs.rmSync(release, { force: true });
  }
  // The form kept B's request, which was not sent.
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), 'B: file refused');
  await requestForm().getByLabel('Attach a file').setInputFiles([]);
});

test('"Cancel" on a running send stops it: it reads cancelled and nothing reaches the vendor', async () => {
  // The send holds in its log collection until the test lets it go on.
  const release = path.join(ROOT, 'tmp/release-collector');
  fs.rmSync(release, { force: true });
  setFaults('program kivomsg_collector2 hold /tmp/release-collector\n');
  const formsBefore = vendorRecords('form').length;
  try {
    await fillRequest({ 'Subject': 'C: cancelled', 'Describe the problem': 'logs attached' });
    await requestForm().getByLabel('Attach the system logs').check();
    await send();
    const c = jobItem('C: cancelled');
    await c.locator('.detail', { hasText: uiText('stage_collecting', 'System') }).waitFor();
    await openJob(c);
    await c.getByRole('button', { name: uiText('cancel_send') }).click();
    await settledJob('C: cancelled');
    assert.equal(await c.getAttribute('data-state'), 'failed');
    assert.equal(await c.locator('.detail').textContent(), uiText('reason_cancelled'));
    // Nothing was built to send again; the form alone can go.
    assert.equal(await c.getByRole('button', { name: uiText('send_again') }).count(), 0);
    assert.equal(await c.getByRole('button', { name: uiText('send_without_logs') }).count(), 1);
    fs.writeFileSync(release, '');
  } finally {
    setFaults('');
    fs.rmSync(release, { force: true });
    await requestForm().getByLabel('Attach the system logs').uncheck();
  }
  assert.equal(vendorRecords('form').length, formsBefore);
});

test('a notification names the request whose end sent it; one of no job stays as it was', async () => {
  // A notification that no job sent, in the line format peers write.
  fs.appendFileSync(path.join(ROOT, 'var/log/notifications'),
    `admin\tsupport_center:title\tMaintenance tonight\t${Math.floor(Date.now() / 1000)}\n`);
  const c = await openJob(jobItem('C: cancelled'));
  await c.getByRole('button', { name: uiText('send_without_logs') }).click();
  await c.and(page.locator('[data-state="sent"]')).waitFor({ timeout: 90000 });
  const sent = page.locator('#notifications li', { hasText: uiText('notification_job', 'C: cancelled') });
  await sent.waitFor();
  assert.equal(await sent.count(), 1, 'only the end that notified is named');
  assert.match(await sent.textContent(), /Thank you\. Your support request has been received\./);
  const other = page.locator('#notifications li', { hasText: 'Maintenance tonight' });
  await other.waitFor();
  assert.equal(await other.locator('.hint').count(), 0);
});

test('a failed send with a file, sent again after a reload, brings the vendor the same bytes', async () => {
  const bytes = crypto.randomBytes(300 * 1000);
  scriptVendor({ form: '<html>oops</html>' }, { form: 500 });
  let item;
  try {
    item = await sendWithFile('Trace of the crash', {
      name: 'trace.bin', mimeType: 'application/octet-stream', buffer: bytes });
    await settledJob('Trace of the crash');
    assert.equal(await item.getAttribute('data-state'), 'failed');
    assert.equal(await item.locator('.detail').textContent(), uiText('reason_http_status', '500'));
  } finally {
    scriptVendor({ form: null }, { form: null });
  }
  await page.reload();
  await page.locator('body[data-ready="true"]').waitFor();
  // The file is no longer in the form after the reload: the appliance kept it.
  assert.equal(await requestForm().getByLabel('Attach a file').inputValue(), '');
  assert.match(await item.textContent(), /File trace\.bin \(293\u00a0KiB\)/);
  const formsBefore = vendorRecords('form').length;
  await openJob(item);
  // Named with its job, as the list holds many of each.
  await item.getByRole('button', { name: 'Send again: Trace of the crash', exact: true }).click();
  await item.and(page.locator('[data-state="sent"]')).waitFor({ timeout: 90000 });
  // The focus stayed on the job's row.
  await until('the focus is on the row', async () =>
    (await focusedJob()) === await item.getAttribute('data-job'), 10000);
  const forms = vendorRecords('form').slice(formsBefore);
  assert.equal(forms.length, 1);
  assert.equal(fieldsOf(forms[0]).subject, 'Trace of the crash');
  assert.equal(fieldsOf(forms[0]).filename, 'trace.bin');
  assert.equal(forms[0].file.size, bytes.length);
  assert.equal(forms[0].file.sha256, sha256(bytes));
  // Delivered: the request leaves the form.
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), '');
});

test('each reason of a failed send shows in words, in English and in German', async (t) => {
  const saved = fs.readFileSync(MODULE_SETTINGS(), 'utf8');
  // Accepts connections and never answers, as a hung support server.
  const silent = net.createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  // A port nobody listens on: a vendor that is down.
  const closed = net.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const closedPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const file = { name: 'case.txt', mimeType: 'text/plain', buffer: Buffer.alloc(50000, 'x') };
  // The buttons of a failed job that keeps the user's file.
  const fileKept = ['Send again', 'Send without the file', 'Download the file (48.8\u00a0KiB)', 'Delete'];
  const system = { enu: textTable('enu')['helpbrowser:system_app'],
    ger: textTable('ger')['helpbrowser:system_app'] };
  const words = (lang, key, ...values) => {
    let index = 0;
    return textTable(lang)[`support_center:${key}`].replace(/%s/g, () => values[index++]);
  };
  const cases = [
    { name: 'vendor down', logs: false,
      arrange: () => setModuleSetting('support_server', `localhost:${closedPort}`),
      // Our own words for libcurl's "Couldn't connect to server".
      shown: (lang) => words(lang, 'reason_vendor_down', words(lang, 'transport_connect')),
      next: 'next_vendor_down', buttons: fileKept },
    { name: 'HTTP 500', logs: false,
      arrange: () => scriptVendor({ form: '<html>oops</html>' }, { form: 500 }),
      shown: (lang) => words(lang, 'reason_http_status', '500'),
      next: 'next_later', buttons: fileKept },
    { name: 'refusal with a code', logs: false,
      arrange: () => scriptVendor({ form: '{"success":false,"code":7,"message":"unknown product"}' }),
      shown: (lang) => `${words(lang, 'reason_refused')} ${words(lang, 'reason_server_reply',
        `${words(lang, 'reason_code', '7')}, unknown product`)}`,
      next: 'next_refused', buttons: fileKept },
    { name: 'too big', logs: false,
      arrange: () => scriptVendor({ size_check: '{"success":false}' }),
      shown: (lang) => words(lang, 'reason_too_big', { enu: '48.8\u00a0KiB', ger: '48,8\u00a0KiB' }[lang]),
      // Sent again as it was, it would be refused again.
      next: 'next_too_big_file', buttons: fileKept.filter((name) => name !== 'Send again') },
    { name: 'a collector that fails', logs: true,
      arrange: () => setFaults('program kivomsg_collector2 exit 3\n'),
      shown: (lang) => words(lang, 'reason_collector_failed', system[lang], '3'),
      next: 'next_collector_system', buttons: ['Send without logs', 'Delete'] },
    { name: 'a collector past its limit', logs: true,
      arrange: () => {
        setModuleSetting('collector_timeout', '1');
        setFaults('program kivomsg_collector2 slow 3601\n');
      },
      shown: (lang) => words(lang, 'reason_collector_timeout', system[lang], '1'),
      next: 'next_collector_system', buttons: ['Send without logs', 'Delete'] },
    // A proxy that does not listen: the job names it, and its next step says what to check.
    { name: 'proxy not reachable', logs: false,
      arrange: () => fs.writeFileSync(PROXY_SETTING(),
        `enabled="yes"\nhost="127.0.0.1"\nport="${closedPort}"\nuser="u"\npassword="p"\n`, { mode: 0o600 }),
      shown: (lang) => words(lang, 'reason_proxy_unreachable', `127.0.0.1:${closedPort}`,
        words(lang, 'transport_connect')),
      mark: (lang) => words(lang, 'job_through_proxy', `127.0.0.1:${closedPort}`),
      next: 'next_proxy', buttons: fileKept },
    { name: 'the overall deadline', logs: false,
      arrange: () => {
        setModuleSetting('support_server', `localhost:${silent.address().port}`);
        setModuleSetting('background_deadline', '3');
      },
      shown: (lang) => words(lang, 'reason_deadline', '3'),
      next: 'next_later', buttons: fileKept },
  ];
  const ids = {};
  try {
    for (const item of cases) {
      await t.test(item.name, async () => {
        item.arrange();
        try {
          const subject = `Reason: ${item.name}`;
          await fillRequest({ 'Subject': subject, 'Describe the problem': item.name });
          if (item.logs) {
            await requestForm().getByLabel('Attach the system logs').check();
            await send();
          } else {
            await sendWithFile(subject, file);
          }
          const job = await settledJob(subject);
          ids[item.name] = await job.getAttribute('data-job');
          assert.equal(await job.getAttribute('data-state'), 'failed');
          assert.equal(await job.locator('.detail').textContent(), item.shown('enu'));
          assert.equal(await job.locator('.next').textContent(), words('enu', item.next));
          await openJob(job);
          assert.deepEqual(await job.locator('.actions button').allTextContents(), item.buttons);
          if (item.mark) assert.ok((await job.locator('.hint').textContent()).includes(item.mark('enu')));
        } finally {
          fs.writeFileSync(MODULE_SETTINGS(), saved);
          fs.rmSync(PROXY_SETTING(), { force: true });
          setFaults('');
          scriptVendor({ form: null, size_check: null }, { form: null });
          await requestForm().getByLabel('Attach the system logs').uncheck();
          await requestForm().getByLabel('Attach a file').setInputFiles([]);
        }
      });
    }
  } finally {
    silent.close();
  }
  await t.test('in German', async () => {
    await page.getByLabel('Language').selectOption('ger');
    try {
      for (const item of cases) {
        const row = page.locator(`#jobs li[data-job="${ids[item.name]}"]`);
        await until(`the reason of "${item.name}" reads in German`,
          async () => (await row.locator('.detail').textContent()) === item.shown('ger'), 10000);
        assert.equal(await row.locator('.next').textContent(), words('ger', item.next));
        if (item.mark) {
          assert.ok((await row.locator('.hint').textContent()).includes(item.mark('ger')));
        }
      }
    } finally {
      await page.locator('#lang-select').selectOption('enu');
      await waitForText('request-heading', uiText('request_heading'));
    }
  });
  await t.test('the kept file downloads as it was, and the job can be deleted', async () => {
    const job = page.locator(`#jobs li[data-job="${ids['HTTP 500']}"]`);
    await openJob(job);
    const downloaded = page.waitForEvent('download');
    await job.getByRole('button', { name: 'Download the file (48.8\u00a0KiB)' }).click();
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), 'case.txt');
    assert.deepEqual(fs.readFileSync(await download.path()), file.buffer);
    await job.locator('.message', { hasText: uiText('download_done', 'case.txt') }).waitFor();
    assert.ok(fs.existsSync(jobRecord(ids['HTTP 500'])));
    // It keeps the file: Delete asks first, and Cancel keeps it.
    await job.getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog', { name: uiText('job_delete_heading') });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await focusedJob(), ids['HTTP 500']);
    assert.ok(fs.existsSync(jobRecord(ids['HTTP 500'])));
    const next = await job.evaluate((element) => element.nextElementSibling?.dataset.job);
    await job.getByRole('button', { name: 'Delete' }).click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await job.waitFor({ state: 'detached' });
    assert.equal(fs.existsSync(jobRecord(ids['HTTP 500'])), false);
    // The focus went on to the next row.
    assert.ok(next);
    await until('the focus is on the next row', async () => (await focusedJob()) === next, 10000);
  });
});

test('another administrator in another browser context sees the same jobs', async () => {
  const other = await browser.newContext({ locale: 'en-US' });
  try {
    const second = await other.newPage();
    await second.goto(url);
    await second.locator('body[data-ready="true"]').waitFor();
    const form = second.locator('#sign-in-form');
    await form.getByLabel('User name').fill('dora');
    await form.getByLabel('Password').fill(otherAdminPassword);
    await form.getByRole('button', { name: 'Sign in' }).click();
    await second.locator('#account-name', { hasText: uiText('signed_in_as', 'dora') }).waitFor();
    await second.locator('#jobs li').first().waitFor();
    const shown = (on) => on.locator('#jobs li').evaluateAll((items) =>
      items.map((item) => `${item.dataset.job} ${item.dataset.state} ${item.querySelector('.detail').textContent}`));
    await page.reload();
    await page.locator('body[data-ready="true"]').waitFor();
    await page.locator('#jobs li').first().waitFor();
    const mine = await shown(page);
    assert.ok(mine.length >= 5, mine.join('\n'));
    assert.deepEqual(await shown(second), mine);
    assert.match(await jobItem('Trace of the crash', second).textContent(), /by admin,/);
  } finally {
    await other.close();
  }
});

// Job list as the appliance answers it, newest first.
const listedJobs = () => page.evaluate(async () => {
  const response = await fetch('/webapi/entry.cgi', { method: 'POST',
    headers: { 'X-Kivo-Token': sessionStorage.getItem('kivo-support:token') },
    body: new URLSearchParams({ api: 'KIVO.Core.SupportForm.Job', version: '1', method: 'list' }) });
  return (await response.json()).data.jobs.map((job) => ({ id: job.id,
    state: ['sent', 'failed'].includes(job.stage.name) ? job.stage.name : 'running' }));
});
const shownJobIds = () => page.locator('#jobs > li').evaluateAll((items) =>
  items.map((item) => item.dataset.job));

test('the jobs list: a count, a filter, the latest 10 and "Show all", keys and sections', async () => {
  await page.reload();
  await page.locator('body[data-ready="true"]').waitFor();
  await page.locator('#jobs li').first().waitFor();
  const listed = await listedJobs();
  assert.ok(listed.length > 10, `${listed.length} jobs`);
  assert.equal(await page.locator('#jobs-heading').textContent().then((t) => t.replace(/\s+/g, ' ').trim()),
    `${uiText('jobs_heading')} (${listed.length})`);
  assert.deepEqual(await shownJobIds(), listed.slice(0, 10).map((job) => job.id));
  assert.match(await status('jobs-kept').textContent(), new RegExp(`^${uiText('jobs_kept', '100', '30')}`));

  const more = page.getByRole('button', { name: uiText('jobs_show_all', String(listed.length)) });
  await more.click();
  assert.deepEqual(await shownJobIds(), listed.map((job) => job.id));
  await page.getByRole('button', { name: uiText('jobs_show_latest', '10') }).click();
  assert.equal((await shownJobIds()).length, 10);

  const failed = listed.filter((job) => job.state === 'failed');
  const filter = page.getByLabel(uiText('jobs_filter'));
  assert.equal(await filter.locator('option[value="failed"]').textContent(),
    uiText('jobs_filter_failed', String(failed.length)));
  await filter.selectOption('failed');
  assert.deepEqual(await shownJobIds(), failed.slice(0, 10).map((job) => job.id));
  await filter.selectOption('sent');
  assert.ok((await page.locator('#jobs > li').evaluateAll((items) =>
    items.map((item) => item.dataset.state))).every((state) => state === 'sent'));
  await filter.selectOption('all');

  // The list is one stop of the Tab key; the arrow keys move between its rows.
  await page.getByRole('button', { name: 'Send request' }).focus();
  let presses = 0;
  const onDownload = () => page.evaluate(() => document.activeElement?.id === 'download-button');
  while (!(await onDownload()) && presses < 60) {
    await page.keyboard.press('Tab');
    presses += 1;
  }
  assert.ok(presses <= 15, `${presses} presses of Tab from "Send request" to "Download logs"`);
  const rows = page.locator('#jobs summary');
  await rows.first().focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedJob(), listed[1].id);
  await page.keyboard.press('End');
  assert.equal(await focusedJob(), listed[9].id);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator(`#jobs li[data-job="${listed[9].id}"] details`)
    .evaluate((element) => element.open), true);
  await page.keyboard.press('Enter');

  // The section navigation leads to each section.
  const nav = page.getByRole('navigation', { name: uiText('sections') });
  for (const [name, id] of [[uiText('download_heading'), 'download-heading'],
    [uiText('jobs_heading'), 'jobs-heading'], [uiText('remote_heading'), 'remote-heading']]) {
    await nav.getByRole('link', { name }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.id), id);
  }
});

test('"Clear sent jobs" asks first, then removes the sent jobs only', async () => {
  const listed = await listedJobs();
  const sent = listed.filter((job) => job.state === 'sent');
  assert.ok(sent.length > 1, `${sent.length} sent jobs`);
  const clear = page.getByRole('button', { name: uiText('jobs_clear_sent') });
  const dialog = page.getByRole('dialog', { name: uiText('jobs_clear_heading') });
  await clear.click();
  assert.equal(await dialog.locator('#jobs-confirm-text').textContent(),
    uiText('jobs_clear_text_other', String(sent.length)));
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.ok(sent.every((job) => fs.existsSync(jobRecord(job.id))), 'Cancel removes nothing');
  await clear.click();
  await dialog.getByRole('button', { name: uiText('jobs_clear') }).click();
  await clear.waitFor({ state: 'hidden' });
  assert.ok(sent.every((job) => !fs.existsSync(jobRecord(job.id))));
  assert.deepEqual(await listedJobs(), listed.filter((job) => job.state !== 'sent'));
  assert.ok((await shownJobIds()).length > 0);
  assert.equal(await page.locator('#jobs li[data-state="sent"]').count(), 0);
});

test('a 5 GiB file is refused on the page before a byte is sent, as the 4 GiB cap says', async () => {
  // Sparse: 5 GiB long, no disk taken. The host's cap is its default, 4 GiB.
  const big = path.join(BUILD, 'browser-5GiB.bin');
  fs.rmSync(big, { force: true });
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 5 * 2 ** 30);
  const entriesBefore = uploadFolderEntries();
  const uploads = [];
  const watch = (request) => {
    if ((request.headers()['content-type'] ?? '').startsWith('multipart/form-data')) {
      uploads.push(request.url());
    }
  };
  page.on('request', watch);
  try {
    await fillRequest({ 'Subject': 'Whole disk image', 'Describe the problem': 'see the file' });
    await requestForm().getByLabel('Attach a file').setInputFiles(big);
    const refusal = uiText('error_file_over_cap', 'browser-5GiB.bin', '5\u00a0GiB', '4\u00a0GiB');
    await waitForText('file-size', refusal);
    assert.equal(await status('file-cap').textContent(), uiText('file_cap_hint', '4\u00a0GiB'));
    await send();
    assert.equal(await status('req-status').textContent(), refusal);
  } finally {
    page.off('request', watch);
    fs.rmSync(big, { force: true });
  }
  assert.deepEqual(uploads, []);
  assert.deepEqual(uploadFolderEntries(), entriesBefore);
  assert.equal(await jobItem('Whole disk image').count(), 0);
  await requestForm().getByLabel('Attach a file').setInputFiles([]);
});

test('"Cancel" during a file upload stops it and leaves nothing of it in the upload folder', async () => {
  const subject = 'Cancelled upload';
  await fillRequest({ 'Subject': subject, 'Describe the problem': 'see the file' });
  await requestForm().getByLabel('Attach a file').setInputFiles({
    name: 'cancel.bin', mimeType: 'application/octet-stream', buffer: crypto.randomBytes(30 * 1000 * 1000) });
  const formsBefore = vendorRecords('form').length;
  const entriesBefore = uploadFolderEntries();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  // About 1 MB/s: the upload takes half a minute.
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 1024 * 1024 });
  try {
    await page.getByRole('button', { name: 'Send request' }).click();
    // Under way, in its own words, with the bytes so far, the time left and a bar.
    await page.locator('#req-status',
      { hasText: /^Uploading to the appliance: [\d.]+\u00a0[KM]iB of 28\.6\u00a0MiB, \d+ (second|minute)s? left$/ })
      .waitFor();
    const bar = page.getByRole('progressbar', { name: /Uploading to the appliance/ });
    await until('the bar moves', async () => Number(await bar.getAttribute('value')) > 0);
    // The whole is the request's body: the file and the form's fields.
    assert.ok(Number(await bar.getAttribute('max')) > 30 * 1000 * 1000);
    await until('the host stores the upload',
      () => uploadFolderEntries().length === entriesBefore.length + 1);
    await page.locator('#request-form').getByRole('button', { name: 'Cancel' }).click();
    await waitForText('req-status', uiText('upload_cancelled'));
  } finally {
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();
  }
  await until('the upload folder holds what it held before',
    () => uploadFolderEntries().join() === entriesBefore.join());
  assert.equal(await page.locator('#req-cancel').isVisible(), false);
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), subject);
  assert.equal(await jobItem(subject).count(), 0);
  assert.equal(vendorRecords('form').length, formsBefore);
  await fillRequest({ 'Subject': '', 'Describe the problem': '' });
  await requestForm().getByLabel('Attach a file').setInputFiles([]);
});

test('a send that waits long on the support server says so and can be stopped', async () => {
  // Holds the upload, as a hung support server would.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/webapi/entry.cgi', async (route) => {
    if ((route.request().postData() ?? '').includes('upload')) {
      await held;
      await route.abort().catch(() => {});
    } else {
      await route.continue();
    }
  });
  await fillRequest({ 'Subject': 'Server hangs', 'Describe the problem': 'no answer' });
  await page.getByRole('button', { name: 'Send request' }).click();
  await waitForText('req-status', uiText('still_waiting'));
  await page.getByRole('button', { name: 'Stop waiting' }).click();
  await waitForText('req-status', uiText('stopped_waiting'));
  release();
  await page.unroute('**/webapi/entry.cgi');
  assert.equal(await requestForm().getByLabel('Subject').inputValue(), 'Server hangs');
  await fillRequest({ 'Subject': '', 'Describe the problem': '' });
});

test('a download of a large log set goes to the browser and names missing logs', async () => {
  // Incompressible, so the archive stays large.
  fs.writeFileSync(path.join(ROOT, 'var/log/large.log'), crypto.randomBytes(40 * 1000 * 1000));
  // A slow collector, so the page can be seen collecting.
  setFaults('program kivomsg_collector2 slow 2\n');
  const apps = page.locator('#download-apps');
  assert.equal(await apps.getByLabel('System').isChecked(), true);
  await apps.getByLabel('Photo Station').check();
  await apps.getByLabel('Backup').check();
  assert.equal(await page.getByLabel('Mask addresses, user names and secrets').first()
    .isChecked(), false, 'the form\'s box is off');
  assert.equal(await page.locator('#download-mask').isChecked(), true);
  const downloaded = page.waitForEvent('download', { timeout: 90000 });
  const asked = page.waitForRequest((request) => request.url().includes('?download='));
  await page.getByRole('button', { name: 'Download logs' }).click();
  const sent = new URLSearchParams((await asked).postData());
  assert.equal(sent.get('app_list'), '["obx","Backup","photos"]');
  assert.equal(sent.get('mask_private'), 'true');
  await waitForText('download-status', uiText('collecting'));
  assert.equal(await page.getByRole('button', { name: 'Download logs' }).isDisabled(), true);

  const download = await downloaded;
  assert.equal(download.suggestedFilename(), 'debug.dat');
  const saved = path.join(BUILD, 'browser-debug.dat');
  await download.saveAs(saved);
  setFaults('');
  const bytes = fs.readFileSync(saved);
  assert.deepEqual([...bytes.subarray(0, 2)], [0x1f, 0x8b], 'not gzip');
  assert.ok(bytes.length > 40 * 1000 * 1000, `only ${bytes.length} bytes`);
  const listing = execFileSync('tar', ['-tzf', saved], { encoding: 'utf8' });
  assert.match(listing, /\/obx\/large\.log$/m);
  assert.match(listing, /\/photos\/indexer\.log$/m);
  // Masked, as the box asked by default.
  assert.match(listing, /\/masking\.txt$/m);
  assert.doesNotMatch(listing, /\/performance\//);
  await waitForText('download-status', uiText('download_done', 'debug.dat'));
  await waitForText('download-missing', uiText('download_missing', 'Backup'));
  assert.equal(await page.getByRole('button', { name: 'Download logs' }).isDisabled(), false);
  fs.rmSync(path.join(ROOT, 'var/log/large.log'));
  fs.rmSync(saved);
  await apps.getByLabel('Backup').uncheck();
});

test('a download that fails shows its sentence and saves nothing', async () => {
  // The diagnosis cannot set the read-ahead: the download answers an error.
  setFaults('program blockdev setfail\n');
  const apps = page.locator('#download-apps');
  await apps.getByLabel('Performance').check();
  let saved = false;
  page.on('download', () => { saved = true; });
  await page.getByRole('button', { name: 'Download logs' }).click();
  await waitForText('download-status', uiText('error_download'));
  setFaults('');
  await apps.getByLabel('Performance').uncheck();
  assert.equal(await page.getByRole('button', { name: 'Download logs' }).isDisabled(), false);
  assert.equal(await page.locator('#download-missing').isVisible(), false);
  assert.equal(saved, false);
});

test('a log download shows its time and can be cancelled while the logs are collected', async () => {
  setFaults('program kivomsg_collector2 slow 5\n');
  let saved = false;
  const watch = () => { saved = true; };
  page.on('download', watch);
  try {
    await page.getByRole('button', { name: 'Download logs' }).click();
    await waitForText('download-progress', /^0:0\d elapsed\.$/);
    await page.getByRole('region', { name: 'Download logs' }).getByRole('button', { name: 'Cancel' })
      .click();
    await waitForText('download-status', uiText('download_cancelled'));
    assert.equal(await page.locator('#download-progress').isVisible(), false);
    assert.equal(await page.locator('#download-cancel').isVisible(), false);
    await page.locator('#download-button:enabled').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'download-button');
  } finally {
    page.off('download', watch);
    setFaults('');
  }
  assert.equal(saved, false, 'nothing was saved');
});

test('the remote support switch asks first, shows its end and days left, and turns off', async () => {
  const toggle = page.getByRole('switch', { name: 'Allow remote support' });
  // By keyboard: the switch must be reachable, work without a mouse, and keep the focus while
  // it waits for the appliance, so the next press reaches it too.
  await toggle.focus();
  await page.keyboard.press('Space');
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).press('Enter');
  assert.equal(await page.getByRole('dialog').isVisible(), false);
  assert.equal(await toggle.isChecked(), false);
  assert.equal(relayMode(), 'off');

  await toggle.focus();
  await page.keyboard.press('Space');
  await page.getByRole('dialog').getByRole('button', { name: 'Switch on' }).press('Enter');
  await waitForText('remote-state', uiText('remote_on'));
  await toggle.and(page.locator(':enabled')).waitFor();
  assert.equal(await toggle.isChecked(), true);
  assert.equal(relayMode(), 'on');
  const date = await page.locator('#remote-until time').getAttribute('datetime');
  assert.match(date, /^\d{4}-\d{2}-\d{2}$/);
  // A day of slack for the appliance's time zone.
  const yesterday = new Date(Date.now() - 86400000).toISOString().slice(0, 10);
  assert.ok(date >= yesterday, `end date ${date} lies in the past`);
  assert.match(await status('remote-until').textContent(), /\((\d+ days left|1 day left|ends today)\)/);

  await page.keyboard.press('Space');
  await waitForText('remote-state', uiText('remote_off'));
  await toggle.and(page.locator(':enabled')).waitFor();
  assert.equal(await toggle.isChecked(), false);
  assert.equal(relayMode(), 'off');
  assert.equal(await status('remote-until').textContent(), '—');
});

// Service set answers the relay daemon's failure as its error.
const setAnswer = () => page.waitForResponse((response) =>
  new URLSearchParams(response.request().postData() ?? '').get('method') === 'set')
  .then((response) => response.json());

test('a failed remote support switch shows its sentence and the switch reads off', async (t) => {
  const toggle = page.getByRole('switch', { name: 'Allow remote support' });
  for (const item of relayFaults()) {
    await t.test(item.name, async () => {
      item.make();
      try {
        await toggle.click();
        const answered = setAnswer();
        await page.getByRole('dialog').getByRole('button', { name: 'Switch on' }).click();
        const reply = await answered;
        assert.equal(reply.error?.code, 4700, JSON.stringify(reply));
        await waitForText('remote-status', uiText('error_remote_switch'));
        await toggle.and(page.locator(':enabled')).waitFor();
      } finally {
        item.undo();
      }
      assert.equal(await toggle.isChecked(), false);
      assert.equal(await status('remote-state').textContent(), uiText('remote_off'));
      assert.equal(relayMode(), 'off');
    });
  }
});

// A prompt's answer is its button or Esc. Chromium fires a dialog's close event at the next
// rendering frame, so the close of a prompt just answered may reach a prompt opened again
// before that frame: it must not answer it.
test('a prompt reopened within a frame of its "no" still switches on with "Switch on"', async (t) => {
  const toggle = page.getByRole('switch', { name: 'Allow remote support' });
  const cases = [
    { name: 'Cancel', no: () => document.getElementById('remote-confirm-cancel').click() },
    // What Esc does: the dialog's cancel event, then its close.
    { name: 'Esc', no: () => document.getElementById('remote-confirm').requestClose() },
  ];
  for (const item of cases) {
    await t.test(item.name, async () => {
      assert.equal(await toggle.isChecked(), false);
      await toggle.click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      // The "no" and the next prompt in one task: no frame comes between them.
      await page.evaluate(`(${item.no})(); document.getElementById('remote-switch').click();`);
      await dialog.getByRole('button', { name: 'Switch on' }).click();
      await waitForText('remote-state', uiText('remote_on'));
      assert.equal(relayMode(), 'on');
      await toggle.and(page.locator(':enabled')).click();
      await waitForText('remote-state', uiText('remote_off'));
      await toggle.and(page.locator(':enabled')).waitFor();
      assert.equal(relayMode(), 'off');
    });
  }
});

// Service get cannot tell a relay that is off from one whose state it could not read, so a
// switch-off that failed is not shown as Off: its state is unknown until one succeeds.
test('a failed switch-off says the state is unknown, never Off, and offers to try again', async (t) => {
  const toggle = page.getByRole('switch', { name: 'Allow remote support' });
  const retry = page.getByRole('region', { name: 'Remote support' })
    .getByRole('button', { name: uiText('remote_try_again') });
  for (const item of relayFaults()) {
    await t.test(item.name, async () => {
      await toggle.click();
      await page.getByRole('dialog').getByRole('button', { name: 'Switch on' }).click();
      await waitForText('remote-state', uiText('remote_on'));
      await toggle.and(page.locator(':enabled')).waitFor();
      // Every state the page shows from here on.
      await page.evaluate(() => {
        window.shownStates = [];
        const state = document.getElementById('remote-state');
        window.stateWatch?.disconnect();
        window.stateWatch = new MutationObserver(() => window.shownStates.push(state.textContent));
        window.stateWatch.observe(state, { childList: true, characterData: true, subtree: true });
      });
      item.make();
      try {
        const answered = setAnswer();
        await toggle.click();
        const reply = await answered;
        assert.equal(reply.error?.code, 4700, JSON.stringify(reply));
        await waitForText('remote-status', uiText('error_remote_off_unknown'));
        await retry.waitFor();
        await toggle.and(page.locator(':enabled')).waitFor();
        assert.equal(await status('remote-state').textContent(), uiText('remote_unknown'));
        assert.equal(relayMode(), 'on', 'the relay stayed on');
        // Still failing: tried again, still unknown.
        const again = setAnswer();
        await retry.click();
        assert.equal((await again).error?.code, 4700);
        await retry.and(page.locator(':enabled')).waitFor();
        assert.equal(await status('remote-state').textContent(), uiText('remote_unknown'));
        assert.equal(await status('remote-status').textContent(), uiText('error_remote_off_unknown'));
        assert.deepEqual(await axeFindings(), []);
        // Another language reads the state again: its "off" is not believed either.
        await page.getByLabel('Language').selectOption('ger');
        await waitForText('remote-state', textTable('ger')['support_center:remote_unknown']);
        await page.locator('#lang-select').selectOption('enu');
        await waitForText('remote-state', uiText('remote_unknown'));
      } finally {
        item.undo();
      }
      await retry.click();
      await waitForText('remote-state', uiText('remote_off'));
      await retry.waitFor({ state: 'hidden' });
      assert.equal(await status('remote-status').isVisible(), false);
      assert.equal(await toggle.isChecked(), false);
      assert.equal(relayMode(), 'off');
      const shown = await page.evaluate(() => window.shownStates);
      assert.equal(shown.at(-1), uiText('remote_off'));
      assert.ok(!shown.slice(0, -1).includes(uiText('remote_off')), shown.join(', '));
    });
  }
});

// A page of another port (the same site, so the browser sends the session cookie) tries to
// switch remote support on with an image, a form and a fetch: none of them carries the token;
// and to read the token from whoami, which its browser does not let it.
test('a page of another site cannot switch remote support on or read the token', async () => {
  const entry = new URL('/webapi/entry.cgi', url);
  const fields = { api: 'KIVO.Core.SupportForm.Service', version: '1', method: 'set',
    enable_support_channel: 'true' };
  const setUrl = `${entry}?${new URLSearchParams(fields)}`;
  const inputs = Object.entries(fields)
    .map(([name, value]) => `<input name="${name}" value="${value}">`).join('');
  const html = `<!doctype html><title>elsewhere</title>
    <img src="${setUrl}">
    <iframe name="sink"></iframe>
    <form id="f" method="POST" action="${entry}" target="sink">${inputs}</form>
    <script>
      document.getElementById('f').submit();
      fetch(${JSON.stringify(String(entry))}, { method: 'POST', mode: 'no-cors',
        credentials: 'include', body: new URLSearchParams(${JSON.stringify(fields)}) });
      // The browser sends the cookie: the answer must give this page no token to read.
      window.stolen = fetch(${JSON.stringify(String(entry))}, { method: 'POST',
        credentials: 'include', body: new URLSearchParams({ api: 'KIVO.API.Auth', version: '1',
          method: 'whoami' }) }).then((response) => response.text(), () => 'refused');
    </script>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const other = await context.newPage();
  try {
    // Sent, and over: answered, or answered and then blocked by the browser for its kind.
    const sent = [];
    let settled = 0;
    const toEntry = (request) => request.url().startsWith(String(entry));
    other.on('request', (request) => { if (toEntry(request)) sent.push(request.method()); });
    for (const event of ['requestfinished', 'requestfailed']) {
      other.on(event, (request) => { if (toEntry(request)) settled += 1; });
    }
    await other.goto(`http://127.0.0.1:${server.address().port}/`);
    // The frame's refused navigation is not always reported as over: two of three at least.
    for (let i = 0; i < 100 && settled < 4; i++) await other.waitForTimeout(50);
    assert.deepEqual(sent.sort(), ['GET', 'POST', 'POST', 'POST'], 'all four were sent');
    assert.ok(settled >= 3, `${settled} of them over`);
    assert.equal(await other.evaluate(() => window.stolen), 'refused');
  } finally {
    await other.close();
    await new Promise((resolve) => server.close(resolve));
  }
  const state = await page.evaluate(async () => {
    const response = await fetch('/webapi/entry.cgi', { method: 'POST',
      headers: { 'X-Kivo-Token': sessionStorage.getItem('kivo-support:token') },
      body: new URLSearchParams({ api: 'KIVO.Core.SupportForm.Service', version: '1',
        method: 'get' }) });
    return response.json();
  });
  assert.equal(state.success, true, JSON.stringify(state));
  assert.equal(state.data.enable_support_channel, false);
});

test('the language switch offers the tables there are and is remembered', async () => {
  const ger = textTable('ger');
  const asked = [];
  page.on('request', (request) => {
    const lang = new URL(request.url()).searchParams.get('lang');
    if (request.url().includes('/webapi/texts') && lang) asked.push(lang);
  });
  const select = page.getByLabel('Language');
  assert.deepEqual(await select.locator('option').allTextContents(), ['English', 'Deutsch']);
  await select.selectOption('ger');
  await waitForText('request-heading', ger['support_center:request_heading']);
  await page.locator('#download-apps', { hasText: 'Fotostation' }).waitFor();
  await page.reload();
  await page.locator('body[data-ready="true"]').waitFor();
  assert.equal(await page.locator('#request-heading').textContent(),
    ger['support_center:request_heading']);
  assert.equal(await page.locator('html').getAttribute('lang'), 'de');
  await page.getByLabel(ger['support_center:language']).selectOption('enu');
  await waitForText('request-heading', uiText('request_heading'));
  assert.deepEqual([...new Set(asked)].sort(), ['enu', 'ger']);
});

test('every text the page names is in the English and the German table', () => {
  const keys = (lang) => Object.keys(textTable(lang)).sort();
  assert.deepEqual(keys('ger'), keys('enu'));
  const web = path.join(SOURCE, 'web');
  const named = new Set();
  for (const name of fs.readdirSync(web)) {
    const source = fs.readFileSync(path.join(web, name), 'utf8');
    for (const found of source.matchAll(/(?:data-text="|\b(?:text|format|countText)\(')([a-z0-9_:]+)/g)) {
      const key = found[0].startsWith('countText') ? `${found[1]}_other` : found[1];
      named.add(key.includes(':') ? key : `support_center:${key}`);
    }
  }
  assert.ok(named.size > 100, `only ${named.size} texts found`);
  const table = textTable('enu');
  assert.deepEqual([...named].filter((key) => !(key in table)), []);
});

// Counted words in the plural form of each language, and sizes in binary units, as the page
// writes them: 0, 1, 2 and 9 of each counted word, and the units at their edges.
test('counted words and sizes read right in English and German', async () => {
  const nbsp = '\u00a0';
  const counted = ['masked_ipv4', 'masked_ipv6', 'masked_mac', 'masked_email', 'masked_host',
    'masked_user', 'masked_secret', 'jobs_clear_text'];
  const shown = await page.evaluate(async ({ keys }) => {
    const texts = await import('/texts.js');
    const before = texts.currentLanguage();
    const out = {};
    for (const lang of ['enu', 'ger']) {
      await texts.loadTexts(lang);
      out[lang] = {
        sizes: [0, 1, 2, 9, 1023, 1024, 1536, 20e6, 5 * 2 ** 30, 3 * 2 ** 40].map(texts.sizeText),
        counts: Object.fromEntries(keys.map((key) => [key, [0, 1, 2, 9].map((n) => texts.countText(key, n))])),
      };
    }
    await texts.loadTexts(before);
    return out;
  }, { keys: counted });
  assert.deepEqual(shown.enu.sizes, ['0 bytes', '1 byte', '2 bytes', '9 bytes', '1,023 bytes',
    `1${nbsp}KiB`, `1.5${nbsp}KiB`, `19.1${nbsp}MiB`, `5${nbsp}GiB`, `3${nbsp}TiB`]);
  assert.deepEqual(shown.ger.sizes, ['0 Byte', '1 Byte', '2 Byte', '9 Byte', '1.023 Byte',
    `1${nbsp}KiB`, `1,5${nbsp}KiB`, `19,1${nbsp}MiB`, `5${nbsp}GiB`, `3${nbsp}TiB`]);
  const rows = {
    enu: {
      masked_ipv6: ['0 distinct IPv6 addresses', '1 IPv6 address', '2 distinct IPv6 addresses',
        '9 distinct IPv6 addresses'],
      masked_secret: ['0 distinct secrets', '1 secret', '2 distinct secrets', '9 distinct secrets'],
    },
    ger: {
      masked_ipv6: ['0 unterschiedliche IPv6-Adressen', '1 IPv6-Adresse',
        '2 unterschiedliche IPv6-Adressen', '9 unterschiedliche IPv6-Adressen'],
      masked_secret: ['0 unterschiedliche Geheimnisse', '1 Geheimnis',
        '2 unterschiedliche Geheimnisse', '9 unterschiedliche Geheimnisse'],
    },
  };
  for (const lang of ['enu', 'ger']) {
    for (const [key, expected] of Object.entries(rows[lang])) {
      assert.deepEqual(shown[lang].counts[key], expected, `${lang} ${key}`);
    }
    // Every counted word: its singular for 1 and its plural for 0, 2 and 9, with the count.
    const table = textTable(lang);
    for (const key of counted) {
      const [zero, one, two, nine] = shown[lang].counts[key];
      assert.equal(one, table[`support_center:${key}_one`].replace('%s', '1'), `${lang} ${key}`);
      for (const [n, words] of [[0, zero], [2, two], [9, nine]]) {
        assert.equal(words, table[`support_center:${key}_other`].replace('%s', String(n)), `${lang} ${key}`);
      }
    }
  }
});

test('a browser in a language without a table gets English and asks for no other table', async () => {
  const french = await browser.newContext({ locale: 'fr-FR' });
  const other = await french.newPage();
  const asked = [];
  other.on('response', (response) => {
    if (response.url().includes('/webapi/texts')) asked.push(`${response.status()} ${response.url()}`);
  });
  await other.goto(url);
  await other.locator('body[data-ready="true"]').waitFor();
  assert.equal(await other.locator('#sign-in-heading').textContent(), uiText('sign_in_heading'));
  await french.close();
  assert.deepEqual(asked.map((line) => line.replace(url, '/')),
    ['200 /webapi/texts', '200 /webapi/texts?lang=enu']);
});

test('borders, the switch track and the focus ring reach 3:1, light and dark', async (t) => {
  for (const scheme of ['light', 'dark']) {
    await t.test(scheme, async () => {
      await page.emulateMedia({ colorScheme: scheme });
      const ratios = await page.evaluate(() => {
        const rgb = (color) => color.match(/[\d.]+/g).slice(0, 3).map(Number);
        const luminance = (color) => {
          const [r, g, b] = rgb(color).map((v) => {
            const c = v / 255;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ratio = (a, b) => {
          const [dark, light] = [luminance(a), luminance(b)].sort((x, y) => x - y);
          return (light + 0.05) / (dark + 0.05);
        };
        // The colour behind an element: its nearest ancestor with a background.
        const behind = (element) => {
          for (let at = element.parentElement; at; at = at.parentElement) {
            const color = getComputedStyle(at).backgroundColor;
            if (!/rgba\(.*, 0\)$/.test(color) && color !== 'transparent') return color;
          }
          return 'rgb(255, 255, 255)';
        };
        const input = document.querySelector('#req-subject');
        const fieldset = document.querySelector('#request-form fieldset');
        const toggle = document.querySelector('#remote-switch');
        const thumb = getComputedStyle(toggle, '::before').backgroundColor;
        input.focus();
        const ring = getComputedStyle(input).outlineColor;
        input.blur();
        return {
          'input border': ratio(getComputedStyle(input).borderTopColor, behind(input)),
          'fieldset border': ratio(getComputedStyle(fieldset).borderTopColor, behind(fieldset)),
          'switch track': ratio(getComputedStyle(toggle).backgroundColor, behind(toggle)),
          'switch thumb': ratio(thumb, getComputedStyle(toggle).backgroundColor),
          'focus ring': ratio(ring, behind(input)),
        };
      });
      for (const [what, value] of Object.entries(ratios)) {
        assert.ok(value >= 3, `${what}: ${value.toFixed(2)}:1 in ${scheme}`);
      }
    });
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

test('fits a 320 px window without sideways scrolling', async () => {
  await page.setViewportSize({ width: 320, height: 740 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  await page.screenshot({ path: path.join(BUILD, 'support-center-320.png'), fullPage: true });
  await page.setViewportSize({ width: 1100, height: 900 });
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than a 320px window`);
});

// The job row that keeps an archive, opened: its Delete asks first.
async function keptArchiveJob() {
  const item = page.locator('#jobs li').filter({ has: page.locator('button', { hasText: /^Download the (archive|file)/ }) }).first();
  return openJob(item);
}

test('axe finds nothing, light and dark, 1280 and 320 px, with rows and dialogs open', async (t) => {
  const cases = [
    { name: 'signed in', scheme: 'light', width: 1280 },
    { name: 'signed in, 320 px', scheme: 'light', width: 320 },
    { name: 'signed in, dark', scheme: 'dark', width: 1280, shot: 'support-center-dark.png' },
    { name: 'signed in, dark, 320 px', scheme: 'dark', width: 320 },
    { name: 'every job shown, one opened', scheme: 'light', width: 1280, rows: true },
    { name: 'every job shown, one opened, dark, 320 px', scheme: 'dark', width: 320, rows: true },
    { name: 'switch-on confirmation open', scheme: 'light', width: 1280, dialog: 'remote',
      shot: 'support-center-confirm.png' },
    { name: 'delete confirmation open, dark', scheme: 'dark', width: 1280, dialog: 'delete' },
  ];
  for (const item of cases) {
    await t.test(item.name, async () => {
      await page.emulateMedia({ colorScheme: item.scheme });
      await page.setViewportSize({ width: item.width, height: 900 });
      if (item.rows) {
        const more = page.locator('#jobs-more');
        if (await more.isVisible() && (await more.getAttribute('aria-expanded')) === 'false') await more.click();
        await openJob(page.locator('#jobs li').first());
      }
      if (item.dialog === 'remote') await page.getByRole('switch', { name: 'Allow remote support' }).click();
      if (item.dialog === 'delete') await (await keptArchiveJob()).getByRole('button', { name: 'Delete' }).click();
      if (item.shot) await page.screenshot({ path: path.join(BUILD, item.shot), fullPage: !item.dialog });
      const findings = await axeFindings();
      if (item.dialog) await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      assert.deepEqual(findings, []);
    });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1100, height: 900 });
});

test('signs out, and axe finds nothing on the sign-in form', async () => {
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.locator('#sign-in-form').waitFor();
  assert.equal(await page.locator('#center').isVisible(), false);
  assert.deepEqual(await axeFindings(), []);
  await page.reload();
  await page.locator('body[data-ready="true"]').waitFor();
  assert.equal(await page.locator('#sign-in').isVisible(), true, 'the old session is gone');
  // Signed in again for the screenshot.
  await signIn('admin', adminPassword());
  await page.locator('#fact-sn:not(:text("…"))').waitFor();
});

test('raised no script errors and asked for nothing that is not there', () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedRequests, []);
});
