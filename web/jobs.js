// Support requests that go on in the background, as the jobs the appliance keeps: the same
// list for every tab, session and administrator, read from the appliance (Job list) each
// second while a job runs and otherwise only when something may have changed. Each job shows
// its live stage, or its outcome and the reason in words, and what can be done with it.
import * as api from './api.js';
import { $, show } from './dom.js';
import {
  currentLanguage, errorText, format, kindText, maskedText, outsideText, sizeText, text,
  timeElement,
} from './texts.js';

const JOB = 'KIVO.Core.SupportForm.Job';
const POLL_RUNNING_MS = 1000;
// Sentences for the error codes of the Job methods.
const JOB_ERRORS = {
  4702: 'error_token',
  4710: 'error_job_unknown',
  4711: 'error_job_running',
  4712: 'error_job_archive_gone',
  4713: 'error_job_sent',
};

const ENDED = new Set(['sent', 'failed']);
// running, sent or failed.
const stateOf = (job) => (ENDED.has(job.stage?.name) ? job.stage.name : 'running');
const archiveKept = (job) => job.archive !== null && typeof job.archive === 'object' &&
  !job.archive.removed;
const number = (value) => (Number.isFinite(value) ? value : 0);

// "Its reply: code 7, unknown product." when the support server's reply had a code or a
// message; "" otherwise.
function serverWords(detail) {
  const parts = [];
  if (Number.isInteger(detail.server_code)) parts.push(format('reason_code', detail.server_code));
  if (typeof detail.server_message === 'string' && detail.server_message) {
    parts.push(detail.server_message);
  }
  return parts.length ? ` ${format('reason_server_reply', parts.join(', '))}` : '';
}

// A failure's reason in the page's language, from its code and detail; a code this page does
// not know shows the record's own (English) words.
function reasonText(reason, appName) {
  const detail = reason?.detail && typeof reason.detail === 'object' ? reason.detail : {};
  const collector = Array.isArray(detail.collectors) ? detail.collectors[0] ?? {} : {};
  const collectorName = appName(String(collector.name ?? ''));
  switch (reason?.code) {
    case 'vendor_down': return format('reason_vendor_down', detail.transport_error ?? '');
    case 'proxy_unreachable':
      return format('reason_proxy_unreachable', detail.proxy ?? '', detail.transport_error ?? '');
    case 'proxy_auth': return format('reason_proxy_auth', detail.proxy ?? '');
    case 'proxy_refused': return format('reason_proxy_refused', detail.proxy ?? '', detail.http_status);
    case 'http_status': return format('reason_http_status', detail.http_status) + serverWords(detail);
    case 'refused': return text('reason_refused') + serverWords(detail);
    case 'bad_reply': return text('reason_bad_reply');
    case 'too_big': return format('reason_too_big', sizeText(number(detail.bytes))) + serverWords(detail);
    case 'collector_failed':
      return format('reason_collector_failed', collectorName, collector.exit_status);
    case 'collector_timeout':
      return format('reason_collector_timeout', collectorName, detail.limit_seconds);
    case 'archive_failed': return text('reason_archive_failed');
    case 'deadline': return format('reason_deadline', detail.limit_seconds);
    case 'system': return text('reason_system');
    case 'interrupted': return text('reason_interrupted');
    default:
      return typeof reason?.words === 'string' && reason.words ? reason.words : text('error_system');
  }
}

// A running job's stage in words, with its attempt and percentage where it has them.
function stageText(stage, appName) {
  const attempt = Number.isInteger(stage.attempt) && stage.attempt > 1
    ? ` ${format('stage_attempt', stage.attempt, stage.attempts)}` : '';
  switch (stage.name) {
    case 'collecting': return format('stage_collecting', appName(String(stage.collector ?? '')));
    case 'masking': return text('stage_masking');
    case 'packing': return text('stage_packing');
    case 'checking size': return text('stage_checking_size') + attempt;
    case 'sending':
      return format('stage_sending', `${number(stage.percent)} %`,
        sizeText(number(stage.bytes_total))) + attempt;
    default: return text('stage_queued');
  }
}

function button(key, action) {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = 'quiet';
  element.textContent = text(key);
  element.addEventListener('click', action);
  return element;
}

