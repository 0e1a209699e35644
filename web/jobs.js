// Support requests that go on in the background, as the jobs the appliance keeps: the same
// list for every tab, session and administrator, read from the appliance (Job list) each
// second while a job runs and otherwise only when something may have changed. Each job shows
// its live stage, or its outcome and the reason in words, and what can be done with it.
import * as api from './api.js';
import { $, createPrompt, enable, show } from './dom.js';
import { createProgress, progressBar } from './progress.js';
import {
  countText, currentLanguage, errorText, format, htmlLang, kindText, outsideText, recordMaskedText,
  setMaskKinds, sizeText, text, timeElement,
} from './texts.js';

const JOB = 'KIVO.Core.SupportForm.Job';
const POLL_RUNNING_MS = 1000;
// The notification tool stamps its own time, a little after the job noted its notification.
const NOTIFIED_WITHIN_S = 10;
// Sentences for the error codes of the Job methods.
const JOB_ERRORS = {
  4702: 'error_token',
  4710: 'error_job_unknown',
  4711: 'error_job_running',
  4712: 'error_job_archive_gone',
  4713: 'error_job_sent',
  4716: 'error_job_ended',
  4717: 'review_not_waiting',
};

const ENDED = new Set(['sent', 'failed']);
// running, review (the archive waits for the user; nothing runs), sent or failed.
const stateOf = (job) => (ENDED.has(job.stage?.name) || job.stage?.name === 'review'
  ? job.stage.name : 'running');
const archiveKept = (job) => job.archive !== null && typeof job.archive === 'object' &&
  !job.archive.removed;
const number = (value) => (Number.isFinite(value) ? value : 0);

// "Its reply: code 7, unknown product." when the support server's reply had a code or a
// message; "" otherwise. The message's own closing stop is dropped: the sentence has one.
function serverWords(detail) {
  const parts = [];
  if (Number.isInteger(detail.server_code)) parts.push(format('reason_code', detail.server_code));
  const message = typeof detail.server_message === 'string'
    ? detail.server_message.trim().replace(/[.!?。]+$/u, '') : '';
  if (message) parts.push(message);
  return parts.length ? ` ${format('reason_server_reply', parts.join(', '))}` : '';
}

// libcurl's words for a connection that failed, as this page's own (in the page's language).
const TRANSPORT_WORDS = [
  [/resolve/i, 'transport_resolve'],
  [/certificate|ssl|tls/i, 'transport_tls'],
  [/time[sd]? ?out/i, 'transport_timeout'],
  [/connect/i, 'transport_connect'],
  [/send|recv|receiv|reset|empty reply/i, 'transport_broken'],
];

function transportText(error) {
  const found = TRANSPORT_WORDS.find(([pattern]) => pattern.test(String(error ?? '')));
  return text(found ? found[1] : 'transport_other');
}

// The collector that failed, when the record names one: the system's, or an application's.
function failedCollector(detail) {
  return Array.isArray(detail.collectors) ? detail.collectors[0] ?? {} : {};
}

const detailOf = (reason) => (reason?.detail && typeof reason.detail === 'object' ? reason.detail : {});

// A failure's reason in the page's language, from its code and detail; a code this page does
// not know shows the record's own (English) words.
function reasonText(reason, appName) {
  const detail = detailOf(reason);
  const collector = failedCollector(detail);
  const collectorName = appName(String(collector.name ?? ''));
  switch (reason?.code) {
    case 'vendor_down': return format('reason_vendor_down', transportText(detail.transport_error));
    case 'proxy_unreachable':
      return format('reason_proxy_unreachable', detail.proxy ?? '', transportText(detail.transport_error));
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
    case 'cancelled': return text('reason_cancelled');
    case 'not_reviewed': return text('reason_not_reviewed');
    default:
      return typeof reason?.words === 'string' && reason.words ? reason.words : text('error_system');
  }
}

