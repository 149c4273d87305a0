// One meeting: its title, transcript by speaker, speakers, notes, the jobs on it, export and
// delete. Every editing control rests while the meeting is busy.
import { html, useState, useEffect, useRef } from '../vendor/preact-htm.mjs';
import markdownit from '../vendor/markdown-it.mjs';
import {
  revisionFollower, meetingView, transcriptPassages, NOTES_PRESETS, instructionsCount, notesArguments,
  EXPORT_FORMATS, exportDialogOptions, exportCall, LABELS_CONFIRM, NOTES_NOTICE, speechModels, dateText,
  lengthText,
} from '../lib/meetings.mjs';
import { errorText } from '../lib/state.mjs';
import { useCommand, ErrorLine, Notice, GateRefusal } from './common.mjs';

// Raw HTML stays text; only the renderer's own safe links are made.
const markdown = markdownit({ html: false, linkify: false });

function Notes({ text }) {
  // A link in the notes never takes the window away from the page.
  const stay = (event) => {
    if (event.target instanceof Element && event.target.closest('a')) event.preventDefault();
  };
  return html`<div class="notes-text" id="notes-text" onClick=${stay}
    dangerouslySetInnerHTML=${{ __html: markdown.render(text) }}></div>`;
}

function Transcript({ text }) {
  const passages = transcriptPassages(text);
  if (passages.length === 0) return html`<p class="empty" id="transcript-empty">No transcript yet.</p>`;
  return html`<ol class="transcript" id="transcript" aria-label="Transcript">
    ${passages.map((p) => html`<li class=${p.mine ? 'passage mine' : p.label ? 'passage' : 'passage plain'}>
      ${p.label && html`<div class="passage-head"><span class="speaker">${p.label}</span>
        <time>${p.time}</time></div>`}
      <p class="passage-text">${p.text}</p></li>`)}
  </ol>`;
}

function Speakers({ shell, detail, busy, setDetail }) {
  const [speakers, setSpeakers] = useState([]);
  const [names, setNames] = useState({});
  const [errors, setErrors] = useState({});
  const [labelsError, setLabelsError] = useState(null);
  const [working, setWorking] = useState(false);
  const reads = useRef(null);
  if (!reads.current) reads.current = revisionFollower();
  // Read again with every new detail; an older answer never replaces a newer one.
  useEffect(() => {
    const ticket = reads.current.begin();
    shell.invoke('meeting_speakers', { id: detail.id }).then(
      (list) => { if (reads.current.accept(ticket)) setSpeakers(Array.isArray(list) ? list : []); },
      (e) => { if (reads.current.accept(ticket)) setLabelsError(errorText(e)); });
  }, [detail]);

  const rename = async (from, index) => {
    // The field shows the label until the user types: what it shows is what is sent.
    const to = names[from] ?? from;
    if (working) return;
    setErrors({ ...errors, [from]: null });
    setWorking(true);
    try {
      setDetail(await shell.invoke('rename_meeting_speaker', { id: detail.id, from, to }));
      setNames({ ...names, [from]: undefined });
    } catch (failure) {
      setErrors({ ...errors, [from]: errorText(failure) });
      document.getElementById(`speaker-name-${index}`)?.focus();
    } finally {
      setWorking(false);
    }
  };
  const labels = async (box) => {
    const enabled = box.checked;
    if (working) {
      box.checked = !enabled;
      return;
    }
    // The box shows the stored setting until the back end has changed it.
    box.checked = detail.speakerLabels === true;
    setLabelsError(null);
    setWorking(true);
    try {
      try {
        setDetail(await shell.invoke('set_meeting_speaker_labels', { id: detail.id, enabled, confirmed: false }));
      } catch (failure) {
        if (errorText(failure) !== LABELS_CONFIRM) throw failure;
        // The rebuilt transcript replaces edits: only with the user's yes.
        if (!window.confirm(LABELS_CONFIRM)) return;
        setDetail(await shell.invoke('set_meeting_speaker_labels', { id: detail.id, enabled, confirmed: true }));
      }
    } catch (failure) {
      setLabelsError(errorText(failure));
    } finally {
      setWorking(false);
    }
  };

  // A request in flight is not a reason to take the focus from the field the user is in.
  const disabled = busy;
  return html`<section class="card" aria-labelledby="speakers-heading">
    <h3 id="speakers-heading">Speakers</h3>
    <label class="toggle" for="speaker-labels"><input type="checkbox" id="speaker-labels" checked=${detail.speakerLabels === true}
      disabled=${disabled} aria-describedby=${labelsError ? 'speaker-labels-error' : undefined}
      onChange=${(e) => labels(e.currentTarget)} /><span>Label the speakers</span></label>
    <${ErrorLine} text=${labelsError} id="speaker-labels-error" />
    ${speakers.length === 0 && html`<p class="hint">This transcript has no speaker labels.</p>`}
    <ul class="plain speakers">${speakers.map((s, i) => html`<li key=${i}>
      <form class="speaker-row" onSubmit=${(e) => { e.preventDefault(); if (!disabled) rename(s.label, i); }}>
        <label class="field" for=${`speaker-name-${i}`}><span>${s.label} · ${s.passages} ${s.passages === 1 ? 'passage' : 'passages'}</span>
          <input type="text" id=${`speaker-name-${i}`} value=${names[s.label] ?? s.label} disabled=${disabled}
            aria-describedby=${errors[s.label] ? `speaker-error-${i}` : undefined}
            onInput=${(e) => setNames({ ...names, [s.label]: e.currentTarget.value })} /></label>
        <button type="submit" class="small" id=${`speaker-rename-${i}`} disabled=${disabled}>Rename</button>
      </form>
      <${ErrorLine} text=${errors[s.label]} id=${`speaker-error-${i}`} /></li>`)}</ul>
  </section>`;
}

