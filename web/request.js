// Device facts and the support request: the form, its draft, and its sending. A send with an
// attachment is answered at once and handed to onBackground, which follows its outcome.
import * as api from './api.js';
import { $, enable, show } from './dom.js';
import { currentLanguage, errorText, format, outsideText, sizeText, text } from './texts.js';

const FORM = 'KIVO.Core.SupportForm.Form';
// Sentences for the error codes of Form upload.
const UPLOAD_ERRORS = {
  4701: 'error_account_check',
  4702: 'error_token',
  4703: 'error_account_refused',
  117: 'error_form_send',
};
// A send without attachment waits on the support server; after this long the page says so.
const SLOW_SERVER_MS = 15000;

// The request fields a send keeps, to put them back into the form for another try. The online
// account's password is kept in memory only, never in storage.
const KEPT_FIELDS = ['name', 'email', 'subject', 'category', 'description', 'my_vy_username',
  'attach_log', 'pkg_id', 'mask_private'];

export const sameRequest = (a, b) => KEPT_FIELDS.every((name) => a[name] === b[name]);

export function formFields(form) {
  const fields = {};
  for (const name of KEPT_FIELDS) {
    const element = form.elements[name];
    fields[name] = element.type === 'checkbox' ? element.checked : element.value;
  }
  return fields;
}

export function syncAttachLog() {
  const logs = $('req-attach-log').checked;
  $('req-app').disabled = !logs;
  $('req-mask').disabled = !logs;
}

export function putFields(form, fields) {
  for (const name of KEPT_FIELDS) {
    const element = form.elements[name];
    if (!(name in fields)) continue;
    if (element.type === 'checkbox') element.checked = fields[name] === true;
    else element.value = fields[name];
  }
  syncAttachLog();
}

export function showFileSize() {
  const file = $('req-file').files[0];
  $('file-size').textContent = file ? `${file.name}: ${sizeText(file.size)}` : '';
  $('file-size').hidden = !file;
}

function showUploadError(reply) {
  let message = errorText(reply.code, UPLOAD_ERRORS);
  const detail = reply.code === 4703 ? reply.data?.result?.message : null;
  if (typeof detail === 'string' && detail) message += ` (${detail})`;
  if (reply.code === api.STOPPED) message = text('stopped_waiting');
  show($('req-status'), message, 'error');
}

// signIn: the sign-in section; onBackground(fields, memory, sentAt): a send that goes on in
// the background, with what cannot go into storage (file, password) in memory.
export function createRequest(signIn, onBackground) {
  const state = {
    timestamp: null,  // from the last Form get; one send spends it
    stopSend: null,   // aborts the send in progress
  };

  async function refreshTimestamp() {
    const reply = await signIn.call(FORM, 'get');
    if (!reply.ok) {
      state.timestamp = null;
      if (signIn.account()) show($('page-error'), errorText(reply.code, {}, 'error_form_get'), 'error');
      return;
    }
    const { sn, model, version, timestamp } = reply.data ?? {};
    $('fact-sn').textContent = sn || '—';
    $('fact-model').textContent = model || '—';
    $('fact-version').textContent = version || '—';
    state.timestamp = Number.isInteger(timestamp) ? timestamp : null;
    $('page-error').hidden = true;
  }

  function saveDraft() {
    if (signIn.account()) signIn.store('draft', formFields($('request-form')));
  }

  function restoreDraft() {
    const draft = signIn.stored('draft', null);
    if (draft) putFields($('request-form'), draft);
  }

  // Clears what belongs to one request and keeps who is asking.
  function reset(form) {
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

  function uploadParams(fields, password) {
    const params = {
      name: fields.name.trim(),
      email: fields.email.trim(),
      subject: fields.subject.trim(),
      category: fields.category,
      description: fields.description,
      timestamp: state.timestamp,
      lang: currentLanguage(),
      obx_user: signIn.account(),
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

  // Sends the form's request and shows its answer.
  async function upload(form, fields, password, file) {
    const status = $('req-status');
    const background = fields.attach_log || file !== null;
    const stopper = new AbortController();
    state.stopSend = () => stopper.abort();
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
    state.stopSend = null;
    if (!reply.ok && reply.code === api.NOT_SIGNED_IN) {
      signIn.ended();
    } else if (!reply.ok) {
      showUploadError(reply);
    } else if (reply.data?.attach === true) {
      status.hidden = true;
      onBackground(fields, { file, password }, reply.serverTime ?? state.timestamp);
    } else {
      const message = reply.data?.msg;
      show(status, typeof message === 'string' && message ? outsideText(message)
        : text('success_send_form'), 'success');
      reset(form);
    }
  }

  // Sends what the form holds. With an attachment the appliance answers at once and goes on in
  // the background: the send becomes an item that its notification resolves.
  async function send(event) {
    event.preventDefault();
    const form = $('request-form');
    const button = $('req-send');
    const hadFocus = document.activeElement === button;
    button.disabled = true;
    button.textContent = text('sending');
    form.setAttribute('aria-busy', 'true');
    $('req-status').hidden = true;

    const fields = formFields(form);
    const password = form.elements.my_vy_password.value;
    const file = form.elements.attach_file.files[0] ?? null;
    if (state.timestamp === null) await refreshTimestamp();
    if (state.timestamp !== null) {
      await upload(form, fields, password, file);
      // The timestamp is spent whatever the answer: the next send needs a fresh one.
      state.timestamp = null;
      if (signIn.account()) await refreshTimestamp();
    } else if (signIn.account()) {
      show($('req-status'), text('error_form_get'), 'error');
    }

    form.removeAttribute('aria-busy');
    button.textContent = text('send');
    enable(button, hadFocus);
  }

  return {
    refreshTimestamp, saveDraft, restoreDraft, reset, send,
    stop: () => state.stopSend?.(),
  };
}
