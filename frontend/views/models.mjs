// The models page: the model library with install, cancel and removal, the licence acknowledgement
// a download needs first, each refusal beside the row it is about; the local text model's and the
// media support's state, with the media support's install.
import { html, useState, useEffect } from '../vendor/preact-htm.mjs';
import { modelView, setupItemView, accelerationFacts, MEDIA_LICENCE_ID } from '../lib/models.mjs';
import { useCommand, useModelLibrary, useMediaInstall, ErrorLine, LicenceTerms, GateRefusal } from './common.mjs';

// The punctuation packages have a public page of their own.
const PUNCTUATION = new Set(['voxtane-punct-v1', 'voxtane-punct-v2']);

function Library({ shell, go, offer }) {
  const { library, setLibrary, load } = useModelLibrary(shell);
  const [licence, setLicence] = useState(null);
  const [confirming, setConfirming] = useState(null);
  // The refusal of the last action, with the row it belongs to.
  const [refusal, setRefusal] = useState(null);
  const act = useCommand(shell);

  // Runs one action of a row; a refusal stays with that row.
  const rowRun = async (id, command, args) => {
    setRefusal(null);
    const answer = await act.run(command, args);
    if (!answer.ok) setRefusal({ id, text: answer.error });
    return answer;
  };
  const install = async (id) => {
    const needs = await rowRun(id, 'get_download_requirements', { ids: [id] });
    if (!needs.ok) return;
    if (Array.isArray(needs.value) && needs.value.length > 0) {
      setLicence({ id, groups: needs.value });
      return;
    }
    const started = await rowRun(id, 'start_model_install', { id });
    if (started.ok) setLibrary(started.value);
  };
  const afterLicence = async () => {
    const { id } = licence;
    setLicence(null);
    const started = await rowRun(id, 'start_model_install', { id });
    if (started.ok) setLibrary(started.value);
  };
  const change = async (id, command, args) => {
    setConfirming(null);
    const answer = await rowRun(id, command, args);
    if (answer.ok) setLibrary(answer.value);
  };

  if (!library) return html`<${ErrorLine} text=${load.error} id="library-error" />${!load.error && html`<p>Reading the model library…</p>`}`;
  const rows = (library.models ?? []).map(modelView);
  return html`
    ${library.guidance && html`<p class="hint" id="library-guidance">${library.guidance}</p>`}
    <div class="table-scroll"><table class="models library">
      <thead><tr><th scope="col">Model</th><th scope="col">Kind</th><th scope="col">Size</th><th scope="col">State</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${rows.map((m) => html`<tr key=${m.id} data-id=${m.id}>
        <th scope="row">${m.name}${m.usedBy.length > 0 && html`<small>In use for ${m.usedBy.join(', ')}</small>`}</th>
        <td>${m.kind === 'asr' ? 'Speech' : m.kind === 'cleanup' ? 'Text' : m.kind}</td>
        <td>${m.size}</td>
        <td>${m.word}${m.progress !== null && html`<progress max="1" value=${m.progress}
            aria-label=${`${m.name} download`}></progress><small>${m.progressText}</small>`}
          ${m.error && html`<small class="error-line">${m.error}</small>`}</td>
        <td><div class="row-actions">
          ${m.install && html`<button class="small" onClick=${() => install(m.id)} disabled=${act.busy}>Install</button>`}
          ${m.cancel && html`<button class="small" onClick=${() => change(m.id, 'cancel_model_install', { id: m.id })}>Cancel</button>`}
          ${m.remove && (confirming === m.id
            ? html`<button class="small danger" onClick=${() => change(m.id, 'remove_model', { id: m.id, confirmed: true })}>Remove the files</button>
                <button class="small" onClick=${() => setConfirming(null)}>Keep</button>`
            : html`<button class="small" onClick=${() => setConfirming(m.id)}>Remove…</button>`)}
          <button class="small link" onClick=${() => rowRun(m.id, 'open_model_license', { id: m.id })}>Licence</button>
          ${PUNCTUATION.has(m.id) && html`<button class="small link"
            onClick=${() => rowRun(m.id, 'open_punctuation_model_page', { id: m.id })}>Model page</button>`}
        </div></td></tr>
        ${(refusal?.id === m.id || licence?.id === m.id) && html`<tr class="row-detail" key=${`${m.id}-detail`}><td colspan="5">
          ${refusal?.id === m.id && html`<${GateRefusal} text=${refusal.text} id="model-command-error" shell=${shell} go=${go}
            offer=${offer} ids=${[m.id]} onSettled=${() => setRefusal(null)} />`}
          ${licence?.id === m.id && html`<${LicenceTerms} groups=${licence.groups} shell=${shell} onAccepted=${afterLicence}
            onClose=${() => setLicence(null)} />`}
        </td></tr>`}`)}</tbody>
    </table></div>`;
}

