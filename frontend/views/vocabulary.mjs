// The vocabulary page: the user's vocabulary (add, edit, turn off, remove, saved as a whole), the
// corrections learned from edited dictations (accept into the vocabulary, turn off, forget, forget
// all), and the review of recent dictations that suggests entries.
import { html, useState, useEffect, useRef } from '../vendor/preact-htm.mjs';
import {
  newEntry, entriesFromVocabulary, withEntryChange, withoutEntry, saveVocabularyArguments, vocabularyErrorPlace,
  withSuggestion, openSuggestions, learnedView, acceptLearnedArguments, learningWithout, learningWithEnabled,
} from '../lib/vocabulary.mjs';
import { cancellableOutcome } from '../lib/ai.mjs';
import { useCommand, ErrorLine, Notice, useLandingFocus } from './common.mjs';

function EntryRow({ entry, index, place, error, change, remove }) {
  const bad = (field) => place && place.index === index && place.field === field;
  const input = (field, label) => html`<td class=${bad(field) ? 'has-error' : ''}>
    <input type="text" id=${`vocabulary-${field}-${index}`} value=${entry[field]} aria-label=${`${label} ${index + 1}`}
      aria-invalid=${bad(field) ? 'true' : undefined} spellcheck="false"
      onInput=${(e) => change(index, { [field]: e.currentTarget.value })} />
    ${bad(field) && html`<${ErrorLine} text=${error} id=${`vocabulary-error-${index}`} />`}</td>`;
  return html`<tr data-id=${entry.id}>
    ${input('heard', 'Heard')}${input('written', 'Written')}${input('scope', 'Only in')}
    <td><input type="checkbox" id=${`vocabulary-enabled-${index}`} checked=${entry.enabled} aria-label=${`Use entry ${index + 1}`}
      onChange=${(e) => change(index, { enabled: e.currentTarget.checked })} /></td>
    <td><button type="button" class="small" id=${`vocabulary-remove-${index}`} onClick=${() => remove(index)}
      aria-label=${`Remove entry ${index + 1}`}>Remove</button></td></tr>`;
}

function Vocabulary({ shell, entries, setEntries, stored, setStored }) {
  const [place, setPlace] = useState(null);
  const [listError, setListError] = useState(null);
  const [saved, setSaved] = useState(null);
  const save = useCommand(shell);
  // A row just added takes the focus in its first field.
  const [focusRow, setFocusRow] = useState(null);
  useEffect(() => {
    if (focusRow === null) return;
    document.getElementById(`vocabulary-heard-${focusRow}`)?.focus();
    setFocusRow(null);
  }, [focusRow]);
  const dirty = JSON.stringify(saveVocabularyArguments(entries)) !== JSON.stringify(saveVocabularyArguments(stored));

  const edit = (next) => { setEntries(next); setSaved(null); setPlace(null); setListError(null); };
  const submit = async (event) => {
    event.preventDefault();
    setSaved(null);
    const answer = await save.run('save_vocabulary', saveVocabularyArguments(entries));
    save.setError(null);
    if (answer.ok) {
      const list = entriesFromVocabulary(answer.value);
      setStored(list);
      setEntries(list);
      setPlace(null);
      setListError(null);
      setSaved('Vocabulary saved.');
      return;
    }
    const found = vocabularyErrorPlace(answer.error, entries);
    setPlace(found ? { ...found, error: answer.error } : null);
    setListError(found ? null : answer.error);
  };
  return html`<form class="card" onSubmit=${submit} aria-labelledby="vocabulary-heading" novalidate>
    <h3 id="vocabulary-heading">Vocabulary</h3>
    <p class="hint">When dictation hears the first phrase, it writes the second. "Only in" limits an entry to one
      application; leave it empty for every application.</p>
    <div class="table-scroll"><table class="models vocabulary">
      <thead><tr><th scope="col">Heard</th><th scope="col">Written</th><th scope="col">Only in</th>
        <th scope="col">Use</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${entries.map((entry, index) => html`<${EntryRow} key=${entry.id || `new-${index}`} entry=${entry} index=${index}
        place=${place} error=${place?.error} change=${(i, c) => edit(withEntryChange(entries, i, c))}
        remove=${(i) => edit(withoutEntry(entries, i))} />`)}</tbody>
    </table></div>
    ${entries.length === 0 && html`<p class="empty" id="vocabulary-empty">No vocabulary entries yet.</p>`}
    <div class="actions">
      <button type="button" id="vocabulary-add" onClick=${() => { edit([...entries, newEntry()]); setFocusRow(entries.length); }}>
        Add an entry</button>
      <button type="submit" class="primary" id="vocabulary-save" disabled=${!dirty || save.busy}>Save the vocabulary</button>
      <button type="button" id="vocabulary-revert" disabled=${!dirty || save.busy} onClick=${() => edit(stored)}>Discard changes</button>
    </div>
    <${ErrorLine} text=${listError} id="vocabulary-save-error" />
    <${Notice} text=${saved} />
  </form>`;
}

