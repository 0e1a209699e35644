// The support center page: sign-in, device facts, the support request and the sends it
// started, notifications, log download and the remote support switch.
import * as api from './api.js';

const FORM = 'KIVO.Core.SupportForm.Form';
const SERVICE = 'KIVO.Core.SupportForm.Service';
const LOG = 'KIVO.Core.SupportForm.Log';

const SECTION = 'support_center';
const TITLE_KEY = 'support_center:title';
// Built-in log sources; every other id of the application list is a package.
const SYSTEM_ID = 'obx';
const PERFORMANCE_ID = 'performance';

// Browser language tags to the appliance's language codes, used only for codes with a table.
const LANGUAGE_CODES = { en: 'enu', de: 'ger', fr: 'fre' };
const HTML_LANG = { enu: 'en', ger: 'de', fre: 'fr' };
const LANG_STORE = 'kivo-support:lang';

// Sentences for the error codes of Form upload and of sign-in.
const UPLOAD_ERRORS = {
  4701: 'error_account_check',
  4702: 'error_token',
  4703: 'error_account_refused',
  117: 'error_form_send',
};
const SIGN_IN_ERRORS = { 400: 'error_sign_in_wrong', 407: 'error_sign_in_locked' };
const NOT_ADMIN = 105;
// Host refusals that any call may meet: every place for long work taken, a body past the cap.
const HOST_ERRORS = { 106: 'error_busy', 413: 'error_too_large' };

// Polls often while a send waits for its outcome, for up to an hour; otherwise reads only on
// sign-in and when the page is shown again. Each read is a request, and requests keep the
// session alive: an unattended page must not.
const POLL_PENDING_MS = 1000;
const PENDING_POLL_LIMIT_S = 3600;
// A send without attachment waits on the support server; after this long the page says so.
const SLOW_SERVER_MS = 15000;

// The request fields a send keeps, to put them back into the form for another try. The online
// account's password is kept in memory only, never in storage.
const KEPT_FIELDS = ['name', 'email', 'subject', 'category', 'description', 'my_vy_username',
  'attach_log', 'pkg_id', 'mask_private'];

const page = {
  lang: 'enu',
  languages: [],
  texts: {},
  account: null,
  timestamp: null,   // from the last Form get; one send spends it
  shown: null,       // how many notifications the list shows; null before the first read
  sends: [],         // background sends: {id, subject, sentAt, withLogs, state, text, notice, fields}
  about: {},         // notification index → the subject of the send it answered
  memory: {},        // send id → {file, password}: what cannot go into storage
  appNames: {},
  pollTimer: null,
  leftAccount: null, // whose session ended last
  stopSend: null,    // aborts the send in progress
  downloads: 0,      // the number of the latest download; the worker's messages name it
  downloadHadFocus: false,
};

const $ = (id) => document.getElementById(id);

// --- texts -----------------------------------------------------------------------------------

// A UI text by "section:key", or by key alone within the support center's section. Unknown
// keys show as they are.
function text(key) {
  const [section, name] = key.includes(':') ? key.split(':', 2) : [SECTION, key];
  const found = page.texts[section]?.[name];
  return typeof found === 'string' ? found : key;
}

// A text with each "%s" replaced by the next value.
function format(key, ...values) {
  let index = 0;
  return text(key).replace(/%s/g, () => String(values[index++] ?? ''));
}

// A text from the appliance or the support server: a "section:key" is looked up, anything else
// is free text and shows as it is (a server message "send" is not the page's button label).
function outsideText(value) {
  return value.includes(':') ? text(value) : value;
}

function errorText(code, sentences, fallback = 'error_system') {
  if (code === api.NO_ANSWER) return text('error_no_answer');
  if (code === NOT_ADMIN) return text('error_not_admin');
  return text(sentences[code] ?? HOST_ERRORS[code] ?? fallback);
}

const htmlLang = () => HTML_LANG[page.lang] ?? 'en';

