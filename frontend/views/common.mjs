// Small pieces the pages share: a command call that reports its refusal as the back end's sentence,
// a refusal shown with the action its stable code asks for, the Terms of Use to read, the licence
// terms of a download, media support's install behind them, and the microphone meter.
import { html, useState, useEffect, useRef, useCallback } from '../vendor/preact-htm.mjs';
import { errorText } from '../lib/state.mjs';
import { readRefusal, acceptTermsArguments, gateSettled, TERMS_OF_USE } from '../lib/gates.mjs';
import { acknowledgmentArguments, libraryMoving, mediaInstallStep } from '../lib/models.mjs';

// The one legal page of ours the terms point to; the back end opens only its exact address.
const PRIVACY_PAGE = 'https://voxtane.app/privacy';

// How soon the model library is read again while an install or download moves.
const LIBRARY_POLL_MS = 1000;

// The model library: read when the part opens, and again while an install moves (the timer goes
// with the part). An action's answer is a library too: `setLibrary` shows it.
export function useModelLibrary(shell) {
  const [library, setLibrary] = useState(null);
  const load = useCommand(shell);
  const read = async () => {
    const answer = await load.run('get_model_library');
    if (answer.ok) setLibrary(answer.value);
  };
  useEffect(() => { read(); }, []);
  useEffect(() => {
    if (!libraryMoving(library)) return undefined;
    const timer = setTimeout(read, LIBRARY_POLL_MS);
    return () => clearTimeout(timer);
  }, [library]);
  return { library, setLibrary, load };
}

// Runs commands one at a time for a page part: `busy` while one runs, `error` its refusal.
export function useCommand(shell) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const run = useCallback(async (command, args) => {
    setBusy(true);
    setError(null);
    try {
      return { ok: true, value: await shell.invoke(command, args) };
    } catch (failure) {
      const sentence = errorText(failure);
      setError(sentence);
      return { ok: false, error: sentence };
    } finally {
      setBusy(false);
    }
  }, [shell]);
  return { run, busy, error, setError };
}

// A page reached by name or from the page list lands with the focus on its first enabled control,
// once its content is `ready`, so that it can be used from the keyboard at once. The ref goes on
// the page's outer element.
const LANDING = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled])';
export function useLandingFocus(route, ready) {
  const root = useRef(null);
  useEffect(() => {
    const target = ready && root.current ? root.current.querySelector(LANDING) : null;
    if (!target) return;
    // Marked until it loses the focus, so that the style shows where the keyboard landed.
    target.dataset.landing = '';
    target.addEventListener('blur', () => delete target.dataset.landing, { once: true });
    target.focus();
  }, [route, ready]);
  return root;
}

export function ErrorLine({ text, id }) {
  return text ? html`<p class="error-line" role="alert" id=${id}>${text}</p>` : null;
}

export function Notice({ text }) {
  return text ? html`<p class="notice" role="status">${text}</p>` : null;
}

// The Terms of Use to read, in a box that scrolls and takes the keyboard focus, so that it scrolls
// from the keyboard too. `compact` keeps it short where the acceptance must stay in view beside a
// refusal.
export function TermsText({ compact = false }) {
  return html`<div class=${compact ? 'terms compact' : 'terms'} tabindex="0" role="region" aria-label="Terms of Use">
    ${TERMS_OF_USE.map((p) => html`<p>${p}</p>`)}</div>`;
}

// The microphone meter; `fraction` is the bar's share (`meterFraction`).
export function LevelMeter({ fraction, id, className }) {
  const percent = Math.round(fraction * 100);
  return html`<div class=${className ? `level ${className}` : 'level'} id=${id} role="meter" aria-label="Microphone level"
    aria-valuemin="0" aria-valuemax="100" aria-valuenow=${percent}><div class="level-bar" style=${`width:${percent}%`}></div></div>`;
}

// The licence terms of one or more downloads, to read and acknowledge: each group's summary and
// links, a box to tick per group, and the acknowledgement. A link that cannot open says why.
export function LicenceTerms({ groups, shell, onAccepted, onClose, acceptLabel = 'Accept and download' }) {
  const [checked, setChecked] = useState({});
  const command = useCommand(shell);
  const link = useCommand(shell);
  const all = groups.every((g) => checked[g.id]);
  const accept = async () => {
    const answer = await command.run('acknowledge_download_terms', acknowledgmentArguments(groups));
    if (answer.ok) onAccepted(answer.value);
  };
  return html`<section class="card licence" role="dialog" aria-labelledby="licence-heading">
    <h3 id="licence-heading">Before the download</h3>
    ${groups.map((g) => html`<div class="licence-group">
      <h4>${g.title}</h4><p>${g.summary}</p>
      ${Array.isArray(g.links) && g.links.length > 0 && html`<p>${g.links.map((l, index) => html`<button class="link"
        onClick=${() => link.run('open_download_license', { group: g.id, index })}>${l.label}</button> `)}</p>`}
      <label class="toggle"><input type="checkbox" id=${`licence-${g.id}`} checked=${checked[g.id] === true}
        onChange=${(e) => setChecked({ ...checked, [g.id]: e.currentTarget.checked })} /><span>${g.checkbox}</span></label>
    </div>`)}
    <${ErrorLine} text=${link.error} id="licence-link-error" />
    <div class="actions">
      <button class="primary" id="licence-accept" disabled=${!all || command.busy} onClick=${accept}>${acceptLabel}</button>
      <button onClick=${onClose}>Not now</button>
    </div>
    <${ErrorLine} text=${command.error} id="licence-error" />
  </section>`;
}