function Review({ shell, entries, setEntries }) {
  const [suggestions, setSuggestions] = useState(null);
  const [started, setStarted] = useState(null);
  const [now, setNow] = useState(Date.now());
  const [notice, setNotice] = useState(null);
  const review = useCommand(shell);
  const act = useCommand(shell);
  // Read when the review ends, whatever rendered in between.
  const cancelRequested = useRef(false);
  // The seconds since the review started, while it runs.
  useEffect(() => {
    if (!review.busy) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [review.busy]);
  const run = async () => {
    setSuggestions(null);
    setNotice(null);
    setStarted(Date.now());
    setNow(Date.now());
    cancelRequested.current = false;
    const outcome = cancellableOutcome(await review.run('suggest_vocabulary'), cancelRequested.current, null,
      'The review was cancelled.');
    review.setError(outcome.error);
    setNotice(outcome.notice);
    if (outcome.value !== null) setSuggestions(Array.isArray(outcome.value) ? outcome.value : []);
  };
  const cancel = () => {
    cancelRequested.current = true;
    act.run('cancel_vocabulary_suggestions');
  };
  const open = openSuggestions(suggestions, entries);
  return html`<section class="card" aria-labelledby="review-heading">
    <h3 id="review-heading">Vocabulary review</h3>
    <p class="hint">A language model reads your recent dictations and suggests spellings to add. Suggestions you take
      go into the list above; save the vocabulary to keep them.</p>
    <div class="actions">
      <button id="review-start" disabled=${review.busy} onClick=${run}>Review recent dictations</button>
      ${review.busy && html`<span class="progress-text" id="review-progress" role="status">Reviewing… ${Math.max(0,
        Math.floor((now - started) / 1000))} s</span>
        <button id="review-cancel" onClick=${cancel}>Cancel</button>`}
    </div>
    <${ErrorLine} text=${review.error} id="review-error" />
    <${ErrorLine} text=${act.error} id="review-cancel-error" />
    <${Notice} text=${notice} />
    ${suggestions && open.length === 0 && html`<p class="empty" id="review-none">No suggestions left to take.</p>`}
    ${open.length > 0 && html`<ul class="plain" id="review-suggestions">${open.map((s) => html`<li>
      <span><strong>${s.heard}</strong> → <strong>${s.written}</strong>${s.reason && html` <small>${s.reason}</small>`}</span>
      <button class="small" onClick=${() => setEntries(withSuggestion(entries, s))}>Take</button></li>`)}</ul>`}
  </section>`;
}

function Learning({ shell, setVocabulary, vocabularyDirty }) {
  const [entries, setEntries] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const [notice, setNotice] = useState(null);
  const load = useCommand(shell);
  const act = useCommand(shell);
  const read = async () => {
    const answer = await load.run('get_learning');
    if (answer.ok) setEntries(answer.value);
  };
  useEffect(() => { read(); }, []);
  const saveLearning = async (args, note) => {
    setNotice(null);
    const answer = await act.run('save_learning', args);
    if (answer.ok) { setEntries(answer.value); setNotice(note); }
  };
  const accept = async (entry) => {
    setNotice(null);
    const answer = await act.run('learn_correction', acceptLearnedArguments(entry));
    if (answer.ok) { setVocabulary(answer.value); setNotice(`"${entry.heard}" is now written "${entry.text}" in your vocabulary.`); }
  };
  const reset = async () => {
    setConfirming(false);
    const answer = await act.run('reset_learning', { confirmed: true });
    if (answer.ok) { setNotice('Every learned correction is forgotten.'); await read(); }
  };
  if (!entries) return html`<section class="card"><h3>Learned corrections</h3><${ErrorLine} text=${load.error} id="learning-load-error" />
    ${!load.error && html`<p>Reading the learned corrections…</p>`}</section>`;
  return html`<section class="card" aria-labelledby="learning-heading">
    <h3 id="learning-heading">Learned corrections</h3>
    <p class="hint">Voxtane learns these from dictations you edit, when learning is on in the settings.</p>
    ${entries.length === 0 && html`<p class="empty" id="learning-empty">Nothing learned yet.</p>`}
    ${entries.length > 0 && html`<div class="table-scroll"><table class="models">
      <thead><tr><th scope="col">Kind</th><th scope="col">Heard</th><th scope="col">Written</th><th scope="col">Only in</th>
        <th scope="col">From</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${entries.map((raw) => { const e = learnedView(raw); return html`<tr key=${e.id} data-id=${e.id}>
        <td>${e.kind}${!e.enabled && html`<small>Turned off</small>`}</td><td>${e.heard}</td><td>${e.text}</td><td>${e.scope}</td>
        <td>${e.sources === 0 ? 'Saved by you' : e.sources === 1 ? '1 dictation' : `${e.sources} dictations`}</td>
        <td><div class="row-actions">
          ${e.acceptable && html`<button class="small" disabled=${act.busy || vocabularyDirty} onClick=${() => accept(raw)}
            title=${vocabularyDirty ? 'Save or discard the vocabulary changes first.' : undefined}>Add to vocabulary</button>`}
          <button class="small" disabled=${act.busy} onClick=${() => saveLearning(learningWithEnabled(entries, e.id, !e.enabled),
            e.enabled ? 'The correction is turned off.' : 'The correction is turned on.')}>${e.enabled ? 'Turn off' : 'Turn on'}</button>
          <button class="small" disabled=${act.busy} onClick=${() => saveLearning(learningWithout(entries, e.id), 'The correction is forgotten.')}>Forget</button>
        </div></td></tr>`; })}</tbody></table></div>`}
    <div class="actions">
      ${confirming
        ? html`<button class="danger" id="learning-reset-confirm" onClick=${reset}>Forget every learned correction</button>
          <button onClick=${() => setConfirming(false)}>Keep them</button>`
        : html`<button id="learning-reset" disabled=${entries.length === 0 || act.busy} onClick=${() => setConfirming(true)}>Forget all…</button>`}
    </div>
    <${ErrorLine} text=${act.error} id="learning-error" />
    <${Notice} text=${notice} />
  </section>`;
}

export function VocabularyPage({ shell, route }) {
  const [stored, setStored] = useState(null);
  const [entries, setEntries] = useState(null);
  const load = useCommand(shell);
  const root = useLandingFocus(route, entries !== null);
  useEffect(() => {
    load.run('get_vocabulary').then((a) => {
      if (!a.ok) return;
      const list = entriesFromVocabulary(a.value);
      setStored(list);
      setEntries(list);
    });
  }, []);
  // Accepting a learned correction answers with the stored vocabulary, which the page then shows;
  // it is offered only while the list has no unsaved edits, so none are lost.
  const takeVocabulary = (value) => { const list = entriesFromVocabulary(value); setStored(list); setEntries(list); };
  if (!entries) return html`<${ErrorLine} text=${load.error} id="vocabulary-load-error" />${!load.error && html`<p>Reading the vocabulary…</p>`}`;
  return html`<div ref=${root}><${Vocabulary} shell=${shell} entries=${entries} setEntries=${setEntries} stored=${stored}
      setStored=${setStored} />
    <${Review} shell=${shell} entries=${entries} setEntries=${setEntries} />
    <${Learning} shell=${shell} setVocabulary=${takeVocabulary}
      vocabularyDirty=${JSON.stringify(saveVocabularyArguments(entries)) !== JSON.stringify(saveVocabularyArguments(stored))} /></div>`;
}
