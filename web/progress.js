// A transfer's progress in words and as a bar: the bytes so far of the whole, and the time left
// at the rate seen since the transfer was first seen.
import { countText, format, sizeText } from './texts.js';

// The time left in the largest unit that fits, rounded up: "12 seconds left", "3 minutes left".
function timeLeftText(seconds) {
  if (seconds < 60) return countText('left_seconds', Math.max(1, Math.ceil(seconds)));
  if (seconds < 2 * 3600) return countText('left_minutes', Math.ceil(seconds / 60));
  return countText('left_hours', Math.ceil(seconds / 3600));
}

// Follows one transfer: each call gives the bytes so far and the whole, and answers its words.
// key names the phase ("upload_progress": the browser to the appliance, "stage_sending": the
// appliance to support), a text of the bytes so far and the whole.
export function createProgress(key) {
  let first = null;  // {at, sent}: when the transfer was first seen, and how far it was then
  return (sent, total) => {
    const now = Date.now();
    if (first === null || sent < first.sent) first = { at: now, sent };
    const words = format(key, sizeText(sent), sizeText(total));
    const rate = (sent - first.sent) / ((now - first.at) / 1000);
    if (!(rate > 0) || sent >= total) return words;
    return `${words}, ${timeLeftText((total - sent) / rate)}`;
  };
}

// A bar of sent out of total, named by the words of its progress.
export function progressBar(sent, total, words) {
  const bar = document.createElement('progress');
  updateBar(bar, sent, total, words);
  return bar;
}

export function updateBar(bar, sent, total, words) {
  bar.max = total > 0 ? total : 1;
  bar.value = Math.min(sent, bar.max);
  bar.setAttribute('aria-label', words);
}
