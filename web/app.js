// The support center page: sign-in, device facts, the support request and the jobs it
// started, notifications, log download and the remote support switch. Each section is a
// module holding its own state; this one makes them, hands each what it needs, and runs the
// steps that cross them (entering, signing out, another language).
import * as api from './api.js';
import { createChannel } from './channel.js';
import { $, show } from './dom.js';
import { createDownload, onDownloadFrame } from './download.js';
import { createJobs } from './jobs.js';
import { createLookup } from './lookup.js';
import { createNotifications } from './notifications.js';
import { createReview } from './review.js';
import { createRequest, showFileCap, showFileSize, syncAttachLog } from './request.js';
import { createSignIn } from './signin.js';
import {
  chooseLanguage, currentLanguage, errorText, loadTexts, rememberLanguage, renderLanguages, text,
} from './texts.js';

const signIn = createSignIn({
  onEnter: (data) => enter(data),
  onLeave: () => {
    notifications.stop();
    jobs.stop();
    request.stop();
    review.close();
  },
});
const request = createRequest(signIn, () => jobs.refresh());
const notifications = createNotifications(signIn, (entry) => jobs.subjectOf(entry));
const download = createDownload(signIn);
const lookup = createLookup(signIn);
const review = createReview(signIn, () => jobs.refresh());
const jobs = createJobs(signIn, {
  onList: lookup.setJobs,
  review: (id) => review.open(id),
  appName: download.appName,
  onSent: (id) => request.delivered(id),
  onEnded: () => notifications.awaitOne(),
  download: download.save,
});
const channel = createChannel(signIn, download.renderApps);

// Opens the support center for the signed-in account that login or whoami answered.
async function enter(data) {
  if (!(await signIn.open(data))) return;
  if (await channel.refresh(true, { ui_lang: currentLanguage() })) {
    $('remote-switch').disabled = false;
  } else if (signIn.account()) {
    show($('page-error'), text('error_no_answer'), 'error');
  }
  if (!signIn.account()) return;
  // Another account than the one whose session ended does not see what that one typed.
  if (signIn.leftAnother()) $('request-form').reset();
  request.restoreDraft();
  syncAttachLog();
  showFileCap(signIn.uploadCap());
  showFileSize(signIn.uploadCap());
  await request.refreshTimestamp();
  await jobs.refresh();
  await notifications.poll();
}

async function signOut() {
  // What was typed stays on a shared browser only while its account is signed in.
  signIn.store('draft', null);
  signIn.store('sent_job', null);
  signIn.leave();
  await api.signOut();
  for (const form of [$('request-form'), $('sign-in-form')]) form.reset();
  syncAttachLog();
  showFileSize();
  showFileCap(null);
  $('notifications').replaceChildren();
  signIn.showSignIn('');
}

async function switchLanguage(event) {
  const lang = event.currentTarget.value;
  if (!(await loadTexts(lang))) return;
  rememberLanguage(lang);
  if (signIn.account()) {
    // The application names come in the session's language.
    await channel.refresh(true, { ui_lang: lang });
    signIn.showAccount();
    showFileCap(signIn.uploadCap());
    showFileSize(signIn.uploadCap());
    jobs.render();
    notifications.redraw();
    await notifications.poll();
  }
}

function listen() {
  $('lang-select').addEventListener('change', switchLanguage);
  $('sign-in-form').addEventListener('submit', signIn.submit);
  $('sign-out').addEventListener('click', signOut);
  $('idle-stay').addEventListener('click', signIn.stay);
  const form = $('request-form');
  form.addEventListener('submit', request.send);
  form.addEventListener('input', request.saveDraft);
  form.addEventListener('change', request.saveDraft);
  $('req-attach-log').addEventListener('change', syncAttachLog);
  $('req-file').addEventListener('change', () => showFileSize(signIn.uploadCap()));
  $('req-stop').addEventListener('click', request.stop);
  $('req-cancel').addEventListener('click', request.stop);
  $('download-button').addEventListener('click', download.download);
  $('download-cancel').addEventListener('click', download.cancel);
  $('download-frame').addEventListener('load', onDownloadFrame);
  $('lookup-form').addEventListener('submit', lookup.lookUp);
  $('remote-switch').addEventListener('change', channel.switchChannel);
  $('remote-retry').addEventListener('click', channel.switchOff);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && signIn.account()) {
      jobs.refresh();
      notifications.poll();
    }
  });
}

async function start() {
  download.prepare();
  const languages = (await api.languages()) ?? [{ code: 'enu', name: 'English' }];
  await loadTexts(chooseLanguage(languages));
  renderLanguages(languages);
  listen();

  const me = await api.whoami();
  if (me.ok) await enter(me.data);
  else signIn.showSignIn(me.code === api.NOT_SIGNED_IN ? '' : errorText(me.code, {}));
  document.body.dataset.ready = 'true';
}

start();