// The setup status's two items this page answers for: the local text model, and media support
// with its install, behind FFmpeg's licence as on the setup screen.
function LocalSupport({ shell, go, offer }) {
  const [status, setStatus] = useState(null);
  const [acceleration, setAcceleration] = useState(null);
  const load = useCommand(shell);
  const report = useCommand(shell);
  const install = useCommand(shell);
  const [installing, setInstalling] = useState(false);
  useEffect(() => {
    load.run('get_setup').then((a) => a.ok && setStatus(a.value));
    report.run('get_model_acceleration').then((a) => a.ok && setAcceleration(a.value));
  }, []);
  const mediaInstall = useMediaInstall({
    shell, run: install.run, offer, install: async () => {
      setInstalling(true);
      const answer = await install.run('install_media_support');
      setInstalling(false);
      if (answer.ok) setStatus(answer.value);
    },
  });
  const text = setupItemView(status?.cleanup);
  const media = setupItemView(status?.mediaImport);
  return html`<${ErrorLine} text=${load.error} id="support-error" />
    ${!status && !load.error && html`<p>Reading the local models…</p>`}
    ${status && html`<dl class="facts">
      <dt>Local text model</dt><dd id="local-text-state" data-state=${text.state}>${text.word}${text.detail && html`<small>${text.detail}</small>`}</dd>
      <dt>Media support (FFmpeg)</dt><dd id="media-state" data-state=${media.state}>${media.word}${media.detail && html`<small>${media.detail}</small>`}</dd>
    </dl>
    ${acceleration && html`<details id="acceleration"><summary>Where the models run</summary><dl class="facts">
      ${accelerationFacts(acceleration).map(([name, value]) => html`<dt>${name}</dt><dd>${value}</dd>`)}</dl></details>`}
    <${ErrorLine} text=${report.error} id="acceleration-error" />
    <div class="actions">
      ${media.state !== 'installed' && media.state !== 'ready' && media.state !== 'unsupported' && html`<button id="install-media"
        disabled=${install.busy} onClick=${mediaInstall.start}>${installing ? 'Installing media support…' : 'Install media support'}</button>`}
    </div>
    <${GateRefusal} text=${install.error} id="media-error" shell=${shell} go=${go} offer=${offer} ids=${[MEDIA_LICENCE_ID]}
      onSettled=${() => install.setError(null)} />
    ${mediaInstall.licence}`}`;
}

export function ModelsPage({ shell, go, offer }) {
  // The short card first: the library below it is long.
  return html`
    <section class="card" aria-labelledby="support-heading"><h3 id="support-heading">On this computer</h3>
      <${LocalSupport} shell=${shell} go=${go} offer=${offer} />
      <p class="hint">OpenRouter and the AI settings are on the <button class="link" onClick=${() => go?.('ai')}>AI and
        OpenRouter</button> page.</p></section>
    <section class="card" aria-labelledby="library-heading"><h3 id="library-heading">Model library</h3>
      <${Library} shell=${shell} go=${go} offer=${offer} /></section>`;
}
