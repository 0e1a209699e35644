// The page's texts: the language chosen, its text table, and the sentences, sizes and times
// written in it. The table and the language are this module's own; the rest of the page reads
// them through the functions below.
import * as api from './api.js';
import { $ } from './dom.js';

const SECTION = 'support_center';
// Browser language tags to the appliance's language codes, used only for codes with a table.
const LANGUAGE_CODES = { en: 'enu', de: 'ger', fr: 'fre' };
const HTML_LANG = { enu: 'en', ger: 'de', fre: 'fr' };
const LANG_STORE = 'kivo-support:lang';
// The host's codes that any section may meet.
export const NOT_ADMIN = 105;
// Host refusals that any call may meet: every place for long work taken, a body past the cap.
const HOST_ERRORS = { 106: 'error_busy', 413: 'error_too_large' };

const shown = { lang: 'enu', table: {} };

export const currentLanguage = () => shown.lang;

// A UI text by "section:key", or by key alone within the support center's section. Unknown
// keys show as they are.
export function text(key) {
  const [section, name] = key.includes(':') ? key.split(':', 2) : [SECTION, key];
  const found = shown.table[section]?.[name];
  return typeof found === 'string' ? found : key;
}

// A text with each "%s" replaced by the next value.
export function format(key, ...values) {
  let index = 0;
  return text(key).replace(/%s/g, () => String(values[index++] ?? ''));
}

// A text of a count in the language's plural form: key_one, key_few, ... as the language's
// rules name them, key_other for any form the table lacks; "%s" is the count.
export function countText(key, count) {
  const name = `${key}_${new Intl.PluralRules(htmlLang()).select(count)}`;
  return format(text(name) === name ? `${key}_other` : name, number(count));
}

// A text from the appliance or the support server: a "section:key" is looked up, anything else
// is free text and shows as it is (a server message "send" is not the page's button label).
export function outsideText(value) {
  return value.includes(':') ? text(value) : value;
}

export function errorText(code, sentences, fallback = 'error_system') {
  if (code === api.NO_ANSWER) return text('error_no_answer');
  if (code === NOT_ADMIN) return text('error_not_admin');
  return text(sentences[code] ?? HOST_ERRORS[code] ?? fallback);
}

export const htmlLang = () => HTML_LANG[shown.lang] ?? 'en';

// The kinds of identifiers the appliance names in English (the last check, the mappings), as
// their texts' keys.
const KINDS = {
  'host name': 'check_host', 'user name': 'check_user', 'IPv4 address': 'check_ipv4',
  'IPv6 address': 'check_ipv6', 'MAC address': 'check_mac', 'online account name': 'check_account',
  'e-mail address': 'check_email',
};

// A kind of identifier in the page's language; one the page does not know as it came.
export function kindText(kind) {
  return KINDS[kind] ? text(KINDS[kind]) : kind;
}

// What masking replaced in an archive, from [kind, count] pairs ("ipv4", 3), as a sentence.
export function maskedText(counts) {
  const kinds = counts.filter(([kind, count]) => kind && Number(count) > 0)
    .map(([kind, count]) => countText(`masked_${kind}`, Number(count)));
  const list = new Intl.ListFormat(htmlLang(), { type: 'conjunction' }).format(kinds);
  return format('download_masked', kinds.length ? list : text('masked_none'));
}

// The kinds of private data, name (as masking.txt and the records say it) → the key of the
// page's texts, as the appliance's last Job list answered them.
let recordKinds = {};
export function setMaskKinds(kinds) {
  recordKinds = kinds && typeof kinds === 'object' ? kinds : {};
}

// A job record's masking counts, named by kind, in words.
export function recordMaskedText(masking) {
  return maskedText(Object.entries(masking).map(([name, count]) => [recordKinds[name], count]));
}

const number = (value) => new Intl.NumberFormat(htmlLang(), { maximumFractionDigits: 1 }).format(value);
const BINARY_UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

// Bytes in bytes, or in KiB, MiB, GiB or TiB (powers of 1024), one decimal at most.
export function sizeText(bytes) {
  if (!(bytes >= 1024)) return countText('size_bytes', bytes);
  let value = bytes;
  let unit = -1;
  while (value >= 1024 && unit < BINARY_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${number(value)}\u00a0${BINARY_UNITS[unit]}`;
}

export function timeElement(seconds, options) {
  const element = document.createElement('time');
  const date = new Date(seconds * 1000);
  element.dateTime = date.toISOString();
  element.textContent = date.toLocaleString(htmlLang(), options);
  return element;
}

// The stored choice, ?lang=, then the browser's languages; only codes that have a table.
export function chooseLanguage(languages) {
  const codes = languages.map((language) => language.code);
  const wanted = [localStorage.getItem(LANG_STORE), new URLSearchParams(location.search).get('lang')];
  for (const tag of navigator.languages ?? [navigator.language]) {
    wanted.push(LANGUAGE_CODES[String(tag).toLowerCase().split('-')[0]]);
  }
  return wanted.find((code) => code && codes.includes(code)) ??
    (codes.includes('enu') ? 'enu' : codes[0] ?? 'enu');
}

export function rememberLanguage(lang) {
  localStorage.setItem(LANG_STORE, lang);
}

export function renderLanguages(languages) {
  const select = $('lang-select');
  select.replaceChildren(...languages.map((language) =>
    new Option(typeof language.name === 'string' ? language.name : language.code,
      language.code, false, language.code === shown.lang)));
}

export async function loadTexts(lang) {
  const found = await api.texts(lang);
  if (!found) return false;
  shown.lang = lang;
  shown.table = found;
  document.documentElement.lang = htmlLang();
  document.title = text('title');
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = text(element.dataset.text);
  }
  return true;
}