// signIn: the sign-in section. hooks.appName(id): an application's name for its id;
// hooks.onSent(id): the job of that id was sent; hooks.onEnded(): a job seen running ended (its
// notification follows); hooks.download(api, method, params, onEvent): streams a download to
// the browser, telling onEvent of its start and end; hooks.onList(jobs): the list as last read.
export function createJobs(signIn, hooks) {
  const state = {
    jobs: [],
    maskKinds: {},    // a kind of private data's name → its key, as the last read answered
    seen: null,       // job id → its state at the last read; null before the first read
    notes: {},        // job id → {message, kind}: what the last action on it came to
    busy: new Set(),  // job ids with an action in progress
    items: new Map(), // job id → {key, element}: the item shown and what it was made of
    focus: null,      // {id, label}: the button that had the focus when its item was remade
    timer: null,
    reading: null,    // the read in progress
    again: false,     // a refresh came during the read
  };

  function schedule() {
    clearTimeout(state.timer);
    const running = state.jobs.some((job) => stateOf(job) === 'running');
    state.timer = running && signIn.account() ? setTimeout(refresh, POLL_RUNNING_MS) : null;
  }

  function note(id, message, kind) {
    if (message) state.notes[id] = { message, kind };
    else delete state.notes[id];
    render();
  }

  // Runs a Job method on a job; the list is read again after it, whatever it answered.
  async function act(job, method, doneKey) {
    if (state.busy.has(job.id)) return;
    state.busy.add(job.id);
    delete state.notes[job.id];
    render();
    const reply = await signIn.call(JOB, method, { id: job.id });
    state.busy.delete(job.id);
    if (!signIn.account()) return;
    if (reply.ok) note(job.id, doneKey ? text(doneKey) : '', 'info');
    else note(job.id, errorText(reply.code, JOB_ERRORS), 'error');
    await refresh();
  }

  function download(job) {
    // The name the browser saves it as: the start of the download tells it.
    let name = job.with_logs ? 'debug.dat' : String(job.file?.name ?? '');
    hooks.download(JOB, 'download', { id: job.id }, (event) => {
      if (event.kind === 'start' && event.name) name = event.name;
      if (event.kind === 'start') note(job.id, format('download_saving', name), 'busy');
      else if (event.kind === 'done') note(job.id, format('download_done', name), 'success');
      else if (event.kind === 'cut') note(job.id, format('download_cut', name), 'error');
      else if (event.kind === 'browser') note(job.id, text('download_browser_job'), 'info');
      else if (event.code === api.NOT_SIGNED_IN) signIn.ended();
      else note(job.id, errorText(event.code ?? api.NO_ANSWER, JOB_ERRORS, 'error_download'), 'error');
    });
  }

  function actions(job) {
    const jobState = stateOf(job);
    const row = document.createElement('p');
    row.className = 'actions';
    if (jobState === 'failed' && archiveKept(job)) {
      row.append(button('send_again', () => act(job, 'retry', '')));
    }
    if (jobState === 'failed' && (job.with_logs || job.file)) {
      row.append(button(job.with_logs ? 'send_without_logs' : 'send_without_file',
        () => act(job, 'retry_without_logs', '')));
    }
    if (archiveKept(job)) row.append(button('download_archive', () => download(job)));
    row.append(button('delete_job', () => act(job, 'remove', '')));
    for (const control of row.children) control.disabled = state.busy.has(job.id);
    return row;
  }

  function item(job) {
    const jobState = stateOf(job);
    const element = document.createElement('li');
    element.className = `job ${jobState}`;
    element.dataset.state = jobState;
    element.dataset.job = job.id;
    const head = document.createElement('p');
    const label = document.createElement('span');
    label.className = 'state';
    label.textContent = text(`send_state_${jobState}`);
    const subject = document.createElement('strong');
    subject.textContent = String(job.subject ?? '');
    head.append(label, ' ', subject, ' · ', format('job_sent_by', String(job.account ?? '')), ' ');
    if (Number.isInteger(job.sent_at)) head.append(timeElement(job.sent_at, { dateStyle: 'medium', timeStyle: 'short' }));
    const detail = document.createElement('p');
    detail.className = 'detail';
    if (jobState === 'running') detail.textContent = stageText(job.stage, hooks.appName);
    else if (jobState === 'failed') detail.textContent = reasonText(job.reason, hooks.appName);
    else detail.textContent = job.stage.message ? outsideText(String(job.stage.message)) : text('success_send_form');
    const holds = document.createElement('p');
    holds.className = 'hint';
    const parts = [];
    if (job.with_logs) parts.push(text('job_with_logs'));
    if (job.file) parts.push(format('job_file', String(job.file.name ?? ''), sizeText(number(job.file.size))));
    if (job.masking && typeof job.masking === 'object') {
      parts.push(maskedText(Object.entries(job.masking).map(([name, count]) => [state.maskKinds[name], count])));
    }
    if (typeof job.proxy === 'string' && job.proxy) parts.push(format('job_through_proxy', job.proxy));
    const leftOut = Array.isArray(job.last_check?.left_out) ? job.last_check.left_out : [];
    if (leftOut.length) {
      const named = leftOut.map((file) => {
        const kinds = Array.isArray(file.kinds) ? file.kinds.map(String).map(kindText) : [];
        return `${String(file.name ?? '')} (${kinds.join(', ')})`;
      });
      parts.push(format('job_left_out', named.join('; ')));
    }
    if (job.archive?.removed === 'budget') parts.push(text('job_archive_budget'));
    holds.textContent = parts.join(' · ');
    element.append(head, detail);
    if (parts.length) element.append(holds);
    const kept = state.notes[job.id];
    if (kept) {
      const message = document.createElement('p');
      show(message, kept.message, kept.kind);
      element.append(message);
    }
    if (jobState !== 'running') element.append(actions(job));
    return element;
  }

  // Remakes only the items that changed, so a button keeps its focus while another job runs;
  // a focused button that an item lost (disabled while its action runs) gets it back there.
  function render() {
    const list = $('jobs');
    const focused = document.activeElement;
    const made = state.jobs.map((job) => {
      const key = JSON.stringify([job, state.notes[job.id] ?? null, state.busy.has(job.id),
        currentLanguage()]);
      const old = state.items.get(job.id);
      if (old?.key === key) return { id: job.id, key, element: old.element };
      if (old?.element.contains(focused) && focused.tagName === 'BUTTON') {
        state.focus = { id: job.id, label: focused.textContent };
      }
      return { id: job.id, key, element: item(job) };
    });
    state.items = new Map(made.map((entry) => [entry.id, entry]));
    made.forEach(({ element }, index) => {
      if (list.children[index] !== element) list.insertBefore(element, list.children[index] ?? null);
    });
    while (list.children.length > made.length) list.lastElementChild.remove();
    $('jobs-heading').hidden = state.jobs.length === 0;
    const wanted = state.focus && state.items.get(state.focus.id);
    if (!wanted) return;
    const again = [...wanted.element.querySelectorAll('button:enabled')]
      .find((control) => control.textContent === state.focus.label);
    if (again && document.activeElement === document.body) {
      again.focus();
      state.focus = null;
    }
  }

  // Tells of the jobs that ended since the last read, those that began and ended between two
  // reads too: the form, the notifications and a screen reader.
  function noteChanges(jobs) {
    const ended = [];
    for (const job of jobs) {
      const before = state.seen === null ? stateOf(job) : state.seen.get(job.id) ?? 'running';
      const now = stateOf(job);
      if (now === 'sent') hooks.onSent(job.id);
      if (before === 'running' && now !== 'running') ended.push(job);
    }
    state.seen = new Map(jobs.map((job) => [job.id, stateOf(job)]));
    if (ended.length === 0) return;
    $('jobs-announce').textContent = ended.map((job) =>
      `${text(`send_state_${stateOf(job)}`)}: ${job.subject}`).join('. ');
    hooks.onEnded();
  }

  async function read() {
    const account = signIn.account();
    if (!account) return;
    const reply = await signIn.call(JOB, 'list');
    if (account !== signIn.account()) return;
    if (!reply.ok) {
      show($('jobs-status'), errorText(reply.code, JOB_ERRORS, 'error_jobs_list'), 'error');
      return;
    }
    $('jobs-status').hidden = true;
    const jobs = Array.isArray(reply.data?.jobs)
      ? reply.data.jobs.filter((job) => typeof job?.id === 'string' && job.stage) : [];
    // A job that is gone takes what was noted about it along.
    const ids = new Set(jobs.map((job) => job.id));
    for (const id of Object.keys(state.notes)) if (!ids.has(id)) delete state.notes[id];
    noteChanges(jobs);
    state.jobs = jobs;
    // A record's masking counts go by the kinds' names; the page's texts by their keys.
    const kinds = reply.data?.mask_kinds;
    state.maskKinds = kinds && typeof kinds === 'object' ? kinds : {};
    hooks.onList(jobs);
    render();
  }

  // One read at a time; a refresh asked for during a read reads once more after it, and the
  // next is due a second later while a job runs.
  function refresh() {
    clearTimeout(state.timer);
    if (state.reading) {
      state.again = true;
      return state.reading;
    }
    state.reading = (async () => {
      do {
        state.again = false;
        await read();
      } while (state.again && signIn.account());
    })().finally(() => {
      state.reading = null;
      schedule();
    });
    return state.reading;
  }

  return {
    refresh, render,
    // Stops reading: the account leaves, and the next one starts with the list anew.
    stop() {
      clearTimeout(state.timer);
      state.timer = null;
      state.jobs = [];
      state.seen = null;
      state.notes = {};
      state.focus = null;
      render();
    },
  };
}