// Sending the kept attachment again as it was can succeed: not when the server found it too
// big, since it would be refused again.
const canSendAgain = (job) => stateOf(job) === 'failed' && archiveKept(job) &&
  job.reason?.code !== 'too_big';

// What to do next after a failure, in words that name only the actions the row offers.
function nextStep(job) {
  const code = job.reason?.code;
  const again = canSendAgain(job);
  switch (code) {
    case 'vendor_down': return text(again ? 'next_vendor_down' : 'next_vendor_down_new');
    case 'proxy_unreachable':
    case 'proxy_auth':
    case 'proxy_refused':
      return text(again ? 'next_proxy' : 'next_proxy_new');
    case 'http_status':
    case 'bad_reply':
    case 'deadline':
    case 'system':
    case 'interrupted':
      return text(again ? 'next_later' : 'next_later_new');
    case 'refused': return text('next_refused');
    case 'too_big': return text(job.with_logs ? 'next_too_big_logs' : 'next_too_big_file');
    case 'collector_failed':
    case 'collector_timeout': {
      const name = String(failedCollector(detailOf(job.reason)).name ?? '');
      return text(name === 'obx' || name === '' ? 'next_collector_system' : 'next_collector_app');
    }
    case 'archive_failed': return text('next_archive_failed');
    default: return '';
  }
}

// A running job's stage in words, with its attempt where it is not the first; sending gives the
// words of the bytes sent so far of the whole.
function stageText(stage, appName, sending) {
  const attempt = Number.isInteger(stage.attempt) && stage.attempt > 1
    ? ` ${format('stage_attempt', stage.attempt, stage.attempts)}` : '';
  switch (stage.name) {
    case 'collecting': return format('stage_collecting', appName(String(stage.collector ?? '')));
    case 'masking': return text('stage_masking');
    case 'packing': return text('stage_packing');
    case 'checking size': return text('stage_checking_size') + attempt;
    case 'sending':
      return sending(number(stage.bytes_sent), number(stage.bytes_total)) + attempt;
    default: return text('stage_queued');
  }
}

// A job's button: its label (a text's key, or words), and the job's subject in its accessible
// name, since a list holds many of each.
function button(label, subject, action) {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = 'quiet';
  element.textContent = text(label);
  element.setAttribute('aria-label', `${text(label)}: ${subject}`);
  element.addEventListener('click', action);
  return element;
}

const FILTERS = ['all', 'running', 'failed', 'sent'];
// Shown at first of the jobs the filter lets through, newest first; "Show all" shows the rest.
const LATEST = 10;
// What the appliance keeps of ended jobs (supportform's retention).
const KEPT_JOBS = 100;
const KEPT_DAYS = 30;