function sizeText(bytes) {
  const mb = bytes / 1e6;
  return new Intl.NumberFormat(htmlLang(), {
    style: 'unit', unit: mb >= 1 ? 'megabyte' : 'kilobyte', maximumFractionDigits: 1,
  }).format(mb >= 1 ? mb : bytes / 1e3);
}

function timeElement(seconds, options) {
  const element = document.createElement('time');
  const date = new Date(seconds * 1000);
  element.dateTime = date.toISOString();
  element.textContent = date.toLocaleString(htmlLang(), options);
  return element;
}

function show(element, message, kind) {
  element.textContent = message;
  element.className = `message ${kind}`;
  element.hidden = !message;
}

// Disabling a control drops its focus to the page; a keyboard user gets it back unless they
// moved on meanwhile.
function enable(control, hadFocus) {
  control.disabled = false;
  if (hadFocus && document.activeElement === document.body) control.focus();
}

function stored(key, fallback) {
  try {
    return JSON.parse(sessionStorage.getItem(`kivo-support:${page.account}:${key}`)) ?? fallback;
  } catch {
    return fallback;
  }
}

function store(key, value) {
  const name = `kivo-support:${page.account}:${key}`;
  if (value === null) sessionStorage.removeItem(name);
  else sessionStorage.setItem(name, JSON.stringify(value));
}

// --- language --------------------------------------------------------------------------------

// The stored choice, ?lang=, then the browser's languages; only codes that have a table.
function chooseLanguage() {
  const codes = page.languages.map((language) => language.code);
  const wanted = [localStorage.getItem(LANG_STORE), new URLSearchParams(location.search).get('lang')];
  for (const tag of navigator.languages ?? [navigator.language]) {
    wanted.push(LANGUAGE_CODES[String(tag).toLowerCase().split('-')[0]]);
  }
  return wanted.find((code) => code && codes.includes(code)) ??
    (codes.includes('enu') ? 'enu' : codes[0] ?? 'enu');
}

function renderLanguages() {
  const select = $('lang-select');
  select.replaceChildren(...page.languages.map((language) =>
    new Option(typeof language.name === 'string' ? language.name : language.code,
      language.code, false, language.code === page.lang)));
}

async function loadTexts(lang) {
  const found = await api.texts(lang);
  if (!found) return false;
  page.lang = lang;
  page.texts = found;
  document.documentElement.lang = htmlLang();
  document.title = text('title');
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = text(element.dataset.text);
  }
  return true;
}

async function switchLanguage(event) {
  const lang = event.currentTarget.value;
  if (!(await loadTexts(lang))) return;
  localStorage.setItem(LANG_STORE, lang);
  if (page.account) {
    // The application names come in the session's language.
    await refreshService(true, { ui_lang: lang });
    $('account-name').textContent = format('signed_in_as', page.account);
    renderSends();
    page.shown = null;
    await pollNotifications();
  }
}

// --- sign-in ---------------------------------------------------------------------------------

// Every module call goes through here: a lost session brings back the sign-in form.
async function moduleCall(apiName, method, params) {
  const reply = await api.call(apiName, method, params);
  if (!reply.ok && reply.code === api.NOT_SIGNED_IN) sessionEnded();
  return reply;
}

function showSignIn(message) {
  $('center').hidden = true;
  $('account').hidden = true;
  $('sign-in').hidden = false;
  show($('sign-in-status'), message ?? '', 'error');
  $('sign-in-account').focus();
}

function leave() {
  clearTimeout(page.pollTimer);
  page.pollTimer = null;
  page.stopSend?.();
  page.leftAccount = page.account;
  page.account = null;
  page.shown = null;
}

function sessionEnded() {
  if (page.account === null) return;
  leave();
  showSignIn(text('session_ended'));
}

async function signIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const button = $('sign-in-button');
  button.disabled = true;
  $('sign-in-status').hidden = true;
  const reply = await api.signIn(form.elements.account.value.trim(), form.elements.passwd.value);
  form.elements.passwd.value = '';
  button.disabled = false;
  if (!reply.ok) {
    showSignIn(errorText(reply.code, SIGN_IN_ERRORS));
    return;
  }
  await enter(reply.data);
}

