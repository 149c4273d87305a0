// The meetings page: the library, kept in step with the snapshot's meetings revision, with the
// recording controls and their reminder, import and join; a meeting opens in its own view.
import { html, useState, useEffect, useRef } from '../vendor/preact-htm.mjs';
import {
  revisionFollower, summaryView, joinArguments, JOIN_MAX, IMPORT_DIALOG, JOB_PROBES, availableCommands, clockTime,
} from '../lib/meetings.mjs';
import {
  meetingConsentDialog, canStartMeeting, meetingStartPlan, isConsentRequired, CONSENT_REQUIRED_NOTICE,
} from '../lib/meeting_consent.mjs';
import { errorText } from '../lib/state.mjs';
import { useCommand, ErrorLine, Notice, GateRefusal } from './common.mjs';
import { MeetingView } from './meeting_detail.mjs';

const SOURCES = [
  { id: 'both', label: 'Microphone and system audio' },
  { id: 'microphone', label: 'Microphone only' },
  { id: 'system', label: 'System audio only' },
];

// Seconds since the page first saw each busy meeting in its state: the back end reports states,
// not progress, so this is the only measure the page shows beside its indeterminate bar.
function useBusySince(rows) {
  const since = useRef(new Map());
  const [, setTick] = useState(0);
  const now = Date.now();
  const busy = rows.filter((r) => r.busy);
  for (const r of busy) {
    const held = since.current.get(r.id);
    if (!held || held.status !== r.status) since.current.set(r.id, { status: r.status, at: now });
  }
  for (const id of [...since.current.keys()]) if (!busy.some((r) => r.id === id)) since.current.delete(id);
  useEffect(() => {
    if (busy.length === 0) return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [busy.length > 0]);
  return (id) => {
    const held = since.current.get(id);
    return held ? Math.max(0, (Date.now() - held.at) / 1000) : 0;
  };
}

// Asks the back end once per window which job commands it has: a command it does not have yet is
// not offered. The answer cannot change while the window lives.
const probed = new WeakMap();
function probeJobs(shell) {
  if (!probed.has(shell)) {
    probed.set(shell, Promise.all(JOB_PROBES.map(([name, args]) => shell.invoke(name, args).then(
      (value) => [name, { ok: true, value }], (e) => [name, { ok: false, error: errorText(e) }])))
      .then(availableCommands));
  }
  return probed.get(shell);
}

export function useAvailableJobs(shell) {
  const [available, setAvailable] = useState(null);
  useEffect(() => {
    let live = true;
    probeJobs(shell).then((found) => { if (live) setAvailable(found); });
    return () => { live = false; };
  }, [shell]);
  return available ?? {};
}

function Busy({ word, seconds, label }) {
  return html`<span class="busy">
    <progress aria-label=${label}></progress>
    <span class="progress-text">${word} · ${clockTime(seconds)}</span></span>`;
}

// The recording reminder as a dialog inside the page.
function ConsentDialog({ dialog, choose, close }) {
  const first = useRef(null);
  useEffect(() => { first.current?.focus(); }, [dialog]);
  return html`<section class="card consent" role="dialog" aria-modal="true" aria-labelledby="consent-title"
      aria-describedby="consent-detail" onKeyDown=${(e) => { if (e.key === 'Escape') close(); }}>
    <h3 id="consent-title">${dialog.title}</h3>
    <p id="consent-detail" class="consent-detail">${dialog.detail}</p>
    <div class="actions">
      <button class="primary" id="consent-primary" ref=${first} onClick=${() => choose(dialog.primary.result)}>${dialog.primary.label}</button>
      ${dialog.alternative && html`<button id="consent-alternative"
        onClick=${() => choose(dialog.alternative.result)}>${dialog.alternative.label}</button>`}
      <button id="consent-cancel" onClick=${close}>${dialog.cancel}</button>
    </div>
  </section>`;
}

function Recorder({ shell, snapshot, offer, rows, go }) {
  const settings = snapshot?.settings ?? {};
  const [title, setTitle] = useState('');
  const [dialog, setDialog] = useState(null);
  const [consentNotice, setConsentNotice] = useState(false);
  const command = useCommand(shell);
  const latest = useRef(snapshot);
  latest.current = snapshot;
  const recording = snapshot?.meetingRecording === true;
  const activeTitle = rows.find((r) => r.id === snapshot?.activeMeetingId)?.title ?? null;
  const status = snapshot?.capabilities?.systemAudioStatus ?? 'ready';
  const source = SOURCES.some((s) => s.id === settings.meetingSource) ? settings.meetingSource : 'both';

  // The chooser's change is stored at once: `start_meeting` needs the saved source.
  const chooseSource = async (next) => {
    if (next === settings.meetingSource) return;
    const answer = await command.run('save_settings', { settings: { ...settings, meetingSource: next } });
    if (answer.ok) offer(answer.value);
  };

  const start = async (chosen) => {
    setDialog(null);
    setConsentNotice(false);
    if (!canStartMeeting(latest.current)) return;
    const plan = meetingStartPlan(latest.current.settings, chosen, title);
    if (plan.settings) {
      const saved = await command.run('save_settings', { settings: plan.settings });
      if (!saved.ok) return;
      offer(saved.value);
      latest.current = saved.value ?? latest.current;
      if (!canStartMeeting(latest.current)) return;
    }
    const started = await command.run('start_meeting', plan.args);
    if (!started.ok && isConsentRequired(started.error)) {
      // The reminder comes back: the back end has not seen it acknowledged.
      command.setError(null);
      setConsentNotice(true);
      setDialog(meetingConsentDialog({ source: chosen, status, consentAcknowledged: false }));
      return;
    }
    if (started.ok) setTitle('');
    shell.invoke('get_snapshot').then(offer, () => {});
  };

  const choose = async (result) => {
    if (result.kind === 'start') {
      await start(result.source);
      return;
    }
    setDialog(null);
    await command.run('open_permission_settings', { kind: 'systemAudio' });
  };

  const ask = () => {
    command.setError(null);
    const shown = meetingConsentDialog({ source, status, consentAcknowledged: settings.meetingConsentAcknowledged === true });
    if (shown) setDialog(shown);
    else start(source);
  };

  const stop = async () => {
    const answer = await command.run('stop_meeting');
    if (answer.ok) shell.invoke('get_snapshot').then(offer, () => {});
  };

  return html`<section class="card recorder" aria-labelledby="recorder-heading">
    <h3 id="recorder-heading">${recording ? 'Recording a meeting' : 'Record a meeting'}</h3>
    ${recording
      ? html`<div class="state-row"><span class="state-dot state-listening" aria-hidden="true"></span>
          <span id="recording-state">${activeTitle ? `Recording “${activeTitle}”` : 'Recording'}</span>
          <button class="primary" id="stop-meeting" disabled=${command.busy} onClick=${stop}>Stop recording</button></div>`
      : html`<div class="recorder-form">
          <label class="field" for="meeting-title"><span>Title</span>
            <input type="text" id="meeting-title" value=${title} placeholder="Untitled meeting" disabled=${command.busy}
              onInput=${(e) => setTitle(e.currentTarget.value)} /></label>
          <label class="field" for="meeting-source"><span>Record from</span>
            <select id="meeting-source" disabled=${command.busy} onChange=${(e) => chooseSource(e.currentTarget.value)}>
              ${SOURCES.map((s) => html`<option value=${s.id} selected=${s.id === source}>${s.label}</option>`)}
            </select></label>
          <button class="primary" id="start-meeting" disabled=${command.busy || !canStartMeeting(snapshot)}
            onClick=${ask}>Start recording</button>
        </div>`}
    ${consentNotice && html`<p class="notice" role="status" id="consent-notice">${CONSENT_REQUIRED_NOTICE.message}</p>`}
    ${dialog && html`<${ConsentDialog} dialog=${dialog} choose=${choose} close=${() => setDialog(null)} />`}
    <${GateRefusal} text=${command.error} id="recorder-error" shell=${shell} go=${go} offer=${offer} />
  </section>`;
}

function Library({ shell, rows, listError, open, available, onJoined, go, offer }) {
  const [selected, setSelected] = useState([]);
  const [joinTitle, setJoinTitle] = useState('');
  const [note, setNote] = useState(null);
  const [rowErrors, setRowErrors] = useState({});
  const act = useCommand(shell);
  const elapsed = useBusySince(rows);
  // The selection keeps list order and loses meetings that are gone.
  const chosen = rows.filter((r) => selected.includes(r.id)).map((r) => r.id);
  const join = joinArguments(chosen, joinTitle);

  const toggle = (id, on) => setSelected(on ? [...selected, id] : selected.filter((x) => x !== id));
  const cancel = async (id) => {
    setRowErrors({ ...rowErrors, [id]: null });
    try {
      await shell.invoke('cancel_meeting', { id });
    } catch (failure) {
      setRowErrors({ ...rowErrors, [id]: errorText(failure) });
    }
  };
  const importMedia = async () => {
    setNote(null);
    const picked = await act.run('plugin:dialog|open', IMPORT_DIALOG);
    if (!picked.ok || typeof picked.value !== 'string') return;
    const answer = await act.run('import_media', { path: picked.value });
    if (answer.ok) setNote(`Imported “${answer.value.title}”.`);
  };
  const runJoin = async () => {
    setNote(null);
    const answer = await act.run('join_meetings', join);
    if (answer.ok) {
      setSelected([]);
      setJoinTitle('');
      setNote(`Joined into “${answer.value.title}”.`);
      onJoined?.(answer.value);
    }
  };

  return html`<section class="card library" aria-labelledby="library-heading">
    <div class="toolbar">
      <h3 id="library-heading">Library</h3>
      ${available.import_media && html`<button id="import-media" disabled=${act.busy} onClick=${importMedia}>Import a recording…</button>`}
    </div>
    ${available.join_meetings && rows.length >= 2 && html`<div class="join-bar" role="group" aria-label="Join meetings">
      <span class="hint" id="join-count">${chosen.length === 0 ? `Select 2–${JOIN_MAX} meetings to join them.`
        : `${chosen.length} selected`}</span>
      <label class="field inline" for="join-title"><span>Title of the joined meeting</span>
        <input type="text" id="join-title" value=${joinTitle} placeholder="Optional" onInput=${(e) => setJoinTitle(e.currentTarget.value)} /></label>
      <button id="join-meetings" disabled=${!join || act.busy} onClick=${runJoin}>Join selected</button>
    </div>`}
    <${ErrorLine} text=${listError} id="library-error" />
    <${GateRefusal} text=${act.error} id="library-command-error" shell=${shell} go=${go} offer=${offer} />
    <${Notice} text=${note} />
    ${rows.length === 0 && !listError && html`<p class="empty" id="library-empty">No meetings yet. Record one or import a recording.</p>`}
    <ul class="meetings" aria-label="Meetings">
      ${rows.map((r) => html`<li class=${r.busy ? 'meeting-row busy-row' : 'meeting-row'} key=${r.id} data-id=${r.id} data-status=${r.status}>
        ${available.join_meetings && html`<input type="checkbox" id=${`select-${r.id}`} checked=${selected.includes(r.id)}
          aria-label=${`Select “${r.title}” for joining`} onChange=${(e) => toggle(r.id, e.currentTarget.checked)} />`}
        <div class="meeting-main">
          <button class="link meeting-title" id=${`open-${r.id}`} onClick=${() => open(r.id)}>${r.title}</button>
          <div class="meta"><time>${r.when}</time> · ${r.length} · <span class="status" data-status=${r.status}>${r.word}</span></div>
          <${ErrorLine} text=${rowErrors[r.id]} id=${`row-error-${r.id}`} />
        </div>
        ${r.busy && html`<div class="row-actions">
          <${Busy} word=${r.word} seconds=${elapsed(r.id)} label=${`${r.title}: ${r.word}`} />
          ${r.status !== 'recording' && html`<button class="small" id=${`cancel-${r.id}`} onClick=${() => cancel(r.id)}
            aria-label=${`Cancel: ${r.title}`}>Cancel</button>`}
        </div>`}
      </li>`)}
    </ul>
  </section>`;
}

export function MeetingsPage({ shell, snapshot, offer, go }) {
  const [rows, setRows] = useState([]);
  const [listError, setListError] = useState(null);
  const [openId, setOpenId] = useState(null);
  const follower = useRef(null);
  if (!follower.current) follower.current = revisionFollower();
  const available = useAvailableJobs(shell);

  const refresh = async () => {
    const ticket = follower.current.begin();
    try {
      const listed = await shell.invoke('list_meetings');
      if (!follower.current.accept(ticket)) return;
      setRows((Array.isArray(listed) ? listed : []).map((s) => summaryView(s)));
      setListError(null);
    } catch (failure) {
      if (follower.current.accept(ticket)) setListError(errorText(failure));
    }
  };
  useEffect(() => { follower.current.changed(snapshot); refresh(); }, []);
  useEffect(() => { if (follower.current.changed(snapshot)) refresh(); }, [snapshot?.meetingsRevision]);

  if (openId) {
    return html`<${MeetingView} shell=${shell} snapshot=${snapshot} id=${openId} available=${available}
      back=${() => setOpenId(null)} go=${go} offer=${offer} />`;
  }
  return html`
    <${Recorder} shell=${shell} snapshot=${snapshot} offer=${offer} rows=${rows} go=${go} />
    <${Library} shell=${shell} rows=${rows} listError=${listError} open=${setOpenId} available=${available}
      go=${go} offer=${offer} />`;
}
