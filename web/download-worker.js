// Hands a download (the logs, a job's kept archive) to the browser's own download, streamed as it arrives, and tells the
// page how it went: the page itself cannot read the reply of a download.
//
// The page posts the request into a hidden frame, to the entry with "?download=ID&token=T". This
// worker sends it on without that mark, with the session's token T in its header, and then
// - for an archive: posts {id, kind: "start", name, missing, masked} (name: the file saved) and
//   answers the frame with the archive, which the browser saves; {id, kind: "progress", bytes}
//   at most once a second while it arrives, and {id, kind: "done", bytes} or {id, kind: "cut"}
//   at its end;
// - for a JSON error: posts {id, kind: "error", code} and answers "no content", so the frame
//   stays as it is.
// The page may post {id, kind: "cancel"}: the request to the host is aborted, the browser's
// download fails and keeps nothing, and {id, kind: "cancelled"} follows.
const channel = new BroadcastChannel('kivo-download');
const PROGRESS_EVERY_MS = 1000;
// The downloads under way: id → what aborts its request. One entry per download the page
// started and that has not ended.
const running = new Map();

channel.addEventListener('message', ({ data }) => {
  if (data?.kind !== 'cancel') return;
  const controller = running.get(data.id);
  if (!controller) return;
  controller.cancelled = true;
  controller.abort();
});

// A new version takes over at once; the frame's navigations need no controlled page.
self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'POST' || url.origin !== location.origin ||
      url.pathname !== '/webapi/entry.cgi' || !url.searchParams.has('download')) {
    return;
  }
  event.respondWith(relay(event.request, url.searchParams.get('download'),
    url.searchParams.get('token') ?? ''));
});

async function relay(request, id, token) {
  const controller = new AbortController();
  running.set(id, controller);
  const over = (message) => {
    running.delete(id);
    channel.postMessage(controller.cancelled ? { id, kind: 'cancelled' } : message);
  };
  let response;
  try {
    response = await fetch('/webapi/entry.cgi', {
      method: 'POST',
      headers: { 'Content-Type': request.headers.get('Content-Type') ?? '', 'X-Kivo-Token': token },
      body: await request.text(),
      credentials: 'same-origin',
      signal: controller.signal,
    });
  } catch {
    over({ id, kind: 'error', code: null });
    return new Response(null, { status: 204 });
  }
  const type = response.headers.get('Content-Type') ?? '';
  if (!response.ok || type.startsWith('application/json') || !response.body) {
    const reply = await response.json().catch(() => null);
    over({ id, kind: 'error', code: reply?.error?.code ?? null });
    return new Response(null, { status: 204 });
  }

  const named = /filename="?([^";]+)"?/.exec(response.headers.get('Content-Disposition') ?? '');
  channel.postMessage({ id, kind: 'start', name: named ? named[1] : '',
    missing: response.headers.get('x-missing-logs') ?? '',
    masked: response.headers.get('x-masked-counts') ?? '',
    checked: response.headers.get('x-last-check') ?? '' });
  let bytes = 0;
  let told = Date.now();
  const counter = new TransformStream({
    transform(chunk, stream) {
      bytes += chunk.byteLength;
      stream.enqueue(chunk);
      if (Date.now() - told >= PROGRESS_EVERY_MS) {
        told = Date.now();
        channel.postMessage({ id, kind: 'progress', bytes });
      }
    },
  });
  response.body.pipeTo(counter.writable).then(
    () => over({ id, kind: 'done', bytes }),
    () => over({ id, kind: 'cut' }));
  const headers = new Headers();
  for (const name of ['Content-Type', 'Content-Disposition']) {
    const value = response.headers.get(name);
    if (value) headers.set(name, value);
  }
  return new Response(counter.readable, { status: 200, headers });
}