function NotesCard({ shell, detail, busy, available, setDetail, save, saveError, go, offer }) {
  const [draft, setDraft] = useState(null);
  const [preset, setPreset] = useState('summary');
  const [instructions, setInstructions] = useState('');
  const command = useCommand(shell);
  const count = instructionsCount(instructions);
  const args = notesArguments(detail.id, preset, instructions);
  const generate = async () => {
    const answer = await command.run('generate_notes', args);
    if (answer.ok) setDetail(answer.value);
  };
  const saveNotes = async () => {
    if (await save({ notes: draft }, 'notes')) setDraft(null);
  };
  return html`<section class="card" aria-labelledby="notes-heading">
    <h3 id="notes-heading">Notes</h3>
    <p class="hint notes-notice" id="notes-notice">${NOTES_NOTICE}</p>
    ${draft === null
      ? html`${detail.notes.trim() === '' ? html`<p class="empty">No notes yet.</p>` : html`<${Notes} text=${detail.notes} />`}
          <div class="actions"><button id="edit-notes" disabled=${busy} onClick=${() => setDraft(detail.notes)}>Edit notes</button></div>`
      : html`<label class="field" for="notes-draft"><span>Notes (Markdown)</span>
          <textarea id="notes-draft" rows="10" value=${draft} disabled=${busy} onInput=${(e) => setDraft(e.currentTarget.value)}></textarea></label>
          <div class="actions"><button class="primary" id="save-notes" disabled=${busy} onClick=${saveNotes}>Save notes</button>
            <button id="discard-notes" onClick=${() => setDraft(null)}>Discard changes</button></div>`}
    ${available.generate_notes && html`<fieldset class="field presets" disabled=${busy || command.busy}>
      <legend>Generate notes</legend>
      ${NOTES_PRESETS.map((p) => html`<label class="toggle preset"><input type="radio" name="notes-preset" id=${`preset-${p.id}`}
        checked=${preset === p.id} onChange=${() => setPreset(p.id)} /><span><strong>${p.label}</strong> <small>${p.hint}</small></span></label>`)}
      <label class="field" for="notes-instructions"><span>Instructions${preset === 'custom' ? '' : ' (optional)'}</span>
        <textarea id="notes-instructions" rows="3" value=${instructions} aria-describedby="instructions-count"
          onInput=${(e) => setInstructions(e.currentTarget.value)}></textarea></label>
      <small id="instructions-count" class=${count.over ? 'warning' : ''}>${count.label}</small>
      <div class="actions"><button class="primary" id="generate-notes" disabled=${!args || busy || command.busy}
        onClick=${generate}>Generate notes</button></div>
    </fieldset>`}
    <${ErrorLine} text=${saveError('notes')} id="notes-save-error" />
    <${GateRefusal} text=${command.error} id="notes-error" shell=${shell} go=${go} offer=${offer} />
  </section>`;
}