async function signOut() {
  // What was typed stays on a shared browser only while its account is signed in.
  store('draft', null);
  store('sends', null);
  store('about', null);
  leave();
  await api.signOut();
  for (const form of [$('request-form'), $('sign-in-form')]) form.reset();
  syncAttachLog();
  showFileSize();
  $('sends').replaceChildren();
  $('notifications').replaceChildren();
  showSignIn('');
}

// Opens the support center for the signed-in account that login or whoami answered.
async function enter(data) {
  if (data?.is_admin === false) {
    await api.signOut();
    showSignIn(text('error_not_admin'));
    return;
  }
  const account = data?.account;
  page.account = typeof account === 'string' && account ? account : null;
  if (!page.account) {
    showSignIn(text('error_system'));
    return;
  }
  $('sign-in').hidden = true;
  $('sign-in-status').hidden = true;
  $('account-name').textContent = format('signed_in_as', page.account);
  $('account').hidden = false;
  $('center').hidden = false;
  page.sends = stored('sends', []);
  page.about = stored('about', {});

  if (await refreshService(true, { ui_lang: page.lang })) {
    $('remote-switch').disabled = false;
  } else if (page.account) {
    show($('page-error'), text('error_no_answer'), 'error');
  }
  if (!page.account) return;
  // Another account than the one whose session ended does not see what that one typed.
  if (page.leftAccount && page.leftAccount !== page.account) {
    $('request-form').reset();
    page.memory = {};
  }
  restoreDraft();
  syncAttachLog();
  showFileSize();
  renderSends();
  await refreshTimestamp();
  await pollNotifications();
}

// --- device facts and the support request ---------------------------------------------------

async function refreshTimestamp() {
  const reply = await moduleCall(FORM, 'get');
  if (!reply.ok) {
    page.timestamp = null;
    if (page.account) show($('page-error'), errorText(reply.code, {}, 'error_form_get'), 'error');
    return;
  }
  const { sn, model, version, timestamp } = reply.data ?? {};
  $('fact-sn').textContent = sn || '—';
  $('fact-model').textContent = model || '—';
  $('fact-version').textContent = version || '—';
  page.timestamp = Number.isInteger(timestamp) ? timestamp : null;
  $('page-error').hidden = true;
}

function formFields(form) {
  const fields = {};
  for (const name of KEPT_FIELDS) {
    const element = form.elements[name];
    fields[name] = element.type === 'checkbox' ? element.checked : element.value;
  }
  return fields;
}

function putFields(form, fields) {
  for (const name of KEPT_FIELDS) {
    const element = form.elements[name];
    if (!(name in fields)) continue;
    if (element.type === 'checkbox') element.checked = fields[name] === true;
    else element.value = fields[name];
  }
  syncAttachLog();
}

const sameRequest = (a, b) => KEPT_FIELDS.every((name) => a[name] === b[name]);

function saveDraft() {
  if (page.account) store('draft', formFields($('request-form')));
}

function restoreDraft() {
  const draft = stored('draft', null);
  if (draft) putFields($('request-form'), draft);
}

function syncAttachLog() {
  const logs = $('req-attach-log').checked;
  $('req-app').disabled = !logs;
  $('req-mask').disabled = !logs;
}

function showFileSize() {
  const file = $('req-file').files[0];
  $('file-size').textContent = file ? `${file.name}: ${sizeText(file.size)}` : '';
  $('file-size').hidden = !file;
}

function uploadParams(fields, password) {
  const params = {
    name: fields.name.trim(),
    email: fields.email.trim(),
    subject: fields.subject.trim(),
    category: fields.category,
    description: fields.description,
    timestamp: page.timestamp,
    lang: page.lang,
    obx_user: page.account,
  };
  if (fields.my_vy_username.trim()) params.my_vy_username = fields.my_vy_username.trim();
  // A password, even an empty one, turns the account check on: send it only when typed.
  if (password !== '') params.my_vy_password = password;
  if (fields.attach_log) {
    params.attach_log = 't';
    if (fields.pkg_id) params.pkg_id = fields.pkg_id;
    params.mask_private = fields.mask_private;
  }
  return params;
}

