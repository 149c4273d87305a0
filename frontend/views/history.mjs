// The history page: the kept dictations, searchable, each copied or forgotten.
import { html, useState, useEffect } from '../vendor/preact-htm.mjs';
import { HISTORY_LIMIT, filterRecords, recordView } from '../lib/history.mjs';
import { useCommand, ErrorLine, Notice } from './common.mjs';

export function HistoryPage({ shell, changes, offer }) {
  const [records, setRecords] = useState(null);
  const [total, setTotal] = useState(null);
  const [query, setQuery] = useState('');
  const [confirming, setConfirming] = useState(null);
  const [note, setNote] = useState(null);
  const load = useCommand(shell);
  const act = useCommand(shell);

  const refresh = async () => {
    const listed = await load.run('list_dictations', { limit: HISTORY_LIMIT });
    if (listed.ok) setRecords(Array.isArray(listed.value) ? listed.value : []);
    const counted = await shell.invoke('count_dictations').catch(() => null);
    if (typeof counted === 'number') setTotal(counted);
  };
  // "dictation-history-changed" raises `changes`; the list is read again each time.
  useEffect(() => { refresh(); }, [changes]);

  const run = async (command, args, done) => {
    setNote(null);
    const answer = await act.run(command, args);
    if (answer.ok) {
      if (done) setNote(done);
      if (answer.value && typeof answer.value === 'object' && answer.value.snapshot) offer(answer.value.snapshot);
    }
    return answer;
  };
  const forget = async (id) => {
    setConfirming(null);
    if ((await run('delete_dictation', { id, confirmed: true }, 'Dictation forgotten.')).ok) refresh();
  };
  const forgetAll = async () => {
    setConfirming(null);
    if ((await run('delete_all_dictations', { confirmed: true }, 'History cleared.')).ok) refresh();
  };

  const shown = records ? filterRecords(records, query).map((r) => recordView(r)) : [];
  return html`
    <div class="toolbar">
      <label class="search" for="history-search"><span>Search</span>
        <input type="search" id="history-search" value=${query} placeholder="Words from a dictation"
          onInput=${(e) => setQuery(e.currentTarget.value)} /></label>
      ${records && records.length > 0 && (confirming === 'all'
        ? html`<span class="confirm">Forget every dictation?
            <button class="danger" id="confirm-forget-all" onClick=${forgetAll}>Forget all</button>
            <button onClick=${() => setConfirming(null)}>Keep them</button></span>`
        : html`<button id="forget-all" onClick=${() => setConfirming('all')}>Forget all…</button>`)}
    </div>
    <${ErrorLine} text=${load.error} id="history-error" />
    <${ErrorLine} text=${act.error} id="history-command-error" />
    <${Notice} text=${note} />
    ${records === null && !load.error && html`<p>Reading the history…</p>`}
    ${records && records.length === 0 && html`<p class="empty">No dictations are kept yet.</p>`}
    ${records && records.length > 0 && html`<p class="hint" id="history-count">${query
      ? `${shown.length} of ${records.length} shown` : total !== null && total > records.length
        ? `The newest ${records.length} of ${total}` : `${records.length} ${records.length === 1 ? 'dictation' : 'dictations'}`}</p>`}
    <ul class="history" aria-label="Dictations">
      ${shown.map((r) => html`<li class="card history-item" key=${r.id} data-id=${r.id}>
        <div class="meta"><time>${r.when}</time>${r.app && html`<span> · ${r.app}</span>`}
          ${r.incomplete && html`<span class="warning"> · may be incomplete</span>`}</div>
        <p class="result-text">${r.text}</p>
        <div class="actions">
          <button class="small" onClick=${() => run('copy_history', { id: r.id, original: false }, 'Copied.')}>Copy</button>
          ${r.hasOriginal && html`<button class="small" onClick=${() => run('copy_history', { id: r.id, original: true },
            'Copied the text as recognised.')}>Copy original</button>`}
          ${r.hasPreModel && html`<button class="small" onClick=${() => run('copy_history_pre_model', { id: r.id },
            'Copied the text from before the clean-up.')}>Copy before clean-up</button>`}
          ${confirming === r.id
            ? html`<span class="confirm">Forget it? <button class="small danger" onClick=${() => forget(r.id)}>Forget</button>
                <button class="small" onClick=${() => setConfirming(null)}>Keep</button></span>`
            : html`<button class="small" onClick=${() => setConfirming(r.id)}>Forget…</button>`}
        </div></li>`)}
    </ul>`;
}
