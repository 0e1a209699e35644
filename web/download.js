// The application list (log download and the request's application) and the log download,
// which the browser saves as it streams in, through the service worker.
import * as api from './api.js';
import { $, enable, show } from './dom.js';
import { errorText, format, htmlLang, maskedText, sizeText, text } from './texts.js';

const LOG = 'KIVO.Core.SupportForm.Log';
// Built-in log sources; every other id of the application list is a package.
const SYSTEM_ID = 'obx';
const PERFORMANCE_ID = 'performance';

function appRow(app, name, checked) {
  const row = document.createElement('p');
  row.className = 'check';
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = `download-${app.id}`;
  box.value = app.id;
  box.checked = checked;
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
  return row;
}

// The worker that hands downloads to the browser; false where the browser has none.
function prepareWorker() {
  if (!('serviceWorker' in navigator) || typeof BroadcastChannel === 'undefined') {
    return Promise.resolve(false);
  }
  return navigator.serviceWorker.register('download-worker.js', { scope: './' })
    .then(() => navigator.serviceWorker.ready).then(() => true, () => false);
}

// Without the worker the frame shows what came back: an error reply is JSON.
export function onDownloadFrame() {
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

// The request of download id (a call of apiName's method) as a hidden form that posts into
// the hidden frame.
function downloadForm(id, apiName, method, params) {
  const form = document.createElement('form');
  form.method = 'POST';
  // The worker takes the token out of the address and sends it as the header; it never
  // reaches the host in the address.
  const mark = new URLSearchParams({ download: id, token: api.token() });
  form.action = `${api.ENTRY}?${mark}`;
  form.target = 'download-frame';
  form.hidden = true;
  for (const [name, value] of api.requestFields(apiName, method, params)) {
    const field = document.createElement('input');
    field.type = 'hidden';
    field.name = name;
    field.value = value;
    form.append(field);
  }
  return form;
}

// A name for one download that no other tab's download has: the worker's messages reach
// every tab of the page.
function downloadId() {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// signIn: the sign-in section, told when a download finds the session gone.
export function createDownload(signIn) {
  const state = {
    appNames: {},
    listeners: new Map(),  // download number → what hears the worker's messages of it
    hadFocus: false,
    worker: null,          // resolves to whether the worker runs
    channel: null,         // the worker's messages come on it, and cancels go on it
    current: null,         // the id of the log download under way, null without one
    started: 0,            // when it began (Date.now())
    bytes: null,           // the bytes of its archive so far; null before they come
    timer: null,           // shows its time each second
  };

  // Streams a download (a call of apiName's method) to the browser through the hidden frame;
  // onEvent hears the worker's {kind: "start", name, ...}, "done", "cut" or "error" for it, or
  // {kind: "browser"} at once where there is no worker and the browser alone saves it.
  async function save(apiName, method, params, onEvent) {
    const worker = await state.worker;
    const id = downloadId();
    state.listeners.set(id, onEvent);
    api.noteRequest();
    const form = downloadForm(id, apiName, method, params);
    document.body.append(form);
    form.submit();
    form.remove();
    if (!worker) {
      state.listeners.delete(id);
      onEvent({ kind: 'browser' });
      return null;
    }
    return id;
  }

  // Asks the worker to give download id up: the browser keeps nothing of it. Posted on the
  // channel this page hears the worker on, which does not hear its own messages.
  function cancel(id) {
    if (id) state.channel?.postMessage({ id, kind: 'cancel' });
  }

  function renderApps(apps) {
    const checks = $('download-apps');
    const select = $('req-app');
    const chosen = new Set([...checks.querySelectorAll('input:checked')].map((box) => box.value));
    const kept = checks.childElementCount > 0;
    const selected = select.value;
    checks.replaceChildren();
    select.replaceChildren(new Option(text('attach_app_none'), ''));
    state.appNames = {};
    for (const app of apps) {
      if (typeof app?.id !== 'string' || !app.id) continue;
      const name = typeof app.name === 'string' && app.name ? app.name : app.id;
      state.appNames[app.id] = name;
      checks.append(appRow(app, name, kept ? chosen.has(app.id) : app.enable === true));
      // The system's logs always travel with a request; the diagnosis only with a download.
      if (app.id !== SYSTEM_ID && app.id !== PERFORMANCE_ID) {
        select.append(new Option(name, app.id));
      }
    }
    select.value = selected;
    if (select.value !== selected) select.value = '';
  }

  // The time since the download began and, once the archive arrives, its bytes so far: in a
  // line of its own, not read out at each change.
  function showProgress() {
    const seconds = Math.floor((Date.now() - state.started) / 1000);
    const elapsed = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
    $('download-progress').textContent = state.bytes === null
      ? format('download_elapsed', elapsed) : format('download_received', sizeText(state.bytes), elapsed);
  }

  function done(message, kind) {
    clearInterval(state.timer);
    state.current = null;
    $('download-progress').hidden = true;
    $('download-cancel').hidden = true;
    const status = $('download-status');
    show(status, message, kind);
    status.removeAttribute('aria-busy');
    $('download-choices').disabled = false;
    $('download-mask').disabled = false;
    enable($('download-button'), state.hadFocus);
  }

  function showMissing(missing) {
    const names = [...new Set(missing.split(',').filter(Boolean))]
      .map((id) => state.appNames[id] ?? id);
    const list = new Intl.ListFormat(htmlLang(), { type: 'conjunction' }).format(names);
    show($('download-missing'), names.length ? format('download_missing', list) : '', 'warning');
  }

  // x-masked-counts ("ipv4=3,...,secret=2") as a sentence; nothing without masking.
  function showMasked(counts) {
    show($('download-masked'), counts ? maskedText(counts.split(',').map((pair) => pair.split('='))) : '', 'info');
  }

  // x-last-check ("identifiers=9,left_out=2"): the files left out, when there were any.
  function showChecked(figures) {
    const leftOut = Number(/left_out=(\d+)/.exec(figures)?.[1] ?? 0);
    show($('download-checked'), leftOut ? format('download_left_out', leftOut) : '', 'warning');
  }

  function onMessage({ data }) {
    const listener = state.listeners.get(data?.id);
    if (!listener) return;
    if (data.kind !== 'start' && data.kind !== 'progress') state.listeners.delete(data.id);
    listener(data);
  }

  // The log download's part of the worker's messages.
  function onLogEvent(data) {
    if (data.kind === 'browser') {
      done(text('download_browser'), 'info');
    } else if (data.kind === 'start') {
      show($('download-status'), format('download_saving', 'debug.dat'), 'busy');
      showMissing(String(data.missing ?? ''));
      showMasked(String(data.masked ?? ''));
      showChecked(String(data.checked ?? ''));
    } else if (data.kind === 'progress') {
      state.bytes = Number.isFinite(data.bytes) ? data.bytes : state.bytes;
      showProgress();
    } else if (data.kind === 'cancelled') {
      done(text('download_cancelled'), 'info');
    } else if (data.kind === 'done') {
      done(format('download_done', 'debug.dat'), 'success');
    } else if (data.kind === 'cut') {
      done(format('download_cut', 'debug.dat'), 'error');
    } else if (data.code === api.NOT_SIGNED_IN) {
      done('', 'error');
      signIn.ended();
    } else {
      done(errorText(data.code ?? api.NO_ANSWER, {}, 'error_download'), 'error');
    }
  }

  // The download goes to the browser, which saves it as it streams in: the page posts the
  // request into a hidden frame.
  async function download() {
    const button = $('download-button');
    const status = $('download-status');
    const chosen = [...$('download-apps').querySelectorAll('input:checked')].map((box) => box.value);
    if (chosen.length === 0) {
      show(status, text('download_choose'), 'error');
      return;
    }
    state.hadFocus = document.activeElement === button;
    button.disabled = true;
    $('download-choices').disabled = true;
    $('download-mask').disabled = true;
    $('download-missing').hidden = true;
    $('download-masked').hidden = true;
    $('download-checked').hidden = true;
    status.setAttribute('aria-busy', 'true');
    show(status, text('collecting'), 'busy');
    state.started = Date.now();
    state.bytes = null;
    showProgress();
    $('download-progress').hidden = false;
    clearInterval(state.timer);
    state.timer = setInterval(showProgress, 1000);

    state.current = await save(LOG, 'download',
      { app_list: chosen, mask_private: $('download-mask').checked }, onLogEvent);
    $('download-cancel').hidden = state.current === null || $('download-progress').hidden;
  }

  return {
    renderApps, download, save,
    // Gives the log download under way up; the focus goes back to "Download logs".
    cancel() {
      state.hadFocus ||= document.activeElement === $('download-cancel');
      cancel(state.current);
    },
    // The name of the application or log source of id, as the list names it.
    appName: (id) => state.appNames[id] ?? id,
    // Registers the worker, and hears it; downloads wait for it.
    prepare() {
      if (typeof BroadcastChannel !== 'undefined') {
        state.channel = new BroadcastChannel('kivo-download');
        state.channel.addEventListener('message', onMessage);
      }
      state.worker = prepareWorker();
    },
  };
}