function showUploadError(reply) {
  let message = errorText(reply.code, UPLOAD_ERRORS);
  const detail = reply.code === 4703 ? reply.data?.result?.message : null;
  if (typeof detail === 'string' && detail) message += ` (${detail})`;
  if (reply.code === api.STOPPED) message = text('stopped_waiting');
  show($('req-status'), message, 'error');
}

// Sends what the form holds. With an attachment the appliance answers at once and goes on in
// the background: the send becomes an item that its notification resolves.
async function sendRequest(event) {
  event.preventDefault();
  const form = $('request-form');
  const button = $('req-send');
  const status = $('req-status');
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  button.textContent = text('sending');
  form.setAttribute('aria-busy', 'true');
  status.hidden = true;

  const fields = formFields(form);
  const password = form.elements.my_vy_password.value;
  const file = form.elements.attach_file.files[0] ?? null;
  const background = fields.attach_log || file !== null;
  if (page.timestamp === null) await refreshTimestamp();
  if (page.timestamp !== null) {
    const stopper = new AbortController();
    page.stopSend = () => stopper.abort();
    if (file) show(status, format('sending_progress', '0 %', sizeText(file.size)), 'busy');
    // Only a send without attachment waits on the support server.
    const slow = background ? null : setTimeout(() => {
      show(status, text('still_waiting'), 'busy');
      $('req-stop').hidden = false;
    }, SLOW_SERVER_MS);
    const reply = await api.send(FORM, 'upload', uploadParams(fields, password),
      file ? { name: 'attach_file', file } : null, {
        signal: stopper.signal,
        onProgress: file ? (sent, total) => show(status, format('sending_progress',
          `${Math.floor((sent / total) * 100)} %`, sizeText(total)), 'busy') : undefined,
      });
    clearTimeout(slow);
    $('req-stop').hidden = true;
    page.stopSend = null;
    if (!reply.ok && reply.code === api.NOT_SIGNED_IN) {
      sessionEnded();
    } else if (!reply.ok) {
      showUploadError(reply);
    } else if (reply.data?.attach === true) {
      status.hidden = true;
      addSend(fields, { file, password }, reply.serverTime ?? page.timestamp);
    } else {
      const message = reply.data?.msg;
      show(status, typeof message === 'string' && message ? outsideText(message)
        : text('success_send_form'), 'success');
      resetRequest(form);
    }
    // The timestamp is spent whatever the answer: the next send needs a fresh one.
    page.timestamp = null;
    if (page.account) await refreshTimestamp();
  } else if (page.account) {
    show(status, text('error_form_get'), 'error');
  }

  form.removeAttribute('aria-busy');
  button.textContent = text('send');
  enable(button, hadFocus);
}

// Clears what belongs to one request and keeps who is asking.
function resetRequest(form) {
  for (const name of ['subject', 'description', 'my_vy_password', 'attach_file']) {
    form.elements[name].value = '';
  }
  form.elements.category.value = 'other';
  form.elements.attach_log.checked = false;
  form.elements.mask_private.checked = false;
  form.elements.pkg_id.value = '';
  syncAttachLog();
  showFileSize();
  saveDraft();
}

// --- background sends ------------------------------------------------------------------------

function persistSends() {
  store('sends', page.sends);
  store('about', page.about);
}

function addSend(fields, memory, sentAt) {
  const id = `${Date.now()}-${page.sends.length}`;
  page.sends.push({
    id, subject: fields.subject.trim(), sentAt, withLogs: fields.attach_log,
    state: 'pending', text: '', notice: null, fields,
  });
  page.memory[id] = memory;
  persistSends();
  renderSends();
  schedulePoll(POLL_PENDING_MS);
}

