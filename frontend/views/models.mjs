// The models and AI page: the model library with install, cancel and removal, the licence
// acknowledgement a download needs first, and the AI settings as stored.
import { html, useState, useEffect } from '../vendor/preact-htm.mjs';
import { modelView, libraryMoving, aiView } from '../lib/models.mjs';
import { useCommand, ErrorLine, LicenceTerms } from './common.mjs';

// How soon the library is read again while an install moves.
const POLL_MS = 1000;

function Library({ shell }) {
  const [library, setLibrary] = useState(null);
  const [licence, setLicence] = useState(null);
  const [confirming, setConfirming] = useState(null);
  const load = useCommand(shell);
  const act = useCommand(shell);

  const read = async () => {
    const answer = await load.run('get_model_library');
    if (answer.ok) setLibrary(answer.value);
  };
  useEffect(() => { read(); }, []);
  // While an install moves, the library is read again; the timer goes with the page.
  useEffect(() => {
    if (!libraryMoving(library)) return undefined;
    const timer = setTimeout(read, POLL_MS);
    return () => clearTimeout(timer);
  }, [library]);

  const install = async (id) => {
    const needs = await act.run('get_download_requirements', { ids: [id] });
    if (!needs.ok) return;
    if (Array.isArray(needs.value) && needs.value.length > 0) {
      setLicence({ id, groups: needs.value });
      return;
    }
    const started = await act.run('start_model_install', { id });
    if (started.ok) setLibrary(started.value);
  };
  const afterLicence = async () => {
    const { id } = licence;
    setLicence(null);
    const started = await act.run('start_model_install', { id });
    if (started.ok) setLibrary(started.value);
  };
  const change = async (command, args) => {
    setConfirming(null);
    const answer = await act.run(command, args);
    if (answer.ok) setLibrary(answer.value);
  };

  if (!library) return html`<${ErrorLine} text=${load.error} id="library-error" />${!load.error && html`<p>Reading the model library…</p>`}`;
  return html`
    ${library.guidance && html`<p class="hint" id="library-guidance">${library.guidance}</p>`}
    <${ErrorLine} text=${act.error} id="model-command-error" />
    ${licence && html`<${LicenceTerms} groups=${licence.groups} shell=${shell} onAccepted=${afterLicence} onClose=${() => setLicence(null)} />`}
    <table class="models">
      <thead><tr><th scope="col">Model</th><th scope="col">Kind</th><th scope="col">Size</th><th scope="col">State</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${(library.models ?? []).map(modelView).map((m) => html`<tr key=${m.id} data-id=${m.id}>
        <th scope="row">${m.name}${m.usedBy.length > 0 && html`<small>In use for ${m.usedBy.join(', ')}</small>`}</th>
        <td>${m.kind === 'asr' ? 'Speech' : m.kind === 'cleanup' ? 'Text' : m.kind}</td>
        <td>${m.size}</td>
        <td>${m.word}${m.progress !== null && html`<progress max="1" value=${m.progress}
            aria-label=${`${m.name} download`}></progress><small>${m.progressText}</small>`}
          ${m.error && html`<small class="error-line">${m.error}</small>`}</td>
        <td><div class="row-actions">
          ${m.install && html`<button class="small" onClick=${() => install(m.id)} disabled=${act.busy}>Install</button>`}
          ${m.cancel && html`<button class="small" onClick=${() => change('cancel_model_install', { id: m.id })}>Cancel</button>`}
          ${m.remove && (confirming === m.id
            ? html`<button class="small danger" onClick=${() => change('remove_model', { id: m.id, confirmed: true })}>Remove the files</button>
                <button class="small" onClick=${() => setConfirming(null)}>Keep</button>`
            : html`<button class="small" onClick=${() => setConfirming(m.id)}>Remove…</button>`)}
          <button class="small link" onClick=${() => shell.invoke('open_model_license', { id: m.id }).catch(() => {})}>Licence</button>
        </div></td></tr>`)}</tbody>
    </table>`;
}

function AiSettings({ shell }) {
  const [settings, setSettings] = useState(null);
  const load = useCommand(shell);
  useEffect(() => { load.run('get_ai_settings').then((a) => a.ok && setSettings(a.value)); }, []);
  const view = aiView(settings);
  return html`
    <${ErrorLine} text=${load.error} id="ai-error" />
    ${view && html`<dl class="facts">${view.facts.map(([name, value]) => html`<dt>${name}</dt><dd>${value}</dd>`)}</dl>
      ${view.unsupported && html`<p class="warning">OpenRouter is not supported on this computer.</p>`}
      ${view.help && html`<p class="hint">${view.help}</p>`}`}
    <div class="actions"><button class="link" onClick=${() => shell.invoke('open_openrouter_privacy').catch(() => {})}>
      OpenRouter's privacy policy</button></div>`;
}

export function ModelsPage({ shell }) {
  return html`
    <section class="card" aria-labelledby="library-heading"><h3 id="library-heading">Model library</h3><${Library} shell=${shell} /></section>
    <section class="card" aria-labelledby="ai-heading"><h3 id="ai-heading">AI settings</h3><${AiSettings} shell=${shell} /></section>`;
}
