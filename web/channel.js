// Remote support: the switch of the support channel and what Service get reports of it.
import { $, createPrompt, enable, show } from './dom.js';
import { NOT_ADMIN, errorText, format, htmlLang, text } from './texts.js';

const SERVICE = 'KIVO.Core.SupportForm.Service';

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

// Neither on nor off is known. The switch stays on, as remote support may still be: moving it
// switches off.
function renderUnknown() {
  $('remote-switch').checked = true;
  $('remote-state').textContent = text('remote_unknown');
  $('remote-until').replaceChildren('—');
}

// signIn: the sign-in section, for the module's calls; renderApps(apps): shows the application
// list that Service get answers.
export function createChannel(signIn, renderApps) {
  // Switching on opens the device to the vendor: it needs a yes first.
  const confirmSwitchOn = createPrompt($('remote-confirm'), $('remote-confirm-on'),
    $('remote-confirm-cancel'));

  // Service get: {ok, data}. Renders the application list too when asked.
  async function read(withApps, extra = {}) {
    const reply = await signIn.call(SERVICE, 'get', extra);
    if (!reply.ok) {
      if (reply.code === NOT_ADMIN) show($('page-error'), text('error_not_admin'), 'error');
      return reply;
    }
    if (withApps) renderApps(Array.isArray(reply.data?.app_list) ? reply.data.app_list : []);
    return reply;
  }

  // Service get reports off whenever it cannot read the relay's state (and "on" only when it
  // read exactly that), so after a switch-off that failed its "off" is not believed: the state
  // stays unknown until a switch-off succeeds or the relay is read on.
  let unknown = false;

  function showRead(data) {
    if (unknown && data?.enable_support_channel !== true) {
      renderUnknown();
    } else {
      unknown = false;
      renderChannel(data);
    }
  }

  // Service get, shown; false when it got no answer.
  async function refresh(withApps, extra = {}) {
    const reply = await read(withApps, extra);
    if (reply.ok) showRead(reply.data);
    return reply.ok;
  }

  // The failure's sentence, and "Try again" (switch off) while remote support may be on.
  function showOutcome(message, offerOff) {
    if (message) show($('remote-status'), message, 'error');
    else $('remote-status').hidden = true;
    $('remote-retry-row').hidden = !offerOff;
  }

  // Asks for the channel on or off, then shows only what the appliance says after it.
  async function apply(wanted) {
    const box = $('remote-switch');
    const retry = $('remote-retry');
    const hadFocus = document.activeElement;
    $('remote-status').hidden = true;
    box.disabled = true;
    retry.disabled = true;
    const reply = await signIn.call(SERVICE, 'set', { enable_support_channel: wanted });
    if (!wanted) unknown = !reply.ok;
    const after = await read(false);
    const on = after.ok && after.data?.enable_support_channel === true;
    if (!after.ok) {
      // No word since the switch: it may be on.
      unknown = true;
      renderUnknown();
      showOutcome(wanted || reply.ok ? errorText(after.code, {})
        : text('error_remote_off_unknown'), true);
    } else {
      showRead(after.data);
      const failed = !reply.ok || on !== wanted;
      let message = '';
      if (failed && wanted) message = errorText(reply.ok ? null : reply.code, {}, 'error_remote_switch');
      else if (failed) message = text(unknown ? 'error_remote_off_unknown' : 'error_remote_still_on');
      showOutcome(message, unknown || (failed && !wanted));
    }
    enable(box, hadFocus === box);
    enable(retry, hadFocus === retry);
    if (hadFocus === retry && $('remote-retry-row').hidden) box.focus();
  }

  async function switchChannel(event) {
    const box = event.currentTarget;
    const wanted = box.checked;
    if (wanted) {
      box.checked = false;
      const yes = await confirmSwitchOn();
      box.focus();
      if (!yes) return;
      box.checked = true;
    }
    await apply(wanted);
  }

  return { refresh, switchChannel, switchOff: () => apply(false) };
}