// Puts a send's request back into the form and sends it again, with or without logs.
function resend(send, withLogs) {
  if ($('req-send').disabled) return;
  const form = $('request-form');
  putFields(form, withLogs ? send.fields : { ...send.fields, attach_log: false, pkg_id: '',
    mask_private: false });
  const memory = page.memory[send.id];
  if (memory?.file) {
    const files = new DataTransfer();
    files.items.add(memory.file);
    form.elements.attach_file.files = files.files;
  }
  if (memory?.password) form.elements.my_vy_password.value = memory.password;
  showFileSize();
  dismissSend(send);
  form.requestSubmit($('req-send'));
}

function dismissSend(send) {
  page.sends = page.sends.filter((other) => other !== send);
  delete page.memory[send.id];
  persistSends();
  renderSends();
}

function sendButton(key, action) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'quiet';
  button.textContent = text(key);
  button.addEventListener('click', action);
  return button;
}

function sendItem(send) {
  const item = document.createElement('li');
  item.className = `send ${send.state}`;
  item.dataset.state = send.state;
  const head = document.createElement('p');
  const subject = document.createElement('strong');
  subject.textContent = send.subject;
  const state = document.createElement('span');
  state.className = 'state';
  state.textContent = text(`send_state_${send.state}`);
  head.append(state, ' ', subject, ' · ', text('sent_at'), ' ');
  if (Number.isInteger(send.sentAt)) head.append(timeElement(send.sentAt, { timeStyle: 'short' }));
  const detail = document.createElement('p');
  detail.className = 'detail';
  detail.textContent = send.state === 'pending' ? text('send_pending') : outsideText(send.text);
  item.append(head, detail);
  if (send.state !== 'pending') {
    const actions = document.createElement('p');
    actions.className = 'actions';
    if (send.state === 'failed') {
      actions.append(sendButton('send_again', () => resend(send, true)));
      if (send.withLogs) actions.append(sendButton('send_without_logs', () => resend(send, false)));
    }
    actions.append(sendButton('dismiss', () => dismissSend(send)));
    item.append(actions);
  }
  return item;
}

function renderSends() {
  $('sends').replaceChildren(...page.sends.map(sendItem));
  $('sends-heading').hidden = page.sends.length === 0;
}

// The module's outcome texts: free text of the support server or its success key mean sent;
// its error keys mean not sent.
const isFailure = (value) => value.startsWith('support_center:error_');

// Gives each pending send, oldest first, the first notification about the support form that
// came at or after its sending and that no other send has taken.
function matchSends(list) {
  const taken = new Set(page.sends.map((send) => send.notice).filter((n) => n !== null));
  let changed = false;
  for (const send of page.sends) {
    if (send.state !== 'pending') continue;
    const index = list.findIndex((entry, i) => !taken.has(i) && entry?.title === TITLE_KEY &&
      Number.isInteger(entry.time) && entry.time >= send.sentAt);
    if (index < 0) continue;
    taken.add(index);
    const value = String(list[index].text ?? '');
    Object.assign(send, { notice: index, text: value, state: isFailure(value) ? 'failed' : 'sent' });
    page.about[index] = send.subject;
    // A request known to be delivered leaves the form, unless the form holds another by now.
    const form = $('request-form');
    if (send.state === 'sent' && sameRequest(formFields(form), send.fields)) resetRequest(form);
    changed = true;
  }
  if (changed) {
    persistSends();
    renderSends();
  }
}

// --- notifications ---------------------------------------------------------------------------

let polling = null;

function awaitingOutcome() {
  const now = Date.now() / 1000;
  return page.sends.some((send) => send.state === 'pending' &&
    !(send.sentAt < now - PENDING_POLL_LIMIT_S));
}

function schedulePoll(delay) {
  clearTimeout(page.pollTimer);
  page.pollTimer = page.account ? setTimeout(pollNotifications, delay) : null;
}

// One read at a time, so two reads cannot both count the same notifications as new.
function pollNotifications() {
  polling ??= readNotifications().finally(() => {
    polling = null;
    if (awaitingOutcome()) schedulePoll(POLL_PENDING_MS);
  });
  return polling;
}