function ExportCard({ shell, detail, hasCleaned, available }) {
  const formats = EXPORT_FORMATS.filter((f) => (f.id === 'wav' ? available.export_meeting_audio : available.export_meeting));
  const [format, setFormat] = useState('markdown');
  const [version, setVersion] = useState('recognized');
  const [written, setWritten] = useState(null);
  const command = useCommand(shell);
  if (formats.length === 0) return null;
  const chosen = formats.some((f) => f.id === format) ? format : formats[0].id;
  const run = async () => {
    setWritten(null);
    const picked = await command.run('plugin:dialog|save', exportDialogOptions(chosen, detail.title));
    if (!picked.ok || typeof picked.value !== 'string') return;
    const call = exportCall(detail.id, picked.value, chosen, version, hasCleaned);
    const answer = await command.run(call.command, call.args);
    if (answer.ok) setWritten(`Saved to ${picked.value}`);
  };
  return html`<section class="card" aria-labelledby="export-heading">
    <h3 id="export-heading">Export</h3>
    <div class="actions">
      <label class="field inline" for="export-format"><span>Format</span>
        <select id="export-format" onChange=${(e) => setFormat(e.currentTarget.value)}>
          ${formats.map((f) => html`<option value=${f.id} selected=${f.id === chosen}>${f.label}</option>`)}</select></label>
      ${hasCleaned && chosen !== 'wav' && html`<label class="field inline" for="export-version"><span>Transcript</span>
        <select id="export-version" onChange=${(e) => setVersion(e.currentTarget.value)}>
          <option value="recognized" selected=${version === 'recognized'}>As recognized</option>
          <option value="cleaned" selected=${version === 'cleaned'}>Cleaned</option></select></label>`}
      <button id="export-meeting" disabled=${command.busy} onClick=${run}>Export…</button>
    </div>
    <${Notice} text=${written} />
    <${ErrorLine} text=${command.error} id="export-error" />
  </section>`;
}

