// "What does this stand for?": the administrator pastes text from support's reply, and the
// appliance answers the originals of the stand-ins in it, from one job's mapping or from every
// kept one (KIVO.Core.SupportForm.Mask lookup). The text goes to the appliance only.
import { $, enable, show } from './dom.js';
import { errorText, format, htmlLang, kindText, text } from './texts.js';

const MASK = 'KIVO.Core.SupportForm.Mask';
const SENTENCES = { 4715: 'lookup_too_long', 4710: 'lookup_job_gone' };

// signIn: the sign-in section, whose call brings the form back when the session ended.
export function createLookup(signIn) {
  // The jobs that were masked, newest first, that the box may name.
  function setJobs(jobs) {
    const select = $('lookup-job');
    const chosen = select.value;
    const masked = jobs.filter((job) => job.masking && typeof job.masking === 'object');
    const options = [new Option(text('lookup_all'), '')];
    for (const job of masked) {
      const when = new Date(Number(job.sent_at) * 1000).toLocaleString(htmlLang());
      options.push(new Option(format('lookup_job', String(job.subject ?? ''), when), job.id));
    }
    select.replaceChildren(...options);
    if (masked.some((job) => job.id === chosen)) select.value = chosen;
  }

  function render(found) {
    const list = $('lookup-results');
    list.replaceChildren();
    for (const entry of found) {
      const term = document.createElement('dt');
      term.textContent = String(entry.stand_in ?? '');
      const meaning = document.createElement('dd');
      const originals = Array.isArray(entry.originals) ? entry.originals.map(String) : [];
      const kind = kindText(String(entry.kind ?? ''));
      meaning.textContent = format('lookup_stands_for', originals.join(', '), kind);
      list.append(term, meaning);
    }
    list.hidden = found.length === 0;
  }

  async function lookUp(event) {
    event.preventDefault();
    const button = $('lookup-button');
    const hadFocus = document.activeElement === button;
    button.disabled = true;
    const job = $('lookup-job').value;
    const params = { text: $('lookup-text').value };
    if (job) params.job = job;
    const reply = await signIn.call(MASK, 'lookup', params);
    enable(button, hadFocus);
    const status = $('lookup-status');
    if (!reply.ok) {
      render([]);
      show(status, errorText(reply.code, SENTENCES), 'error');
      return;
    }
    const found = Array.isArray(reply.data?.stand_ins) ? reply.data.stand_ins : [];
    render(found);
    const asked = Number(reply.data?.asked ?? 0);
    show(status, asked === 0 ? text('lookup_no_stand_ins')
      : format('lookup_found', found.length, asked), found.length ? 'info' : 'warning');
  }

  return { lookUp, setJobs };
}