function notificationItem(entry, index, fresh) {
  const item = document.createElement('li');
  const head = document.createElement('p');
  const title = document.createElement('strong');
  title.textContent = outsideText(String(entry?.title ?? ''));
  head.append(title);
  if (Number.isInteger(entry?.time)) {
    head.append(' · ', timeElement(entry.time, { dateStyle: 'medium', timeStyle: 'medium' }));
  }
  if (page.about[index]) head.append(' · ', format('notification_about', page.about[index]));
  const body = document.createElement('p');
  body.textContent = outsideText(String(entry?.text ?? ''));
  item.append(head, body);
  if (fresh) item.className = 'new';
  return item;
}

async function readNotifications() {
  const account = page.account;
  if (!account) return;
  const reply = await api.notifications(account);
  if (account !== page.account) return;
  if (!reply.ok) {
    if (reply.code === api.NOT_SIGNED_IN) sessionEnded();
    return;
  }
  const { list } = reply;
  matchSends(list);
  if (list.length === page.shown) return;
  const shownList = $('notifications');
  for (const item of shownList.querySelectorAll('li.new')) item.className = '';
  // Only added entries go into the live list, so a screen reader reads out just those.
  const grown = page.shown !== null && list.length > page.shown;
  const first = grown ? page.shown : 0;
  const items = list.slice(first).map((entry, i) => notificationItem(entry, first + i, grown));
  if (grown) shownList.prepend(...items.reverse());
  else shownList.replaceChildren(...items.reverse());
  $('notifications-empty').hidden = list.length > 0;
  page.shown = list.length;
}

// --- application list: log download and the request's application ---------------------------

function renderApps(apps) {
  const checks = $('download-apps');
  const select = $('req-app');
  const chosen = new Set([...checks.querySelectorAll('input:checked')].map((box) => box.value));
  const kept = checks.childElementCount > 0;
  const selected = select.value;
  checks.replaceChildren();
  select.replaceChildren(new Option(text('attach_app_none'), ''));
  page.appNames = {};
  for (const app of apps) {
    if (typeof app?.id !== 'string' || !app.id) continue;
    const name = typeof app.name === 'string' && app.name ? app.name : app.id;
    page.appNames[app.id] = name;
    const row = document.createElement('p');
    row.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = `download-${app.id}`;
    box.value = app.id;
    box.checked = kept ? chosen.has(app.id) : app.enable === true;
    const label = document.createElement('label');
    label.htmlFor = box.id;
    label.textContent = name;
    row.append(box, label);
    if (app.id === PERFORMANCE_ID) {
      const hint = document.createElement('span');
      hint.className = 'hint';
      hint.id = 'performance-hint';
      hint.textContent = text('performance_hint');
      box.setAttribute('aria-describedby', hint.id);
      row.append(hint);
    }
    checks.append(row);
    // The system's logs always travel with a request; the diagnosis only with a download.
    if (app.id !== SYSTEM_ID && app.id !== PERFORMANCE_ID) {
      select.append(new Option(name, app.id));
    }
  }
  select.value = selected;
  if (select.value !== selected) select.value = '';
}

// The worker that hands downloads to the browser; false where the browser has none.
let downloadWorker = null;

function prepareDownloadWorker() {
  if (!('serviceWorker' in navigator) || typeof BroadcastChannel === 'undefined') {
    return Promise.resolve(false);
  }
  return navigator.serviceWorker.register('download-worker.js', { scope: './' })
    .then(() => navigator.serviceWorker.ready).then(() => true, () => false);
}

function downloadDone(message, kind) {
  const status = $('download-status');
  show(status, message, kind);
  status.removeAttribute('aria-busy');
  $('download-choices').disabled = false;
  $('download-mask').disabled = false;
  enable($('download-button'), page.downloadHadFocus);
}

function showMissing(missing) {
  const names = [...new Set(missing.split(',').filter(Boolean))]
    .map((id) => page.appNames[id] ?? id);
  const list = new Intl.ListFormat(htmlLang(), { type: 'conjunction' }).format(names);
  show($('download-missing'), names.length ? format('download_missing', list) : '', 'warning');
}