export function MeetingView({ shell, snapshot, id, available, back, go, offer }) {
  const [detail, setDetailState] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [titleDraft, setTitleDraft] = useState(null);
  const [transcriptDraft, setTranscriptDraft] = useState(null);
  const [shownVersion, setShownVersion] = useState('recognized');
  const [model, setModel] = useState('');
  const command = useCommand(shell);
  const saver = useCommand(shell);
  const [savedFrom, setSavedFrom] = useState(null);
  const saveError = (where) => (savedFrom === where ? saver.error : null);
  const follower = useRef(null);
  if (!follower.current) follower.current = revisionFollower();
  const heading = useRef(null);

  // Every answer that carries the meeting replaces the one shown, unless a newer read came first.
  const setDetail = (value) => {
    if (value && typeof value === 'object' && value.id === id) setDetailState(value);
  };
  const reload = async () => {
    const ticket = follower.current.begin();
    try {
      const value = await shell.invoke('get_meeting', { id });
      if (follower.current.accept(ticket)) { setDetail(value); setLoadError(null); }
    } catch (failure) {
      if (follower.current.accept(ticket)) setLoadError(errorText(failure));
    }
  };
  useEffect(() => { follower.current.changed(snapshot); reload(); }, [id]);
  // The opened meeting takes the focus on its title, so the keyboard goes on from there.
  const focused = useRef(false);
  useEffect(() => {
    if (detail && !focused.current && heading.current) {
      focused.current = true;
      heading.current.focus();
    }
  }, [detail]);
  useEffect(() => { if (follower.current.changed(snapshot)) reload(); }, [snapshot?.meetingsRevision]);

  const goBack = html`<button id="back-to-library" class="link" onClick=${back}>← All meetings</button>`;
  if (!detail) {
    return html`${goBack}<${ErrorLine} text=${loadError} id="meeting-error" />${!loadError && html`<p>Reading the meeting…</p>`}`;
  }
  const view = meetingView(detail);
  const busy = view.busy;
  const shownCleaned = view.hasCleaned && shownVersion === 'cleaned';
  const shownText = shownCleaned ? view.cleaned : detail.transcript;

  // The stored meeting with these fields changed, through `save_meeting`.
  const save = async (changes, where) => {
    const args = { id, title: detail.title, transcript: detail.transcript, notes: detail.notes, ...changes };
    setSavedFrom(where);
    const answer = await saver.run('save_meeting', args);
    if (answer.ok) setDetail(answer.value);
    return answer.ok;
  };
  const saveTitle = async (event) => {
    event.preventDefault();
    if (await save({ title: titleDraft }, 'title')) setTitleDraft(null);
  };
  const saveTranscript = async () => {
    const changes = shownCleaned ? { cleanedTranscript: transcriptDraft } : { transcript: transcriptDraft };
    if (await save(changes, 'transcript')) setTranscriptDraft(null);
  };
  const job = async (name, args) => {
    const answer = await command.run(name, args);
    if (answer.ok) setDetail(answer.value);
  };
  const remove = async () => {
    if (!window.confirm(`Delete “${detail.title}”? Its recording, transcript and notes are removed.`)) return;
    const answer = await command.run('delete_meeting', { id });
    if (answer.ok) back();
  };
  const cancel = () => command.run('cancel_meeting', { id });
  const models = speechModels(snapshot?.models);

  return html`${goBack}
    <section class="card meeting-head" aria-labelledby="meeting-title-heading" data-status=${detail.status}>
      ${titleDraft === null
        ? html`<div class="title-row"><h3 id="meeting-title-heading" tabindex="-1" ref=${heading}>${detail.title}</h3>
            <button class="small" id="rename-meeting" disabled=${busy} onClick=${() => setTitleDraft(detail.title)}>Rename</button></div>`
        : html`<form class="title-row" onSubmit=${saveTitle}>
            <label class="field" for="meeting-title-input"><span id="meeting-title-heading">Title</span>
              <input type="text" id="meeting-title-input" value=${titleDraft} disabled=${busy}
                onInput=${(e) => setTitleDraft(e.currentTarget.value)} /></label>
            <button type="submit" class="small primary" id="save-title" disabled=${busy}>Save</button>
            <button type="button" class="small" onClick=${() => setTitleDraft(null)}>Cancel</button></form>`}
      <${ErrorLine} text=${saveError('title')} id="title-error" />
      <div class="meta"><time>${dateText(detail.createdAt)}</time>${` · ${lengthText(detail.durationSeconds)} · `}<span
        class="status" id="meeting-status" data-status=${detail.status}>${view.word}</span>
        ${detail.transcriptionModel && html` · ${detail.transcriptionModel}`}</div>
      ${busy && html`<div class="row-actions"><progress aria-label=${view.word}></progress>
        ${detail.status !== 'recording' && html`<button class="small" id="cancel-meeting" onClick=${cancel}>Cancel</button>`}</div>`}
      <${ErrorLine} text=${loadError} id="meeting-error" />
      <${ErrorLine} text=${view.error} id="meeting-stored-error" />
      ${view.incomplete && html`<p class="warning">Part of this recording may be missing from the transcript.</p>`}
      ${view.stoppedAt && html`<p class="warning">Transcription stopped at ${view.stoppedAt}.</p>`}
      ${view.warnings.map((w) => html`<p class="warning">${w}</p>`)}
      ${view.outages.length > 0 && html`<details><summary>Gaps in the audio (${view.outages.length})</summary>
        <ul>${view.outages.map((o) => html`<li>${o}</li>`)}</ul></details>`}
      <div class="actions">
        ${available.transcribe_meeting && html`
          ${models.length > 0 && html`<label class="field inline" for="transcribe-model"><span>Speech model</span>
            <select id="transcribe-model" disabled=${busy} onChange=${(e) => setModel(e.currentTarget.value)}>
              <option value="" selected=${model === ''}>The meeting model in the settings</option>
              ${models.map((m) => html`<option value=${m.id} selected=${model === m.id}>${m.name}</option>`)}</select></label>`}
          <button id="transcribe-meeting" disabled=${busy || command.busy || !detail.hasAudio}
            onClick=${() => job('transcribe_meeting', model ? { id, model } : { id })}>Transcribe</button>`}
        ${available.clean_meeting && html`<button id="clean-meeting" disabled=${busy || command.busy || !detail.hasTranscript}
          onClick=${() => job('clean_meeting', { id })}>Clean up the transcript</button>`}
        <button class="danger" id="delete-meeting" disabled=${busy || command.busy} onClick=${remove}>Delete…</button>
      </div>
      <${GateRefusal} text=${command.error} id="meeting-command-error" shell=${shell} go=${go} offer=${offer}
        ids=${model ? [model] : []} />
    </section>

    <section class="card" aria-labelledby="transcript-heading">
      <div class="toolbar"><h3 id="transcript-heading">Transcript</h3>
        ${view.hasCleaned && html`<div class="switch" role="radiogroup" aria-label="Transcript version">
          <label class="toggle"><input type="radio" name="transcript-version" id="show-recognized" checked=${!shownCleaned}
            disabled=${transcriptDraft !== null} onChange=${() => setShownVersion('recognized')} /><span>As recognized</span></label>
          <label class="toggle"><input type="radio" name="transcript-version" id="show-cleaned" checked=${shownCleaned}
            disabled=${transcriptDraft !== null} onChange=${() => setShownVersion('cleaned')} /><span>Cleaned</span></label></div>`}</div>
      ${transcriptDraft === null
        ? html`<${Transcript} text=${shownText} />
            <div class="actions"><button id="edit-transcript" disabled=${busy} onClick=${() => setTranscriptDraft(shownText)}>Edit the transcript</button></div>`
        : html`<label class="field" for="transcript-draft"><span>${shownCleaned ? 'Cleaned transcript' : 'Transcript'}</span>
            <textarea id="transcript-draft" rows="14" value=${transcriptDraft} disabled=${busy}
              onInput=${(e) => setTranscriptDraft(e.currentTarget.value)}></textarea></label>
            <div class="actions"><button class="primary" id="save-transcript" disabled=${busy} onClick=${saveTranscript}>Save the transcript</button>
              <button id="discard-transcript" onClick=${() => setTranscriptDraft(null)}>Discard changes</button></div>`}
      <${ErrorLine} text=${saveError('transcript')} id="transcript-error" />
    </section>

    <${Speakers} shell=${shell} detail=${detail} busy=${busy} setDetail=${setDetail} />
    <${NotesCard} shell=${shell} detail=${detail} busy=${busy} available=${available} setDetail=${setDetail} save=${save}
      saveError=${saveError} go=${go} offer=${offer} />
    <${ExportCard} shell=${shell} detail=${detail} hasCleaned=${view.hasCleaned} available=${available} />`;
}
