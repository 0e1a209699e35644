// Background sends: each send with an attachment is an item, pending until a notification
// tells its outcome, kept in this tab's storage for the signed-in account.
import { $ } from './dom.js';
import { formFields, putFields, sameRequest, showFileSize } from './request.js';
import { outsideText, text, timeElement } from './texts.js';

const TITLE_KEY = 'support_center:title';
// Polls often while a send waits for its outcome, for up to an hour.
export const POLL_PENDING_MS = 1000;
const PENDING_POLL_LIMIT_S = 3600;

// The module's outcome texts: free text of the support server or its success key mean sent;
// its error keys mean not sent.
const isFailure = (value) => value.startsWith('support_center:error_');

function sendButton(key, action) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'quiet';
  button.textContent = text(key);
  button.addEventListener('click', action);
  return button;
}

// signIn: the sign-in section; request: the request section, which takes a delivered request
// out of the form; onPending(): a send now waits for its outcome.
export function createSends(signIn, request, onPending) {
  const state = {
    sends: [],   // {id, subject, sentAt, withLogs, state, text, notice, fields}
    about: {},   // notification index → the subject of the send it answered
    memory: {},  // send id → {file, password}: what cannot go into storage
  };

  function persist() {
    signIn.store('sends', state.sends);
    signIn.store('about', state.about);
  }

  function add(fields, memory, sentAt) {
    const id = `${Date.now()}-${state.sends.length}`;
    state.sends.push({
      id, subject: fields.subject.trim(), sentAt, withLogs: fields.attach_log,
      state: 'pending', text: '', notice: null, fields,
    });
    state.memory[id] = memory;
    persist();
    render();
    onPending();
  }

  // Puts a send's request back into the form and sends it again, with or without logs.
  function resend(send, withLogs) {
    if ($('req-send').disabled) return;
    const form = $('request-form');
    putFields(form, withLogs ? send.fields : { ...send.fields, attach_log: false, pkg_id: '',
      mask_private: false });
    const memory = state.memory[send.id];
    if (memory?.file) {
      const files = new DataTransfer();
      files.items.add(memory.file);
      form.elements.attach_file.files = files.files;
    }
    if (memory?.password) form.elements.my_vy_password.value = memory.password;
    showFileSize();
    dismiss(send);
    form.requestSubmit($('req-send'));
  }

  function dismiss(send) {
    state.sends = state.sends.filter((other) => other !== send);
    delete state.memory[send.id];
    persist();
    render();
  }

  function item(send) {
    const element = document.createElement('li');
    element.className = `send ${send.state}`;
    element.dataset.state = send.state;
    const head = document.createElement('p');
    const subject = document.createElement('strong');
    subject.textContent = send.subject;
    const sendState = document.createElement('span');
    sendState.className = 'state';
    sendState.textContent = text(`send_state_${send.state}`);
    head.append(sendState, ' ', subject, ' · ', text('sent_at'), ' ');
    if (Number.isInteger(send.sentAt)) head.append(timeElement(send.sentAt, { timeStyle: 'short' }));
    const detail = document.createElement('p');
    detail.className = 'detail';
    detail.textContent = send.state === 'pending' ? text('send_pending') : outsideText(send.text);
    element.append(head, detail);
    if (send.state !== 'pending') {
      const actions = document.createElement('p');
      actions.className = 'actions';
      if (send.state === 'failed') {
        actions.append(sendButton('send_again', () => resend(send, true)));
        if (send.withLogs) actions.append(sendButton('send_without_logs', () => resend(send, false)));
      }
      actions.append(sendButton('dismiss', () => dismiss(send)));
      element.append(actions);
    }
    return element;
  }

  function render() {
    $('sends').replaceChildren(...state.sends.map(item));
    $('sends-heading').hidden = state.sends.length === 0;
  }

  // Gives each pending send, oldest first, the first notification about the support form that
  // came at or after its sending and that no other send has taken.
  function match(list) {
    const taken = new Set(state.sends.map((send) => send.notice).filter((n) => n !== null));
    let changed = false;
    for (const send of state.sends) {
      if (send.state !== 'pending') continue;
      const index = list.findIndex((entry, i) => !taken.has(i) && entry?.title === TITLE_KEY &&
        Number.isInteger(entry.time) && entry.time >= send.sentAt);
      if (index < 0) continue;
      taken.add(index);
      const value = String(list[index].text ?? '');
      Object.assign(send, { notice: index, text: value, state: isFailure(value) ? 'failed' : 'sent' });
      state.about[index] = send.subject;
      // A request known to be delivered leaves the form, unless the form holds another by now.
      const form = $('request-form');
      if (send.state === 'sent' && sameRequest(formFields(form), send.fields)) request.reset(form);
      changed = true;
    }
    if (changed) {
      persist();
      render();
    }
  }

  function awaitingOutcome() {
    const now = Date.now() / 1000;
    return state.sends.some((send) => send.state === 'pending' &&
      !(send.sentAt < now - PENDING_POLL_LIMIT_S));
  }

  return {
    add, render, match, awaitingOutcome,
    // The subject of the send that notification index answered, if any.
    aboutNotice: (index) => state.about[index],
    // Takes the account's sends from storage.
    load() {
      state.sends = signIn.stored('sends', []);
      state.about = signIn.stored('about', {});
    },
    // Drops the files and passwords kept for another account's sends.
    forgetMemory() {
      state.memory = {};
    },
  };
}
