// Review before sending: a job whose archive waits in review (Job contents, read, exclude,
// send, discard). The archive shows as a tree of folders and files with their sizes, a file's
// text as it will be sent is read a piece at a time with its stand-ins marked, ticked files
// and folders are left out (the appliance makes the archive again), then Send or Discard.
import { $, enable, show } from './dom.js';
import { errorText, format, recordMaskedText, sizeText, text } from './texts.js';

const JOB = 'KIVO.Core.SupportForm.Job';
// One read's bytes; the appliance gives at most 256 KiB a call.
const READ_BYTES = 64 * 1024;
const SENTENCES = {
  4710: 'error_job_unknown',
  4717: 'review_not_waiting',
  4718: 'review_bad_file',
};
// What masking put in place of a value: the stand-ins' shapes and the mark of secrets.
const STAND_IN = /\[masked\]|\b(?:host-\d+|user-\d+|email-\d+@masked\.invalid|198\.1[89]\.\d{1,3}\.\d{1,3}|2001:db8(?::[0-9a-f]{0,4}){1,7}|02:00:00(?::[0-9a-f]{2}){3})\b/gi;

// The archive's names as a tree: a folder is {folders: Map, files: [], size}.
function treeOf(files) {
  const top = { folders: new Map(), files: [], size: 0 };
  for (const file of files) {
    const parts = String(file.name).split('/');
    let folder = top;
    folder.size += Number(file.size) || 0;
    for (const part of parts.slice(0, -1)) {
      if (!folder.folders.has(part)) folder.folders.set(part, { folders: new Map(), files: [], size: 0 });
      folder = folder.folders.get(part);
      folder.size += Number(file.size) || 0;
    }
    folder.files.push(file);
  }
  return top;
}

// text with each stand-in in a mark element.
function markedText(piece) {
  const fragment = document.createDocumentFragment();
  let at = 0;
  for (const match of piece.matchAll(STAND_IN)) {
    fragment.append(piece.slice(at, match.index));
    const mark = document.createElement('mark');
    mark.textContent = match[0];
    fragment.append(mark);
    at = match.index + match[0].length;
  }
  fragment.append(piece.slice(at));
  return fragment;
}

// signIn: the sign-in section; onChange(): the job was sent or discarded (the list reads again).
export function createReview(signIn, onChange) {
  const state = { id: null, reading: null, next: null };

  function close() {
    state.id = null;
    $('review').hidden = true;
  }

  function tick(box) {
    // A folder ticked leaves out all below it.
    for (const inner of box.closest('li').querySelectorAll('input[type=checkbox]')) inner.checked = box.checked;
  }

  function entry(name, path, size, folder) {
    const item = document.createElement('li');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.dataset.path = path;
    box.setAttribute('aria-label', format('review_leave_out', path));
    box.addEventListener('change', () => tick(box));
    const label = folder ? document.createElement('span') : document.createElement('button');
    label.textContent = folder ? `${name}/` : name;
    if (!folder) {
      label.type = 'button';
      label.className = 'quiet';
      label.addEventListener('click', () => readFile(path, 0));
    }
    item.append(box, ' ', label, ' ', sizeText(size));
    return item;
  }

  function listOf(folder, prefix) {
    const list = document.createElement('ul');
    list.className = 'review-tree';
    for (const [name, inner] of [...folder.folders].sort(([a], [b]) => a.localeCompare(b))) {
      const item = entry(name, prefix + name, inner.size, true);
      item.append(listOf(inner, `${prefix + name}/`));
      list.append(item);
    }
    for (const file of folder.files) {
      const name = String(file.name);
      list.append(entry(name.slice(name.lastIndexOf('/') + 1), name, Number(file.size) || 0, false));
    }
    return list;
  }

  async function load() {
    const reply = await signIn.call(JOB, 'contents', { id: state.id });
    if (!reply.ok) {
      show($('review-status'), errorText(reply.code, SENTENCES), 'error');
      return false;
    }
    const data = reply.data;
    const files = Array.isArray(data.files) ? data.files : [];
    $('review-tree').replaceChildren(listOf(treeOf(files), ''));
    const facts = [format('review_summary', files.length, sizeText(Number(data.size) || 0))];
    if (data.masking && typeof data.masking === 'object') {
      facts.push(recordMaskedText(data.masking));
    }
    const leftOut = Array.isArray(data.left_out) ? data.left_out.map(String) : [];
    if (leftOut.length) facts.push(format('review_left_out', leftOut.join(', ')));
    $('review-facts').textContent = facts.join(' · ');
    return true;
  }

  async function readFile(path, offset) {
    state.reading = path;
    const reply = await signIn.call(JOB, 'read', { id: state.id, path, offset, length: READ_BYTES });
    if (state.reading !== path) return;
    if (!reply.ok) {
      show($('review-status'), errorText(reply.code, SENTENCES), 'error');
      return;
    }
    $('review-file').textContent = format('review_file', path, sizeText(Number(reply.data.size) || 0));
    const shown = $('review-text');
    if (offset === 0) shown.replaceChildren();
    shown.append(markedText(String(reply.data.text ?? '')));
    shown.hidden = false;
    state.next = Number.isFinite(reply.data.next) ? reply.data.next : null;
    $('review-more').hidden = state.next === null;
  }

  // The ticked names, a folder's alone when it is ticked whole.
  function ticked() {
    const names = [];
    for (const box of $('review-tree').querySelectorAll('input[type=checkbox]:checked')) {
      const path = box.dataset.path;
      if (!names.some((name) => path.startsWith(`${name}/`))) names.push(path);
    }
    return names;
  }

  async function act(button, method, params, doneKey) {
    const hadFocus = document.activeElement === button;
    button.disabled = true;
    const reply = await signIn.call(JOB, method, { id: state.id, ...params });
    enable(button, hadFocus);
    if (!reply.ok) {
      show($('review-status'), errorText(reply.code, SENTENCES), 'error');
      return false;
    }
    show($('review-status'), text(doneKey), 'info');
    return true;
  }

  async function exclude() {
    const paths = ticked();
    if (!paths.length) {
      show($('review-status'), text('review_none_ticked'), 'warning');
      return;
    }
    if (await act($('review-exclude'), 'exclude', { paths }, 'review_excluded')) {
      $('review-text').hidden = true;
      $('review-more').hidden = true;
      $('review-file').textContent = '';
      await load();
    }
  }

  async function finish(method, doneKey) {
    if (await act($(`review-${method}`), method, {}, doneKey)) {
      close();
      onChange();
    }
  }

  $('review-more').addEventListener('click', () => readFile(state.reading, state.next));
  $('review-exclude').addEventListener('click', exclude);
  $('review-send').addEventListener('click', () => finish('send', 'review_sent'));
  $('review-discard').addEventListener('click', () => finish('discard', 'review_discarded'));
  $('review-close').addEventListener('click', close);

  return {
    // Opens the review of job id.
    async open(id) {
      state.id = id;
      state.reading = null;
      $('review-text').hidden = true;
      $('review-more').hidden = true;
      $('review-file').textContent = '';
      $('review-status').hidden = true;
      $('review').hidden = false;
      if (await load()) $('review-heading').focus();
    },
    close,
  };
}