// x-masked-counts ("ipv4=3,...,secret=2") as a sentence; nothing without masking.
function showMasked(counts) {
  const kinds = counts.split(',').map((pair) => pair.split('='))
    .filter(([kind, count]) => kind && Number(count) > 0)
    .map(([kind, count]) => format(`masked_${kind}`, Number(count)));
  const list = new Intl.ListFormat(htmlLang(), { type: 'conjunction' }).format(kinds);
  show($('download-masked'), counts ? format('download_masked', kinds.length ? list : text('masked_none')) : '', 'info');
}

function onDownloadMessage({ data }) {
  if (data?.id !== String(page.downloads)) return;
  if (data.kind === 'start') {
    show($('download-status'), format('download_saving', 'debug.dat'), 'busy');
    showMissing(String(data.missing ?? ''));
    showMasked(String(data.masked ?? ''));
  } else if (data.kind === 'done') {
    downloadDone(format('download_done', 'debug.dat'), 'success');
  } else if (data.kind === 'cut') {
    downloadDone(format('download_cut', 'debug.dat'), 'error');
  } else if (data.code === api.NOT_SIGNED_IN) {
    downloadDone('', 'error');
    sessionEnded();
  } else {
    downloadDone(errorText(data.code ?? api.NO_ANSWER, {}, 'error_download'), 'error');
  }
}

// Without the worker the frame shows what came back: an error reply is JSON.
function onDownloadFrame() {
  let reply = null;
  try {
    reply = JSON.parse($('download-frame').contentDocument?.body?.textContent ?? '');
  } catch {
    return;
  }
  if (reply?.success === false) {
    show($('download-status'), errorText(reply.error?.code, {}, 'error_download'), 'error');
  }
}

// The download goes to the browser, which saves it as it streams in: the page posts the
// request into a hidden frame.
async function downloadLogs() {
  const button = $('download-button');
  const status = $('download-status');
  const chosen = [...$('download-apps').querySelectorAll('input:checked')].map((box) => box.value);
  if (chosen.length === 0) {
    show(status, text('download_choose'), 'error');
    return;
  }
  page.downloadHadFocus = document.activeElement === button;
  button.disabled = true;
  $('download-choices').disabled = true;
  $('download-mask').disabled = true;
  $('download-missing').hidden = true;
  $('download-masked').hidden = true;
  status.setAttribute('aria-busy', 'true');
  show(status, text('collecting'), 'busy');

  const worker = await downloadWorker;
  const id = String(++page.downloads);
  const form = document.createElement('form');
  form.method = 'POST';
  // The worker takes the token out of the address and sends it as the header; it never
  // reaches the host in the address.
  const mark = new URLSearchParams({ download: id, token: api.token() });
  form.action = `${api.ENTRY}?${mark}`;
  form.target = 'download-frame';
  form.hidden = true;
  const params = { app_list: chosen, mask_private: $('download-mask').checked };
  for (const [name, value] of api.requestFields(LOG, 'download', params)) {
    const field = document.createElement('input');
    field.type = 'hidden';
    field.name = name;
    field.value = value;
    form.append(field);
  }
  document.body.append(form);
  form.submit();
  form.remove();
  if (!worker) downloadDone(text('download_browser'), 'info');
}

// --- remote support --------------------------------------------------------------------------

// "2024/3/1" as a date; null for "--" or anything else.
function expiryDate(expiredate) {
  const match = /^(\d{4})\/(\d{1,2})\/(\d{1,2})$/.exec(expiredate ?? '');
  if (!match) return null;
  const [year, month, day] = match.slice(1).map(Number);
  return new Date(year, month - 1, day);
}

function expiryElements(date) {
  const element = document.createElement('time');
  const pad = (n) => String(n).padStart(2, '0');
  element.dateTime = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  element.textContent = date.toLocaleDateString(htmlLang(), { dateStyle: 'long' });
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const days = Math.round((date - today) / 86400000);
  const left = days <= 0 ? text('remote_ends_today')
    : days === 1 ? text('remote_day_left') : format('remote_days_left', days);
  return [element, ` (${left})`];
}

