// The appliance's web API host as the page sees it: the method entry and its two read-only
// tables (the user's notifications and the UI texts).

const ENTRY = '/webapi/entry.cgi';

// Error code of a request that got no readable answer (network down, host gone).
export const NO_ANSWER = 'no_answer';

// The host reads every value that parses as JSON as that JSON value, so each value goes as
// JSON text: a subject "123" or a password "true" must stay a string.
function requestBody(api, method, params, upload) {
  const body = upload ? new FormData() : new URLSearchParams();
  body.append('api', api);
  body.append('version', '1');
  body.append('method', method);
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined) body.append(name, JSON.stringify(value));
  }
  if (upload) body.append(upload.name, upload.file, upload.file.name);
  return body;
}

function errorOf(reply) {
  const error = reply && typeof reply.error === 'object' && reply.error ? reply.error : {};
  return { ok: false, code: error.code ?? NO_ANSWER, data: error.data ?? null };
}

async function post(api, method, params, upload) {
  return fetch(ENTRY, {
    method: 'POST',
    body: requestBody(api, method, params, upload),
    credentials: 'same-origin',
  });
}

// Calls one method. upload, when given, is {name, file}: a file part of the request.
// Answers {ok: true, data} or {ok: false, code, data}.
export async function call(api, method, params = {}, upload = null) {
  try {
    const reply = await (await post(api, method, params, upload)).json();
    return reply && reply.success === true ? { ok: true, data: reply.data ?? null } : errorOf(reply);
  } catch {
    return errorOf(null);
  }
}

function attachmentName(disposition) {
  const match = /filename="?([^";]+)"?/i.exec(disposition ?? '');
  return match ? match[1].trim() : 'debug.dat';
}

// Calls a method that answers a file on success and a JSON error otherwise.
// Answers {ok: true, blob, filename} or {ok: false, code, data}.
export async function download(api, method, params = {}) {
  try {
    const response = await post(api, method, params, null);
    const type = response.headers.get('Content-Type') ?? '';
    if (!response.ok || type.startsWith('application/json')) {
      return errorOf(await response.json().catch(() => null));
    }
    const filename = attachmentName(response.headers.get('Content-Disposition'));
    return { ok: true, blob: await response.blob(), filename };
  } catch {
    return errorOf(null);
  }
}

async function table(path) {
  try {
    const response = await fetch(path, { credentials: 'same-origin' });
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

// [{title, text}] in the order they were sent, or null when they could not be read.
export async function notifications(user) {
  const list = await table(`/webapi/notifications?user=${encodeURIComponent(user)}`);
  return Array.isArray(list) ? list : null;
}

// {section: {key: text}} of a language, or null when the appliance has no such table.
export async function texts(lang) {
  const found = await table(`/webapi/texts?lang=${encodeURIComponent(lang)}`);
  return found && typeof found === 'object' && !Array.isArray(found) ? found : null;
}