// The Terms of Use gate's answer in place: the terms to read, what accepting records, and the
// acceptance itself, a save of the whole settings record as the settings page makes it.
function TermsAcceptance({ shell, offer, onAccepted, onClose }) {
  const command = useCommand(shell);
  const link = useCommand(shell);
  const accept = async () => {
    const snapshot = await command.run('get_snapshot');
    if (!snapshot.ok) return;
    const saved = await command.run('save_settings', acceptTermsArguments(snapshot.value.settings, new Date()));
    if (!saved.ok) return;
    offer?.(saved.value);
    onAccepted?.();
  };
  return html`<section class="card gate-panel" aria-labelledby="terms-heading">
    <h3 id="terms-heading">Terms of Use</h3>
    <${TermsText} compact />
    <p>Accepting records in your settings that you accepted version 1 of the Terms of Use, and when. You can
      withdraw it under Settings, in Setup and agreements.</p>
    <p><button class="link" onClick=${() => link.run('open_legal_link', { url: PRIVACY_PAGE })}>Voxtane's privacy page</button></p>
    <${ErrorLine} text=${link.error} id="terms-link-error" />
    <div class="actions">
      <button class="primary" id="terms-accept" disabled=${command.busy} onClick=${accept}>I accept the Terms of Use</button>
      <button onClick=${onClose}>Not now</button>
    </div>
    <${ErrorLine} text=${command.error} id="terms-error" />
  </section>`;
}

// Installing media support wherever it is offered: FFmpeg's licence terms come first when some are
// left to acknowledge, then the install. `run` is the page's command runner (its refusal shows
// through the page's `GateRefusal`); `install` runs the install itself, as the page shows it
// running. `licence` is the terms' box to show, or null.
export function useMediaInstall({ shell, run, install, offer }) {
  const [groups, setGroups] = useState(null);
  const start = async () => {
    setGroups(null);
    const step = await mediaInstallStep(run);
    if (step.next === 'licence') setGroups(step.groups);
    else if (step.next === 'install') await install();
  };
  const accepted = async (value) => {
    setGroups(null);
    if (value && typeof value === 'object') offer?.(value);
    await install();
  };
  const licence = groups && html`<${LicenceTerms} groups=${groups} shell=${shell} onAccepted=${accepted}
    onClose=${() => setGroups(null)} acceptLabel="Accept and install" />`;
  return { start, licence };
}

function LicenceGate({ shell, ids, offer, onAccepted, onClose }) {
  const [groups, setGroups] = useState(null);
  const load = useCommand(shell);
  useEffect(() => {
    load.run('get_download_requirements', { ids }).then((a) => a.ok && setGroups(Array.isArray(a.value) ? a.value : []));
  }, [ids.join('\n')]);
  if (load.error) return html`<${ErrorLine} text=${load.error} id="licence-gate-error" />`;
  if (!groups) return html`<p class="hint">Reading the licence terms…</p>`;
  if (groups.length === 0) return html`<p class="notice" role="status">Nothing is left to acknowledge. Try again.</p>`;
  return html`<${LicenceTerms} groups=${groups} shell=${shell} acceptLabel="Acknowledge"
    onAccepted=${(snapshot) => { offer?.(snapshot); onAccepted?.(); }} onClose=${onClose} />`;
}

// A command's refusal as the user reads it: the sentence without its stable code, and the action
// that settles the gate. `go(page)` opens a page by name; `ids` are the model ids of a refused
// download; `onSettled` runs once the terms or the licence were accepted here; with `snapshot`, a
// gate the snapshot shows settled is not shown.
export function GateRefusal({ text, id, shell, go, offer, ids = [], onSettled, snapshot }) {
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [text]);
  const refusal = readRefusal(text);
  if (refusal.silent || (snapshot && gateSettled(refusal.code, snapshot))) return null;
  const { gate } = refusal;
  const settled = () => { setOpen(false); onSettled?.(); };
  let action = null;
  if (gate) {
    const inPlace = gate.action === 'terms' || (gate.action === 'licence' && ids.length > 0);
    action = html`<button class="link gate-action" data-gate=${refusal.code}
      onClick=${() => (inPlace ? setOpen(!open) : go?.(gate.page))}>${gate.label}</button>`;
  }
  return html`<div class="refusal" data-code=${refusal.code ?? ''}>
    <${ErrorLine} text=${refusal.sentence} id=${id} />
    ${gate?.hint && html`<p class="hint">${gate.hint}</p>`}
    ${action}
    ${open && gate.action === 'terms' && html`<${TermsAcceptance} shell=${shell} offer=${offer} onAccepted=${settled}
      onClose=${() => setOpen(false)} />`}
    ${open && gate.action === 'licence' && html`<${LicenceGate} shell=${shell} ids=${ids} offer=${offer}
      onAccepted=${settled} onClose=${() => setOpen(false)} />`}
  </div>`;
}
