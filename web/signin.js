// Sign-in: who is signed in, the storage kept for that account in this tab, and the module
// calls that bring the sign-in form back when the session is lost.
import * as api from './api.js';
import { $, show } from './dom.js';
import { countText, errorText, format, text } from './texts.js';

const WRONG_PASSWORD = 400;
const LOCKED = 407;
// How long before the session's end the page warns.
const IDLE_WARNING_SECONDS = 60;
const SIGN_IN_ERRORS = { [WRONG_PASSWORD]: 'error_sign_in_wrong', [LOCKED]: 'error_sign_in_locked' };

// hooks.onEnter(data): opens the support center for what login or whoami answered;
// hooks.onLeave(): stops what runs for the account that leaves.
export function createSignIn(hooks) {
  const state = {
    account: null, leftAccount: null, uploadCap: null, lockTimer: null,
    idleSeconds: null, idleTimer: null,
  };
  const storeName = (key) => `kivo-support:${state.account}:${key}`;

  function stored(key, fallback) {
    try {
      return JSON.parse(sessionStorage.getItem(storeName(key))) ?? fallback;
    } catch {
      return fallback;
    }
  }

  function store(key, value) {
    const name = storeName(key);
    if (value === null) sessionStorage.removeItem(name);
    else sessionStorage.setItem(name, JSON.stringify(value));
  }

  // The sign-in form with a message; focus goes to where typing goes on (the password after a
  // wrong one, else the user name).
  function showSignIn(message, focus = 'sign-in-account') {
    $('center').hidden = true;
    $('account').hidden = true;
    $('sign-in').hidden = false;
    show($('sign-in-status'), message ?? '', 'error');
    $(focus).focus();
  }

  // Counts down the wait after too many failed sign-ins, once a second, in a line that is not
  // read out at each change (the alert said it once). Another account may sign in meanwhile.
  function countDown(seconds) {
    clearInterval(state.lockTimer);
    const line = $('sign-in-wait');
    let left = Math.ceil(seconds);
    const tick = () => {
      line.hidden = left <= 0;
      if (left <= 0) clearInterval(state.lockTimer);
      else line.textContent = countText('sign_in_wait', left);
      left -= 1;
    };
    tick();
    state.lockTimer = setInterval(tick, 1000);
  }

  // Warns a minute before the host ends the session for want of requests (the host's
  // idle_timeout, counted from the page's last request), with "Stay signed in"; past it the
  // page says the session ended. Looks each second, sending nothing.
  function watchIdle() {
    clearInterval(state.idleTimer);
    state.idleTimer = setInterval(() => {
      if (!state.account || !state.idleSeconds) return;
      const left = Math.ceil(state.idleSeconds - (Date.now() - api.lastRequestAt()) / 1000);
      const warning = $('idle-warning');
      if (left <= 0) {
        warning.hidden = true;
        ended();
      } else if (left <= IDLE_WARNING_SECONDS) {
        $('idle-left').textContent = countText('idle_left', left);
        if (warning.hidden) {
          warning.hidden = false;
          $('idle-stay').focus();
        }
      } else {
        warning.hidden = true;
      }
    }, 1000);
  }

  // "Stay signed in": a request, which keeps the session alive.
  async function stay() {
    const reply = await call(api.AUTH, 'whoami');
    $('idle-warning').hidden = true;
    if (!reply.ok && reply.code !== api.NOT_SIGNED_IN) {
      show($('page-error'), errorText(reply.code, {}), 'error');
    }
  }

  function leave() {
    clearInterval(state.idleTimer);
    $('idle-warning').hidden = true;
    hooks.onLeave();
    state.leftAccount = state.account;
    state.account = null;
  }

  function ended() {
    if (state.account === null) return;
    leave();
    showSignIn(text('session_ended'));
  }

  // Every module call goes through here: a lost session brings back the sign-in form.
  async function call(apiName, method, params) {
    const reply = await api.call(apiName, method, params);
    if (!reply.ok && reply.code === api.NOT_SIGNED_IN) ended();
    return reply;
  }

  async function submit(event) {
    event.preventDefault();
    const form = event.currentTarget;
    const button = $('sign-in-button');
    button.disabled = true;
    $('sign-in-status').hidden = true;
    clearInterval(state.lockTimer);
    $('sign-in-wait').hidden = true;
    const reply = await api.signIn(form.elements.account.value.trim(), form.elements.passwd.value);
    form.elements.passwd.value = '';
    button.disabled = false;
    if (!reply.ok) {
      showSignIn(errorText(reply.code, SIGN_IN_ERRORS),
        reply.code === WRONG_PASSWORD ? 'sign-in-password' : 'sign-in-account');
      const wait = reply.data?.retry_after;
      if (reply.code === LOCKED && Number.isFinite(wait) && wait > 0) countDown(wait);
      return;
    }
    await hooks.onEnter(reply.data);
  }

  // Shows the support center for the signed-in account that login or whoami answered. False
  // when there is none that may use it.
  async function open(data) {
    if (data?.is_admin === false) {
      await api.signOut();
      showSignIn(text('error_not_admin'));
      return false;
    }
    const account = data?.account;
    state.account = typeof account === 'string' && account ? account : null;
    const cap = data?.upload_cap;
    state.uploadCap = Number.isFinite(cap) && cap > 0 ? cap : null;
    const idle = data?.idle_timeout;
    state.idleSeconds = Number.isFinite(idle) && idle > IDLE_WARNING_SECONDS ? idle : null;
    if (!state.account) {
      showSignIn(text('error_system'));
      return false;
    }
    $('sign-in').hidden = true;
    $('sign-in-status').hidden = true;
    showAccount();
    $('account').hidden = false;
    $('center').hidden = false;
    watchIdle();
    return true;
  }

  function showAccount() {
    $('account-name').textContent = format('signed_in_as', state.account);
  }

  return {
    account: () => state.account,
    // The most bytes the host takes in one request, as sign-in answered; null when not known.
    uploadCap: () => state.uploadCap,
    // Another account than the one whose session ended last.
    leftAnother: () => Boolean(state.leftAccount) && state.leftAccount !== state.account,
    stored, store, call, showSignIn, leave, ended, submit, open, showAccount, stay,
  };
}
