// Device facts and the support request: the form, its draft, and its sending. A send with an
// attachment is answered at once with the job that goes on in the background; the request
// stays in the form until that job is sent. A file past the host's cap is refused before a
// byte of it is sent, and a file upload can be cancelled.
import * as api from './api.js';
import { $, enable, show } from './dom.js';
import { createProgress, updateBar } from './progress.js';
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
// What a request's multipart body adds to its values and its file: the boundary and headers
// of each part, with room to spare.
const PART_OVERHEAD = 256;

// The request fields of the draft, and what tells two requests apart. The online account's
// password is never stored.
const KEPT_FIELDS = ['name', 'email', 'subject', 'category', 'description', 'my_vy_username',
  'attach_log', 'pkg_id', 'mask_private', 'review'];

const sameRequest = (a, b) => KEPT_FIELDS.every((name) => a[name] === b[name]);

function formFields(form) {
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
  $('req-review').disabled = !logs;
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

// The bytes of the request's body with the file (a bound from above: every text counted as
// UTF-8 with its part's headers).
function bodyBytes(params, file) {
  const encoder = new TextEncoder();
  let bytes = file.size + encoder.encode(file.name).length + PART_OVERHEAD;
  for (const [name, value] of Object.entries(params)) {
    bytes += encoder.encode(name).length + encoder.encode(JSON.stringify(value)).length +
      PART_OVERHEAD;
  }
  return bytes;
}

// The chosen file's size, and at once a refusal when it alone passes the host's cap.
export function showFileSize(cap = null) {
  const file = $('req-file').files[0];
  const element = $('file-size');
  element.hidden = !file;
  if (!file) return;
  if (Number.isFinite(cap) && file.size > cap) {
    show(element, format('error_file_over_cap', file.name, sizeText(file.size), sizeText(cap)), 'error');
  } else {
    element.className = 'hint';
    element.textContent = `${file.name}: ${sizeText(file.size)}`;
  }
}

// The host's cap in words beside the file field; nothing before it is known.
export function showFileCap(cap) {
  const known = Number.isFinite(cap) && cap > 0;
  $('file-cap').textContent = known ? format('file_cap_hint', sizeText(cap)) : '';
  $('file-cap').hidden = !known;
}

function showUploadError(reply) {
  let message = errorText(reply.code, UPLOAD_ERRORS);
  const detail = reply.code === 4703 ? reply.data?.result?.message : null;
  if (typeof detail === 'string' && detail) message += ` (${detail})`;
  if (reply.code === api.STOPPED) message = text('stopped_waiting');
  show($('req-status'), message, 'error');
}

// signIn: the sign-in section; onJob(id): a send went on in the background as the job id.
export function createRequest(signIn, onJob) {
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

  // The job of the request that the form holds was sent: the request leaves the form, unless
  // the form holds another by now.
  function delivered(job) {
    const sent = signIn.stored('sent_job', null);
    if (sent?.job !== job) return;
    signIn.store('sent_job', null);
    const form = $('request-form');
    if (sameRequest(formFields(form), sent.fields)) reset(form);
  }

  // Clears what belongs to one request and keeps who is asking.
  function reset(form) {
    for (const name of ['subject', 'description', 'my_vy_password', 'attach_file']) {
      form.elements[name].value = '';
    }
    form.elements.category.value = 'other';
    form.elements.attach_log.checked = false;
    form.elements.mask_private.checked = false;
    form.elements.review.checked = false;
    form.elements.pkg_id.value = '';
    syncAttachLog();
    showFileSize(signIn.uploadCap());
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
      // The archive stops before it goes, for the user to see and choose what goes.
      params.review = fields.review;
    }
    return params;
  }

  // Sends the form's request and shows its answer.
  async function upload(form, fields, password, file) {
    const status = $('req-status');
    const background = fields.attach_log || file !== null;
    const params = uploadParams(fields, password);
    const stopper = new AbortController();
    state.stopSend = () => stopper.abort();
    const progress = createProgress('upload_progress');
    const showUpload = (sent, total) => {
      const words = progress(sent, total);
      show(status, words, 'busy');
      updateBar($('req-progress'), sent, total, words);
      $('req-progress').hidden = false;
    };
    if (file) {
      showUpload(0, file.size);
      $('req-cancel').hidden = false;
    }
    // Only a send without attachment waits on the support server.
    const slow = background ? null : setTimeout(() => {
      show(status, text('still_waiting'), 'busy');
      $('req-stop').hidden = false;
    }, SLOW_SERVER_MS);
    const reply = await api.send(FORM, 'upload', params,
      file ? { name: 'attach_file', file } : null, {
        signal: stopper.signal,
        onProgress: file ? showUpload : undefined,
      });
    clearTimeout(slow);
    $('req-progress').hidden = true;
    $('req-stop').hidden = true;
    $('req-cancel').hidden = true;
    state.stopSend = null;
    if (!reply.ok && reply.code === api.NOT_SIGNED_IN) {
      signIn.ended();
    } else if (!reply.ok && reply.code === api.STOPPED && file) {
      show(status, text('upload_cancelled'), 'info');
    } else if (!reply.ok) {
      showUploadError(reply);
    } else if (reply.data?.attach === true) {
      status.hidden = true;
      const job = typeof reply.data.job === 'string' ? reply.data.job : null;
      if (job) signIn.store('sent_job', { job, fields });
      onJob(job);
    } else {
      const message = reply.data?.msg;
      show(status, typeof message === 'string' && message ? outsideText(message)
        : text('success_send_form'), 'success');
      reset(form);
    }
  }

  // Sends what the form holds. With an attachment the appliance answers at once and goes on in
  // the background, as a job.
  async function send(event) {
    event.preventDefault();
    const form = $('request-form');
    const fields = formFields(form);
    const password = form.elements.my_vy_password.value;
    const file = form.elements.attach_file.files[0] ?? null;
    // A body past the host's cap is refused here, before anything is sent.
    const cap = signIn.uploadCap();
    if (file && Number.isFinite(cap) && bodyBytes(uploadParams(fields, password), file) > cap) {
      show($('req-status'), format('error_file_over_cap', file.name, sizeText(file.size),
        sizeText(cap)), 'error');
      return;
    }
    const button = $('req-send');
    const hadFocus = document.activeElement === button;
    button.disabled = true;
    button.textContent = text('sending');
    form.setAttribute('aria-busy', 'true');
    $('req-status').hidden = true;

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
    refreshTimestamp, saveDraft, restoreDraft, delivered, send,
    stop: () => state.stopSend?.(),
  };
}
