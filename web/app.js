// The support center page: device facts, the support request, notifications, log download
// and the remote support switch.
import * as api from './api.js';

const FORM = 'KIVO.Core.SupportForm.Form';
const SERVICE = 'KIVO.Core.SupportForm.Service';
const LOG = 'KIVO.Core.SupportForm.Log';

// The appliance has no login: the administrator is the one user notifications go to.
const USER = 'admin';
const SECTION = 'support_center';
// Built-in log sources; every other id of the application list is a package.
const SYSTEM_ID = 'obx';
const PERFORMANCE_ID = 'performance';

// Browser language tags to the appliance's language codes; the first with a table wins.
const LANGUAGE_CODES = { en: 'enu', de: 'ger', fr: 'fre' };
const HTML_LANG = { enu: 'en', ger: 'de', fre: 'fr' };

// Sentences for the error codes of Form upload.
const UPLOAD_ERRORS = {
  4701: 'error_account_check',
  4702: 'error_token',
  4703: 'error_account_refused',
  117: 'error_form_send',
};

const NOTIFY_POLL_MS = 3000;

const page = {
  lang: 'enu',
  texts: {},
  timestamp: null,   // from the last Form get; one send spends it
  shown: null,       // how many notifications the list shows; null before the first read
};

const $ = (id) => document.getElementById(id);

// A UI text by "section:key", or by key alone within the support center's section. Unknown
// keys show as they are.
function text(key) {
  const [section, name] = key.includes(':') ? key.split(':', 2) : [SECTION, key];
  const found = page.texts[section]?.[name];
  return typeof found === 'string' ? found : key;
}

// A text from the appliance or the support server: a "section:key" is looked up, anything else
// is free text and shows as it is (a server message "send" is not the page's button label).
function outsideText(value) {
  return value.includes(':') ? text(value) : value;
}

function errorText(code, sentences, fallback = 'error_system') {
  if (code === api.NO_ANSWER) return text('error_no_answer');
  return text(sentences[code] ?? fallback);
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

function wantedLanguages() {
  const asked = new URLSearchParams(location.search).get('lang');
  const codes = asked ? [asked] : [];
  for (const tag of navigator.languages ?? [navigator.language]) {
    const code = LANGUAGE_CODES[String(tag).toLowerCase().split('-')[0]];
    if (code) codes.push(code);
  }
  codes.push('enu');
  return [...new Set(codes)];
}

async function loadTexts() {
  for (const lang of wantedLanguages()) {
    const found = await api.texts(lang);
    if (found) {
      page.lang = lang;
      page.texts = found;
      break;
    }
  }
  document.documentElement.lang = HTML_LANG[page.lang] ?? 'en';
  document.title = text('title');
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = text(element.dataset.text);
  }
}

// --- device facts and the support request ---------------------------------------------------

async function refreshTimestamp() {
  const reply = await api.call(FORM, 'get');
  if (!reply.ok) {
    page.timestamp = null;
    show($('page-error'), errorText(reply.code, {}, 'error_form_get'), 'error');
    return;
  }
  const { sn, model, version, timestamp } = reply.data ?? {};
  $('fact-sn').textContent = sn || '—';
  $('fact-model').textContent = model || '—';
  $('fact-version').textContent = version || '—';
  page.timestamp = Number.isInteger(timestamp) ? timestamp : null;
  $('page-error').hidden = true;
}

function uploadParams(form) {
  const value = (name) => form.elements[name].value.trim();
  const params = {
    name: value('name'),
    email: value('email'),
    subject: value('subject'),
    category: value('category'),
    description: form.elements.description.value,
    timestamp: page.timestamp,
    lang: page.lang,
    obx_user: USER,
  };
  if (value('my_vy_username')) params.my_vy_username = value('my_vy_username');
  // A password, even an empty one, turns the account check on: send it only when typed.
  if (form.elements.my_vy_password.value !== '') {
    params.my_vy_password = form.elements.my_vy_password.value;
  }
  if (form.elements.attach_log.checked) {
    params.attach_log = 't';
    if (form.elements.pkg_id.value) params.pkg_id = form.elements.pkg_id.value;
  }
  return params;
}

function showUploadOutcome(reply) {
  const status = $('req-status');
  if (!reply.ok) {
    let message = errorText(reply.code, UPLOAD_ERRORS);
    const detail = reply.code === 4703 ? reply.data?.result?.message : null;
    if (typeof detail === 'string' && detail) message += ` (${detail})`;
    show(status, message, 'error');
    return false;
  }
  if (reply.data?.attach === true) {
    show(status, text('sent_background'), 'info');
  } else {
    const message = reply.data?.msg;
    show(status, typeof message === 'string' && message ? outsideText(message)
      : text('success_send_form'), 'success');
  }
  return true;
}

