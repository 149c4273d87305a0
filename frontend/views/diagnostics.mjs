// The diagnostics page: what a person copies into a report (versions, the speech model's folder, runtime
// states, the models), and the application's folders opened in the file manager.
import { html, useState, useEffect } from '../vendor/preact-htm.mjs';
import { diagnosticsView, diagnosticsText, FOLDERS } from '../lib/diagnostics.mjs';
import { errorText } from '../lib/state.mjs';
import { useCommand, ErrorLine, useLandingFocus } from './common.mjs';

function Folders({ shell }) {
  // Each button's refusal stays beside it.
  const [errors, setErrors] = useState({});
  const open = async (kind) => {
    setErrors((e) => ({ ...e, [kind]: null }));
    try {
      await shell.invoke('open_path', { kind });
    } catch (failure) {
      setErrors((e) => ({ ...e, [kind]: errorText(failure) }));
    }
  };
  return html`<section class="card" aria-labelledby="folders-heading">
    <h3 id="folders-heading">Folders</h3>
    <ul class="plain folders">${FOLDERS.map((f) => html`<li>
      <button id=${`open-${f.kind}-folder`} onClick=${() => open(f.kind)}>${f.label}</button>
      <${ErrorLine} text=${errors[f.kind]} id=${`open-${f.kind}-error`} /></li>`)}</ul>
  </section>`;
}

export function DiagnosticsPage({ shell, route, go }) {
  const [raw, setRaw] = useState(null);
  const [modelsPath, setModelsPath] = useState(null);
  const load = useCommand(shell);
  const setup = useCommand(shell);
  const read = async () => {
    const answer = await load.run('get_diagnostics');
    if (answer.ok) setRaw(answer.value);
  };
  useEffect(() => {
    read();
    setup.run('get_setup').then((a) => a.ok && setModelsPath(a.value?.modelsPath ?? null));
  }, []);
  const view = raw === null ? null : diagnosticsView(raw, modelsPath);
  const root = useLandingFocus(route, true);
  return html`<div ref=${root}><${Folders} shell=${shell} />
  <section class="card" aria-labelledby="diagnostics-heading">
    <h3 id="diagnostics-heading">Diagnostics</h3>
    <${ErrorLine} text=${load.error} id="diagnostics-error" />
    ${raw === null && !load.error && html`<p>Reading the diagnostics…</p>`}
    ${raw !== null && !view && html`<pre id="diagnostics-raw">${String(raw)}</pre>`}
    ${view && html`<dl class="facts" id="diagnostics-facts">${view.facts.map(([name, value]) => html`<dt>${name}</dt><dd>${value}</dd>`)}</dl>
      ${view.warnings.map((w) => html`<p class="warning">${w}</p>`)}
      ${view.models.length > 0 && html`<h4>Speech models</h4><ul class="plain">${view.models.map((m) => html`<li>
        <span>${m.name}</span><span class="meta">${m.state}</span></li>`)}</ul>`}
      <details><summary>As text, to copy into a report</summary><pre id="diagnostics-text">${diagnosticsText(view)}</pre></details>`}
    <div class="actions">
      <button id="diagnostics-refresh" disabled=${load.busy} onClick=${read}>Read again</button>
      <button class="link" onClick=${() => go?.('report')}>Recent events go with a problem report</button>
    </div>
  </section></div>`;
}