// signIn: the sign-in section. hooks.appName(id): an application's name for its id;
// hooks.onSent(id): the job of that id was sent; hooks.onEnded(): a job seen running ended (its
// notification follows); hooks.download(api, method, params, onEvent): streams a download to
// the browser, telling onEvent of its start and end; hooks.onList(jobs): the list as last read;
// hooks.review(id): opens the review of a job whose archive waits in review.
export function createJobs(signIn, hooks) {
  const state = {
    jobs: [],
    kept: null,       // {bytes, budget} of the kept archives, from the last read
    seen: null,       // job id → its state at the last read; null before the first read
    notes: {},        // job id → {message, kind}: what the last action on it came to
    busy: new Set(),  // job ids with an action in progress
    items: new Map(), // job id → {key, element, details, summary, body}: the row shown
    open: new Set(),  // job ids whose details are shown
    sending: new Map(),  // job id → its send's progress (createProgress), while it sends
    filter: 'all',
    showAll: false,
    current: null,    // the job id whose row the Tab key reaches; the arrow keys move it
    focus: null,      // {id, label}: the button that had the focus when its row was remade
    timer: null,
    reading: null,    // the read in progress
    again: false,     // a refresh came during the read
  };
  const confirm = createPrompt($('jobs-confirm'), $('jobs-confirm-yes'), $('jobs-confirm-no'));

  function ask(headingKey, message, yesKey) {
    $('jobs-confirm-heading').textContent = text(headingKey);
    $('jobs-confirm-text').textContent = message;
    $('jobs-confirm-yes').textContent = text(yesKey);
    return confirm();
  }

  function schedule() {
    clearTimeout(state.timer);
    const running = state.jobs.some((job) => stateOf(job) === 'running');
    state.timer = running && signIn.account() ? setTimeout(refresh, POLL_RUNNING_MS) : null;
  }

  function note(id, message, kind) {
    if (message) {
      state.notes[id] = { message, kind };
      state.open.add(id);
    } else {
      delete state.notes[id];
    }
    render();
  }

  const shownJobs = () => {
    const passed = state.jobs.filter((job) => state.filter === 'all' || stateOf(job) === state.filter);
    return { passed, shown: state.showAll ? passed : passed.slice(0, LATEST) };
  };

  // The row that takes the focus after job id is gone: the next one shown, else the one
  // before.
  function neighbour(id) {
    const { shown } = shownJobs();
    const at = shown.findIndex((job) => job.id === id);
    return (shown[at + 1] ?? shown[at - 1])?.id ?? null;
  }

  // Runs a Job method on a job; the list is read again after it, whatever it answered. The
  // focus stays on the job's row, or goes to the next row when the job is removed, unless the
  // user moved on meanwhile.
  async function act(job, method, doneKey) {
    if (state.busy.has(job.id)) return;
    state.busy.add(job.id);
    const target = method === 'remove' ? neighbour(job.id) : job.id;
    delete state.notes[job.id];
    render();
    const reply = await signIn.call(JOB, method, { id: job.id });
    state.busy.delete(job.id);
    if (!signIn.account()) return;
    if (reply.ok) note(job.id, doneKey ? text(doneKey) : '', 'info');
    else note(job.id, errorText(reply.code, JOB_ERRORS), 'error');
    await refresh();
    if (document.activeElement !== document.body) return;
    state.focus = null;
    const row = state.items.get(reply.ok ? target : job.id) ?? state.items.get(target);
    if (row) row.summary.focus();
    else $('jobs-heading').focus();
  }

  // Removes the job; one that keeps an archive only after a yes (the dialog gives the focus
  // back to Delete on a no).
  async function remove(job) {
    if (archiveKept(job) &&
        !(await ask('job_delete_heading', format('job_delete_archive', String(job.subject ?? '')),
          'delete_job'))) {
      return;
    }
    await act(job, 'remove', '');
  }

  // Removes every sent job, after a yes; the list is read again after it.
  async function clearSent() {
    const sent = state.jobs.filter((job) => stateOf(job) === 'sent');
    const yes = sent.length > 0 &&
      await ask('jobs_clear_heading', countText('jobs_clear_text', sent.length), 'jobs_clear');
    if (!yes) return;
    $('jobs-clear').disabled = true;
    let failed = null;
    for (const job of sent) {
      const reply = await signIn.call(JOB, 'remove', { id: job.id });
      if (!signIn.account()) return;
      if (!reply.ok && reply.code !== 4710) failed ??= reply;
    }
    enable($('jobs-clear'), true);
    await refresh();
    if (failed) show($('jobs-status'), errorText(failed.code, JOB_ERRORS), 'error');
    if ($('jobs-clear').hidden) $('jobs-heading').focus();
  }

  function download(job) {
    // The name the browser saves it as: the start of the download tells it.
    let name = job.with_logs ? 'debug.dat' : String(job.file?.name ?? '');
    hooks.download(JOB, 'download', { id: job.id }, (event) => {
      if (event.kind === 'progress') return;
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
    const subject = String(job.subject ?? '');
    const row = document.createElement('p');
    row.className = 'actions';
    if (canSendAgain(job)) row.append(button('send_again', subject, () => act(job, 'retry', '')));
    if (jobState === 'failed' && (job.with_logs || job.file)) {
      row.append(button(job.with_logs ? 'send_without_logs' : 'send_without_file', subject,
        () => act(job, 'retry_without_logs', '')));
    }
    if (archiveKept(job)) {
      // A file alone is the user's own file, with its size; with logs it is the archive.
      const label = job.with_logs ? text('download_archive')
        : format('download_file', sizeText(number(job.archive.size ?? job.file?.size)));
      row.append(button(label, subject, () => download(job)));
    }
    row.append(button('delete_job', subject, () => remove(job)));
    for (const control of row.children) control.disabled = state.busy.has(job.id);
    return row;
  }

  // A running job's one action: its cancel, which answers once the send has stopped.
  function cancelRow(job) {
    const row = document.createElement('p');
    row.className = 'actions';
    const cancel = button('cancel_send', String(job.subject ?? ''), () => act(job, 'cancel', ''));
    cancel.disabled = state.busy.has(job.id);
    row.append(cancel);
    return row;
  }

  // A job waiting in review: open its review, or discard it.
  function reviewRow(job) {
    const row = document.createElement('p');
    row.className = 'actions';
    const subject = String(job.subject ?? '');
    row.append(button('review_open', subject, () => hooks.review(job.id)));
    row.append(button('review_discard', subject, () => act(job, 'discard', 'review_discarded')));
    for (const control of row.children) control.disabled = state.busy.has(job.id);
    return row;
  }

  // The row's summary line: state, subject, who and when, and the stage or the outcome.
  function summaryOf(job) {
    const jobState = stateOf(job);
    const head = document.createElement('span');
    head.className = 'row-head';
    const label = document.createElement('span');
    label.className = 'state';
    label.textContent = text(`send_state_${jobState}`);
    const subject = document.createElement('strong');
    subject.textContent = String(job.subject ?? '');
    head.append(label, ' ', subject, ' · ', format('job_sent_by', String(job.account ?? '')), ' ');
    if (Number.isInteger(job.sent_at)) head.append(timeElement(job.sent_at, { dateStyle: 'medium', timeStyle: 'short' }));
    const detail = document.createElement('span');
    detail.className = 'detail';
    let bar = null;
    if (job.stage?.name !== 'sending') state.sending.delete(job.id);
    if (jobState === 'running') {
      if (job.stage.name === 'sending' && !state.sending.has(job.id)) {
        state.sending.set(job.id, createProgress('stage_sending'));
      }
      detail.textContent = stageText(job.stage, hooks.appName, (sent, total) => {
        const words = state.sending.get(job.id)(sent, total);
        bar = progressBar(sent, total, words);
        return words;
      });
    } else if (jobState === 'review') {
      const until = new Date(Number(job.review?.until) * 1000);
      detail.textContent = format('stage_review', until.toLocaleString(htmlLang()));
    } else if (jobState === 'failed') detail.textContent = reasonText(job.reason, hooks.appName);
    else detail.textContent = job.stage.message ? outsideText(String(job.stage.message)) : text('success_send_form');
    if (bar) return [head, detail, bar];
    const next = jobState === 'failed' ? nextStep(job) : '';
    if (!next) return [head, detail];
    const step = document.createElement('span');
    step.className = 'next';
    step.textContent = next;
    return [head, detail, step];
  }

  // What the row shows when opened: what the job carried, the last action's outcome, and the
  // actions that apply.
  function bodyOf(job) {
    const parts = [];
    const holds = [];
    if (job.with_logs) holds.push(text('job_with_logs'));
    if (job.file) holds.push(format('job_file', String(job.file.name ?? ''), sizeText(number(job.file.size))));
    if (job.masking && typeof job.masking === 'object') {
      holds.push(recordMaskedText(job.masking));
      // Masking covers the logs alone.
      holds.push(text(job.file ? 'masked_sent_file' : 'masked_sent_text'));
    }
    if (typeof job.proxy === 'string' && job.proxy) holds.push(format('job_through_proxy', job.proxy));
    const leftOut = Array.isArray(job.last_check?.left_out) ? job.last_check.left_out : [];
    if (leftOut.length) {
      const named = leftOut.map((file) => {
        const kinds = Array.isArray(file.kinds) ? file.kinds.map(String).map(kindText) : [];
        return `${String(file.name ?? '')} (${kinds.join(', ')})`;
      });
      holds.push(format('job_left_out', named.join('; ')));
    }
    if (job.archive?.removed === 'budget') holds.push(text('job_archive_budget'));
    if (holds.length) {
      const element = document.createElement('p');
      element.className = 'hint';
      element.textContent = holds.join(' · ');
      parts.push(element);
    }
    const kept = state.notes[job.id];
    if (kept) {
      const message = document.createElement('p');
      show(message, kept.message, kept.kind);
      parts.push(message);
    }
    const jobState = stateOf(job);
    parts.push(jobState === 'running' ? cancelRow(job) : jobState === 'review' ? reviewRow(job) : actions(job));
    return parts;
  }

  // Moves the focus among the rows with the arrow keys, Home and End: the list is one stop of
  // the Tab key.
  function onRowKey(event) {
    const rows = [...$('jobs').querySelectorAll('summary')];
    const at = rows.indexOf(event.currentTarget);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rows.length - 1 }[event.key];
    if (to === undefined || !rows[to]) return;
    event.preventDefault();
    rows[to].focus();
  }

  function makeRow(id) {
    const element = document.createElement('li');
    element.dataset.job = id;
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    const body = document.createElement('div');
    body.className = 'job-body';
    details.append(summary, body);
    element.append(details);
    details.open = state.open.has(id);
    details.addEventListener('toggle', () => {
      if (details.open) state.open.add(id);
      else state.open.delete(id);
    });
    summary.addEventListener('keydown', onRowKey);
    summary.addEventListener('focus', () => {
      state.current = id;
      for (const other of $('jobs').querySelectorAll('summary')) other.tabIndex = other === summary ? 0 : -1;
    });
    return { key: null, element, details, summary, body };
  }

  function fill(row, job) {
    const jobState = stateOf(job);
    row.element.className = `job ${jobState}`;
    row.element.dataset.state = jobState;
    row.summary.replaceChildren(...summaryOf(job));
    row.body.replaceChildren(...bodyOf(job));
    row.details.open = state.open.has(job.id);
  }

  // The heading's count, the filter with its counts, "Clear sent jobs", the line of what is
  // kept, and "Show all".
  function renderTools(passed, shown) {
    const count = (name) => state.jobs.filter((job) => name === 'all' || stateOf(job) === name).length;
    const any = state.jobs.length > 0;
    $('jobs-heading').hidden = !any;
    $('jobs-nav').hidden = !any;
    $('jobs-tools').hidden = !any;
    $('jobs-count').textContent = any ? `(${state.jobs.length})` : '';
    const select = $('jobs-filter');
    for (const option of select.options) option.textContent = format(`jobs_filter_${option.value}`, count(option.value));
    select.value = state.filter;
    $('jobs-clear').hidden = count('sent') === 0;
    const kept = $('jobs-kept');
    kept.hidden = !any;
    kept.textContent = format('jobs_kept', KEPT_JOBS, KEPT_DAYS) + (state.kept?.budget > 0
      ? ` ${format('jobs_kept_archives', sizeText(state.kept.bytes), sizeText(state.kept.budget))}` : '');
    $('jobs-empty').hidden = !any || passed.length > 0;
    const more = $('jobs-more');
    $('jobs-more-row').hidden = passed.length <= LATEST;
    more.textContent = state.showAll ? format('jobs_show_latest', LATEST)
      : format('jobs_show_all', passed.length);
    more.setAttribute('aria-expanded', String(shown.length === passed.length));
  }

  // Remakes only the rows that changed, in place, so a row keeps its focus and its open state
  // while another job runs; a focused button that a row lost (disabled while its action runs)
  // gets it back there.
  function render() {
    const list = $('jobs');
    const focused = document.activeElement;
    const { passed, shown } = shownJobs();
    renderTools(passed, shown);
    const made = shown.map((job) => {
      const key = JSON.stringify([job, state.notes[job.id] ?? null, state.busy.has(job.id),
        currentLanguage()]);
      const row = state.items.get(job.id) ?? makeRow(job.id);
      if (row.key !== key) {
        if (row.body.contains(focused) && focused.tagName === 'BUTTON') {
          state.focus = { id: job.id, label: focused.textContent };
        }
        fill(row, job);
        row.key = key;
      }
      return [job.id, row];
    });
    state.items = new Map(made);
    made.forEach(([, { element }], index) => {
      if (list.children[index] !== element) list.insertBefore(element, list.children[index] ?? null);
    });
    while (list.children.length > made.length) list.lastElementChild.remove();
    if (!state.items.has(state.current)) state.current = made[0]?.[0] ?? null;
    for (const [id, row] of made) row.summary.tabIndex = id === state.current ? 0 : -1;
    // A focused button that a row lost gets the focus back there.
    const wanted = state.focus && state.items.get(state.focus.id);
    const again = wanted && [...wanted.body.querySelectorAll('button:enabled')]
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
      // A request waiting in review is with the appliance: it leaves the form too.
      if (now === 'sent' || now === 'review') hooks.onSent(job.id);
      // A review sends no notification: it has not ended.
      if (before === 'running' && now !== 'running' && now !== 'review') ended.push(job);
    }
    state.seen = new Map(jobs.map((job) => [job.id, stateOf(job)]));
    if (ended.length === 0) return;
    $('jobs-announce').textContent = ended.map((job) =>
      `${text(`send_state_${stateOf(job)}`)}: ${job.subject}`).join('. ');
    // A cancel tells no one: no notification is awaited for it.
    if (ended.some((job) => job.reason?.code !== 'cancelled')) hooks.onEnded();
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
    const bytes = reply.data?.kept_bytes;
    const budget = reply.data?.kept_archive_budget;
    state.kept = Number.isFinite(bytes) && Number.isFinite(budget) ? { bytes, budget } : null;
    const jobs = Array.isArray(reply.data?.jobs)
      ? reply.data.jobs.filter((job) => typeof job?.id === 'string' && job.stage) : [];
    // A job that is gone takes what was noted about it along.
    const ids = new Set(jobs.map((job) => job.id));
    for (const id of Object.keys(state.notes)) if (!ids.has(id)) delete state.notes[id];
    noteChanges(jobs);
    state.jobs = jobs;
    // A record's masking counts go by the kinds' names; the page's texts by their keys.
    setMaskKinds(reply.data?.mask_kinds);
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

  function listen() {
    $('jobs-filter').addEventListener('change', (event) => {
      state.filter = FILTERS.includes(event.currentTarget.value) ? event.currentTarget.value : 'all';
      render();
    });
    $('jobs-more').addEventListener('click', () => {
      state.showAll = !state.showAll;
      render();
    });
    $('jobs-clear').addEventListener('click', clearSent);
  }
  listen();

  // The subject of the job whose end sent the notification entry (its text, a time from the
  // noted one on); null for a notification of no job.
  function subjectOf(entry) {
    for (const job of state.jobs) {
      if (job.account !== signIn.account()) continue;
      const noted = Array.isArray(job.notifications) ? job.notifications : [];
      if (noted.some((sent) => sent?.key === entry?.text && entry.time >= sent.time &&
        entry.time - sent.time <= NOTIFIED_WITHIN_S)) return String(job.subject ?? '');
    }
    return null;
  }

  return {
    refresh, render, subjectOf,
    // Stops reading: the account leaves, and the next one starts with the list anew.
    stop() {
      clearTimeout(state.timer);
      state.timer = null;
      state.jobs = [];
      state.seen = null;
      state.notes = {};
      state.open.clear();
      state.focus = null;
      render();
    },
  };
}
