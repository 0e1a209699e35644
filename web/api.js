// The appliance's web API host as the page sees it: the method entry, sign-in, and its
// read-only tables (the signed-in account's notifications and the UI texts).

export const ENTRY = '/webapi/entry.cgi';
export const AUTH = 'KIVO.API.Auth';

// Error code of a request that got no readable answer (network down, host gone).
export const NO_ANSWER = 'no_answer';
// Error code of a request the page gave up on itself.
export const STOPPED = 'stopped';
// The host's code for a call without a valid session or without its token.
export const NOT_SIGNED_IN = 119;

// The session's token, which every call but sign-in carries in this header: a page of another
// site can make the browser send the cookie, but cannot know the token. Kept for the tab only,
// so that a reload finds it again.
export const TOKEN_HEADER = 'X-Kivo-Token';
const TOKEN_STORE = 'kivo-support:token';

export function token() {
  return sessionStorage.getItem(TOKEN_STORE) ?? '';
}

function keepToken(outcome) {
  const value = outcome.ok ? outcome.data?.csrf_token : null;
  if (typeof value === 'string' && value) sessionStorage.setItem(TOKEN_STORE, value);
  return outcome;
}

// When the page last sent the host a request (Date.now()): each one keeps the session alive.
let lastRequest = Date.now();
export const lastRequestAt = () => lastRequest;
export function noteRequest() {
  lastRequest = Date.now();
}

function tokenHeaders() {
  noteRequest();
  const value = token();
  return value ? { [TOKEN_HEADER]: value } : {};
}

// The host reads every value that parses as JSON as that JSON value, so each value goes as
// JSON text: a subject "123" or a password "true" stays a string, and a boolean goes as the
// literal true or false.
export function requestFields(api, method, params) {
  const fields = [['api', api], ['version', '1'], ['method', method]];
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined) fields.push([name, JSON.stringify(value)]);
  }
  return fields;
}

function requestBody(api, method, params, upload) {
  const body = upload ? new FormData() : new URLSearchParams();
  for (const [name, value] of requestFields(api, method, params)) body.append(name, value);
  if (upload) body.append(upload.name, upload.file, upload.file.name);
  return body;
}

function errorOf(reply) {
  const error = reply && typeof reply.error === 'object' && reply.error ? reply.error : {};
  return { ok: false, code: error.code ?? NO_ANSWER, data: error.data ?? null };
}

function outcomeOf(reply) {
  return reply && reply.success === true ? { ok: true, data: reply.data ?? null } : errorOf(reply);
}

// Calls one method. Answers {ok: true, data} or {ok: false, code, data}.
export async function call(api, method, params = {}) {
  try {
    const response = await fetch(ENTRY, {
      method: 'POST',
      headers: tokenHeaders(),
      body: requestBody(api, method, params, null),
      credentials: 'same-origin',
    });
    return outcomeOf(await response.json());
  } catch {
    return errorOf(null);
  }
}

// Calls a method through XMLHttpRequest, which reports the upload's progress. upload, when
// given, is {name, file}: a file part of the request. options: onProgress(sent, total), and
// signal, an AbortSignal that gives the call up. Answers what call does.
export function send(api, method, params, upload, { onProgress, signal } = {}) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    noteRequest();
    request.open('POST', ENTRY);
    request.withCredentials = true;
    const value = token();
    if (value) request.setRequestHeader(TOKEN_HEADER, value);
    if (onProgress) {
      request.upload.addEventListener('progress', (event) => {
        if (event.lengthComputable) onProgress(event.loaded, event.total);
      });
    }
    request.addEventListener('load', () => {
      let reply = null;
      try {
        reply = JSON.parse(request.responseText);
      } catch {
        // not JSON: no readable answer
      }
      resolve(outcomeOf(reply));
    });
    request.addEventListener('error', () => resolve(errorOf(null)));
    request.addEventListener('abort', () => resolve({ ok: false, code: STOPPED, data: null }));
    signal?.addEventListener('abort', () => request.abort(), { once: true });
    request.send(requestBody(api, method, params, upload));
  });
}

export const signIn = async (account, passwd) =>
  keepToken(await call(AUTH, 'login', { account, passwd }));
export async function signOut() {
  const outcome = await call(AUTH, 'logout');
  sessionStorage.removeItem(TOKEN_STORE);
  return outcome;
}
export const whoami = async () => keepToken(await call(AUTH, 'whoami'));

async function table(path) {
  try {
    const response = await fetch(path, { headers: tokenHeaders(), credentials: 'same-origin' });
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

// {ok: true, list: [{title, text, time}]} of the signed-in account, in the order they were
// sent, or {ok: false, code}. user names the account for a host that asks.
export async function notifications(user) {
  const reply = await table(`/webapi/notifications?user=${encodeURIComponent(user)}`);
  return Array.isArray(reply) ? { ok: true, list: reply } : errorOf(reply);
}

// [{code, name}] of the languages that have a text table, or null.
export async function languages() {
  const list = await table('/webapi/texts');
  return Array.isArray(list) ? list.filter((entry) => typeof entry?.code === 'string') : null;
}

// {section: {key: text}} of a language, or null when it could not be read.
export async function texts(lang) {
  const found = await table(`/webapi/texts?lang=${encodeURIComponent(lang)}`);
  return found && typeof found === 'object' && !Array.isArray(found) ? found : null;
}