function renderChannel(data) {
  const on = data?.enable_support_channel === true;
  $('remote-switch').checked = on;
  $('remote-state').textContent = text(on ? 'remote_on' : 'remote_off');
  const until = on ? expiryDate(data.expiredate) : null;
  $('remote-until').replaceChildren(...(until ? expiryElements(until) : ['—']));
  const key = typeof data?.sns_identifier_key === 'string' ? data.sns_identifier_key.trim() : '';
  $('remote-key').textContent = key && key !== '--' ? key : '—';
}

// Service get; renders the application list too when asked. False when it got no answer.
async function refreshService(withApps, extra = {}) {
  const reply = await moduleCall(SERVICE, 'get', extra);
  if (!reply.ok) {
    if (reply.code === NOT_ADMIN) show($('page-error'), text('error_not_admin'), 'error');
    return false;
  }
  if (withApps) renderApps(Array.isArray(reply.data?.app_list) ? reply.data.app_list : []);
  renderChannel(reply.data);
  return true;
}

// Switching on opens the device to the vendor: it needs a yes first.
function confirmSwitchOn() {
  const dialog = $('remote-confirm');
  return new Promise((resolve) => {
    const answer = (yes) => () => {
      dialog.removeEventListener('close', onClose);
      dialog.close();
      resolve(yes);
    };
    const onClose = () => resolve(false);
    dialog.addEventListener('close', onClose, { once: true });
    $('remote-confirm-on').onclick = answer(true);
    $('remote-confirm-cancel').onclick = answer(false);
    dialog.showModal();
  });
}

async function switchChannel(event) {
  const box = event.currentTarget;
  const wanted = box.checked;
  $('remote-status').hidden = true;
  if (wanted) {
    box.checked = false;
    const yes = await confirmSwitchOn();
    box.focus();
    if (!yes) return;
    box.checked = true;
  }
  box.disabled = true;
  const reply = await moduleCall(SERVICE, 'set', { enable_support_channel: wanted });
  // The switch shows what the appliance says, whatever was asked: a relay that did not
  // follow is a failed switch too, even when the call succeeded.
  if (!(await refreshService(false))) {
    box.checked = !wanted;
    show($('remote-status'), text('error_no_answer'), 'error');
  } else if (!reply.ok || box.checked !== wanted) {
    show($('remote-status'), errorText(reply.ok ? null : reply.code, {}, 'error_remote_switch'),
      'error');
  }
  enable(box, true);
}

// --- start -----------------------------------------------------------------------------------

async function start() {
  downloadWorker = prepareDownloadWorker();
  page.languages = (await api.languages()) ?? [{ code: 'enu', name: 'English' }];
  await loadTexts(chooseLanguage());
  renderLanguages();

  $('lang-select').addEventListener('change', switchLanguage);
  $('sign-in-form').addEventListener('submit', signIn);
  $('sign-out').addEventListener('click', signOut);
  const form = $('request-form');
  form.addEventListener('submit', sendRequest);
  form.addEventListener('input', saveDraft);
  form.addEventListener('change', saveDraft);
  $('req-attach-log').addEventListener('change', syncAttachLog);
  $('req-file').addEventListener('change', showFileSize);
  $('req-stop').addEventListener('click', () => page.stopSend?.());
  $('download-button').addEventListener('click', downloadLogs);
  $('download-frame').addEventListener('load', onDownloadFrame);
  if (typeof BroadcastChannel !== 'undefined') {
    new BroadcastChannel('kivo-download').addEventListener('message', onDownloadMessage);
  }
  $('remote-switch').addEventListener('change', switchChannel);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && page.account) pollNotifications();
  });

  const me = await api.whoami();
  if (me.ok) await enter(me.data);
  else showSignIn(me.code === api.NOT_SIGNED_IN ? '' : errorText(me.code, {}));
  document.body.dataset.ready = 'true';
}

start();