async function sendRequest(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const button = $('req-send');
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  button.textContent = text('sending');
  form.setAttribute('aria-busy', 'true');
  $('req-status').hidden = true;

  if (page.timestamp === null) await refreshTimestamp();
  if (page.timestamp !== null) {
    const file = form.elements.attach_file.files[0];
    const reply = await api.call(FORM, 'upload', uploadParams(form),
      file ? { name: 'attach_file', file } : null);
    if (showUploadOutcome(reply)) resetRequest(form);
    // The timestamp is spent whatever the answer: the next send needs a fresh one.
    page.timestamp = null;
    await refreshTimestamp();
  } else {
    show($('req-status'), text('error_form_get'), 'error');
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
  form.elements.pkg_id.value = '';
  form.elements.pkg_id.disabled = true;
}

// --- notifications ---------------------------------------------------------------------------

let polling = null;

// One read at a time, so two reads cannot both count the same notifications as new.
function pollNotifications() {
  polling ??= readNotifications().finally(() => { polling = null; });
  return polling;
}

function notificationItem(entry, fresh) {
  const item = document.createElement('li');
  const title = document.createElement('strong');
  title.textContent = outsideText(String(entry?.title ?? ''));
  const body = document.createElement('span');
  body.textContent = outsideText(String(entry?.text ?? ''));
  item.append(title, ' ', body);
  if (fresh) item.className = 'new';
  return item;
}

async function readNotifications() {
  const list = await api.notifications(USER);
  if (!list || list.length === page.shown) return;
  const shownList = $('notifications');
  for (const item of shownList.querySelectorAll('li.new')) item.className = '';
  // Only added entries go into the live list, so a screen reader reads out just those.
  const grown = page.shown !== null && list.length > page.shown;
  const items = list.slice(grown ? page.shown : 0).map((entry) => notificationItem(entry, grown));
  if (grown) shownList.prepend(...items.reverse());
  else shownList.replaceChildren(...items.reverse());
  $('notifications-empty').hidden = list.length > 0;
  page.shown = list.length;
}

// --- application list: log download and the request's application ---------------------------

function renderApps(apps) {
  const checks = $('download-apps');
  const select = $('req-app');
  checks.replaceChildren();
  for (const app of apps) {
    if (typeof app?.id !== 'string' || !app.id) continue;
    const name = typeof app.name === 'string' && app.name ? app.name : app.id;
    const row = document.createElement('p');
    row.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = `download-${app.id}`;
    box.value = app.id;
    box.checked = app.enable === true;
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
}

async function downloadLogs() {
  const button = $('download-button');
  const status = $('download-status');
  const chosen = [...$('download-apps').querySelectorAll('input:checked')].map((box) => box.value);
  if (chosen.length === 0) {
    show(status, text('download_choose'), 'error');
    return;
  }
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  $('download-choices').disabled = true;
  status.setAttribute('aria-busy', 'true');
  show(status, text('collecting'), 'busy');

  const reply = await api.download(LOG, 'download', { app_list: chosen });
  if (reply.ok) {
    const url = URL.createObjectURL(reply.blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = reply.filename;
    document.body.append(link);
    link.click();
    link.remove();
    // The browser has taken the file once the click is handled; the blob can go soon after.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    show(status, text('download_done').replace('%s', reply.filename), 'success');
  } else {
    show(status, errorText(reply.code, {}, 'error_download'), 'error');
  }

  status.removeAttribute('aria-busy');
  $('download-choices').disabled = false;
  enable(button, hadFocus);
}

// --- remote support --------------------------------------------------------------------------

// "2024/3/1" as a <time> in the page's language; null for "--" or anything else.
function expiryElement(expiredate) {
  const match = /^(\d{4})\/(\d{1,2})\/(\d{1,2})$/.exec(expiredate ?? '');
  if (!match) return null;
  const [year, month, day] = match.slice(1).map(Number);
  const element = document.createElement('time');
  const pad = (n) => String(n).padStart(2, '0');
  element.dateTime = `${year}-${pad(month)}-${pad(day)}`;
  element.textContent = new Date(year, month - 1, day).toLocaleDateString(
    document.documentElement.lang, { dateStyle: 'long' });
  return element;
}

function renderChannel(data) {
  const on = data?.enable_support_channel === true;
  $('remote-switch').checked = on;
  $('remote-state').textContent = text(on ? 'remote_on' : 'remote_off');
  const until = on ? expiryElement(data.expiredate) : null;
  $('remote-until').replaceChildren(until ?? '—');
  const key = typeof data?.sns_identifier_key === 'string' ? data.sns_identifier_key.trim() : '';
  $('remote-key').textContent = key && key !== '--' ? key : '—';
}

// Service get; renders the application list too when asked. False when it got no answer.
async function refreshService(withApps, extra = {}) {
  const reply = await api.call(SERVICE, 'get', extra);
  if (!reply.ok) return false;
  if (withApps) renderApps(Array.isArray(reply.data?.app_list) ? reply.data.app_list : []);
  renderChannel(reply.data);
  return true;
}

async function switchChannel(event) {
  const box = event.currentTarget;
  const wanted = box.checked;
  const hadFocus = document.activeElement === box;
  box.disabled = true;
  $('remote-status').hidden = true;
  const reply = await api.call(SERVICE, 'set', { enable_support_channel: wanted });
  if (!reply.ok) show($('remote-status'), errorText(reply.code, {}, 'error_remote_switch'), 'error');
  if (!(await refreshService(false))) {
    box.checked = !wanted;
    show($('remote-status'), text('error_no_answer'), 'error');
  }
  enable(box, hadFocus);
}

// --- start -----------------------------------------------------------------------------------

async function start() {
  await loadTexts();
  $('request-form').addEventListener('submit', sendRequest);
  $('req-attach-log').addEventListener('change', (event) => {
    $('req-app').disabled = !event.currentTarget.checked;
  });
  $('download-button').addEventListener('click', downloadLogs);
  $('remote-switch').addEventListener('change', switchChannel);

  // The first call opens the session, with the page's language, on its own: calls made side
  // by side without a cookie would each get a session, and the token belongs to one.
  if (await refreshService(true, { ui_lang: page.lang })) {
    $('remote-switch').disabled = false;
  } else {
    show($('page-error'), text('error_no_answer'), 'error');
  }
  await refreshTimestamp();
  await pollNotifications();
  setInterval(pollNotifications, NOTIFY_POLL_MS);
  document.body.dataset.ready = 'true';
}

start();
