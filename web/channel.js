// Remote support: the switch of the support channel and what Service get reports of it.
import { $, enable, show } from './dom.js';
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

// Switching on opens the device to the vendor: it needs a yes first.
function confirmSwitchOn() {
  const dialog = $('remote-confirm');
  return new Promise((resolve) => {
    const answer = (yes) => () => {
      dialog.removeEventListener('close', onClose);
      dialog.close();
      resolve(yes);
    };
    const onClose = () => resolve(false);
    dialog.addEventListener('close', onClose, { once: true });
    $('remote-confirm-on').onclick = answer(true);
    $('remote-confirm-cancel').onclick = answer(false);
    dialog.showModal();
  });
}

// signIn: the sign-in section, for the module's calls; renderApps(apps): shows the application
// list that Service get answers.
export function createChannel(signIn, renderApps) {
  // Service get; renders the application list too when asked. False when it got no answer.
  async function refresh(withApps, extra = {}) {
    const reply = await signIn.call(SERVICE, 'get', extra);
    if (!reply.ok) {
      if (reply.code === NOT_ADMIN) show($('page-error'), text('error_not_admin'), 'error');
      return false;
    }
    if (withApps) renderApps(Array.isArray(reply.data?.app_list) ? reply.data.app_list : []);
    renderChannel(reply.data);
    return true;
  }

  async function switchChannel(event) {
    const box = event.currentTarget;
    const wanted = box.checked;
    $('remote-status').hidden = true;
    if (wanted) {
      box.checked = false;
      const yes = await confirmSwitchOn();
      box.focus();
      if (!yes) return;
      box.checked = true;
    }
    box.disabled = true;
    const reply = await signIn.call(SERVICE, 'set', { enable_support_channel: wanted });
    // The switch shows what the appliance says, whatever was asked: a relay that did not
    // follow is a failed switch too, even when the call succeeded.
    if (!(await refresh(false))) {
      box.checked = !wanted;
      show($('remote-status'), text('error_no_answer'), 'error');
    } else if (!reply.ok || box.checked !== wanted) {
      show($('remote-status'), errorText(reply.ok ? null : reply.code, {}, 'error_remote_switch'),
        'error');
    }
    enable(box, true);
  }

  return { refresh, switchChannel };
}
