// Notifications: the signed-in account's list, read at sign-in, when the page is shown again,
// and for a while after a background send ended, until its notification is there. Each read is
// a request, and requests keep the session alive: an unattended page must not.
import * as api from './api.js';
import { $ } from './dom.js';
import { format, outsideText, timeElement } from './texts.js';

// After a job ends its notification follows, which on a busy appliance can take a while: read
// each second, this many times at most.
const AWAIT_READS = 60;
const AWAIT_EVERY_MS = 1000;

// signIn: the sign-in section. subjectOf(entry): the subject of the job that sent a
// notification, null for none.
export function createNotifications(signIn, subjectOf = () => null) {
  const state = {
    shown: null,      // how many notifications the list shows; null before the first read
    pollTimer: null,
    polling: null,    // the read in progress
    awaited: 0,       // notifications still to come of jobs that ended
    readsLeft: 0,     // reads left to wait for them
    untied: new Map(), // shown item → its entry, while no job is known to have sent it
  };

  function schedule(delay) {
    clearTimeout(state.pollTimer);
    state.pollTimer = signIn.account() ? setTimeout(poll, delay) : null;
  }

  // One read at a time, so two reads cannot both count the same notifications as new.
  function poll() {
    state.polling ??= read().finally(() => {
      state.polling = null;
      if (state.awaited > 0 && state.readsLeft > 0) {
        state.readsLeft -= 1;
        schedule(AWAIT_EVERY_MS);
      }
    });
    return state.polling;
  }

  function item(entry, fresh) {
    const element = document.createElement('li');
    const head = document.createElement('p');
    const title = document.createElement('strong');
    title.textContent = outsideText(String(entry?.title ?? ''));
    head.append(title);
    if (Number.isInteger(entry?.time)) {
      head.append(' · ', timeElement(entry.time, { dateStyle: 'medium', timeStyle: 'medium' }));
    }
    const body = document.createElement('p');
    body.textContent = outsideText(String(entry?.text ?? ''));
    element.append(head, body);
    state.untied.set(element, entry);
    if (fresh) element.className = 'new';
    return element;
  }

  // Names the job beside each shown notification whose job is now known: a notification can
  // be read before the jobs list has the record that noted it.
  function tie() {
    for (const [element, entry] of state.untied) {
      const subject = subjectOf(entry);
      if (subject === null) continue;
      const line = document.createElement('p');
      line.className = 'hint';
      line.textContent = format('notification_job', subject);
      element.append(line);
      state.untied.delete(element);
    }
  }

  async function read() {
    const account = signIn.account();
    if (!account) return;
    const reply = await api.notifications(account);
    if (account !== signIn.account()) return;
    if (!reply.ok) {
      if (reply.code === api.NOT_SIGNED_IN) signIn.ended();
      return;
    }
    const { list } = reply;
    if (state.shown !== null && list.length > state.shown) {
      state.awaited = Math.max(0, state.awaited - (list.length - state.shown));
    }
    if (list.length === state.shown) {
      tie();
      return;
    }
    const shownList = $('notifications');
    for (const entry of shownList.querySelectorAll('li.new')) entry.className = '';
    // Only added entries go into the live list, so a screen reader reads out just those.
    const grown = state.shown !== null && list.length > state.shown;
    const first = grown ? state.shown : 0;
    if (!grown) state.untied.clear();
    const items = list.slice(first).map((entry) => item(entry, grown));
    if (grown) shownList.prepend(...items.reverse());
    else shownList.replaceChildren(...items.reverse());
    $('notifications-empty').hidden = list.length > 0;
    state.shown = list.length;
    tie();
  }

  return {
    poll,
    // A job ended: its notification is read as soon as it is there.
    awaitOne() {
      state.awaited += 1;
      state.readsLeft = AWAIT_READS;
      poll();
    },
    // Stops reading: the account leaves, and the next one starts with a fresh list.
    stop() {
      clearTimeout(state.pollTimer);
      state.pollTimer = null;
      state.shown = null;
      state.awaited = 0;
      state.untied.clear();
    },
    // The next read shows the whole list anew (in another language, say).
    redraw() {
      state.shown = null;
    },
  };
}
