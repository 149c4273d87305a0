// The AI page: the OpenRouter connection (sign-in through the browser, its wait and cancel,
// disconnect), the AI settings form with its refusals beside their fields, the model lists to
// choose from, and a check of the chosen model.
import { html, useState, useEffect, useRef } from '../vendor/preact-htm.mjs';
import {
  signInView, signInOutcome, aiForm, saveAiArguments, aiFormChanged, aiFieldForError, withQuickModel,
  withoutQuickModel, modelSuggestions, modelCheckText,
} from '../lib/ai.mjs';
import { aiView } from '../lib/models.mjs';
import { useCommand, ErrorLine, Notice, useLandingFocus } from './common.mjs';

function Connection({ shell, view, setView }) {
  const [phase, setPhase] = useState('idle');
  const [notice, setNotice] = useState(null);
  const connect = useCommand(shell);
  const act = useCommand(shell);
  // Read when the long command ends, whatever rendered in between.
  const cancelRequested = useRef(false);
  const shown = signInView(phase, view?.connected === true);

  const start = async () => {
    setNotice(null);
    act.setError(null);
    cancelRequested.current = false;
    setPhase('waiting');
    const answer = await connect.run('connect_openrouter');
    const outcome = signInOutcome(answer, cancelRequested.current);
    setPhase('idle');
    if (outcome.view) setView(outcome.view);
    setNotice(outcome.notice);
    connect.setError(outcome.error);
  };
  const cancel = async () => {
    cancelRequested.current = true;
    setPhase('cancelling');
    const answer = await act.run('cancel_ai_connect');
    if (!answer.ok) setPhase('waiting');
  };
  const disconnect = async () => {
    setNotice(null);
    connect.setError(null);
    const answer = await act.run('disconnect_openrouter');
    if (answer.ok) {
      setView(answer.value);
      setNotice('OpenRouter is disconnected and the saved connection is removed.');
    }
  };
  // The cancel takes the connect button's place, so the wait never moves what the user points at.
  return html`<section class="card" aria-labelledby="connection-heading">
    <h3 id="connection-heading">OpenRouter connection</h3>
    <p id="connection-status" data-phase=${phase} data-connected=${String(view?.connected === true)}
      aria-live="polite">${shown.status}</p>
    ${view?.supported === false && html`<p class="warning">OpenRouter is not supported on this computer.</p>`}
    <div class="actions">
      ${shown.connect && html`<button class=${view?.connected ? '' : 'primary'} id="connect-openrouter"
        disabled=${act.busy} onClick=${start}>${view?.connected ? 'Connect again' : 'Connect OpenRouter'}</button>`}
      ${shown.cancel && html`<button id="cancel-sign-in" onClick=${cancel}>Cancel the sign-in</button>`}
      ${shown.disconnect && html`<button id="disconnect-openrouter" disabled=${act.busy} onClick=${disconnect}>Disconnect</button>`}
      <button class="link" onClick=${() => act.run('open_openrouter_privacy')}>OpenRouter privacy settings</button>
    </div>
    ${phase === 'waiting' && html`<p class="hint">Your browser shows OpenRouter's sign-in page. Sign in there and allow
      Voxtane; this page follows by itself.</p>`}
    <${ErrorLine} text=${connect.error} id="sign-in-error" />
    <${ErrorLine} text=${act.error} id="connection-error" />
    <${Notice} text=${notice} />
  </section>`;
}

// A model id, typed or taken from the lists OpenRouter and the recommendations give.
function ModelField({ id, label, value, set, error, choices, hint }) {
  return html`<div class=${error ? 'setting has-error' : 'setting'}>
    <label class="field" for=${id}><span>${label}</span>
      <input type="text" id=${id} value=${value} spellcheck="false"
        aria-describedby=${error ? `${id}-error` : undefined} onInput=${(e) => set(e.currentTarget.value)} />
      ${hint && html`<small>${hint}</small>`}</label>
    ${choices.length > 0 && html`<select id=${`${id}-choices`} aria-label=${`${label}: choose from the list`}
      onChange=${(e) => { if (e.currentTarget.value !== '') set(e.currentTarget.value); e.currentTarget.value = ''; }}>
      <option value="" selected>Choose from the list…</option>
      ${choices.map((c) => html`<option value=${c.id}>${c.name === c.id ? c.id : `${c.name} (${c.id})`}${c.training
        ? ' · may use your data for training' : ''}</option>`)}</select>`}
    <${ErrorLine} text=${error} id=${`${id}-error`} /></div>`;
}

function AiSettingsForm({ shell, view, setView }) {
  const [form, setForm] = useState(() => aiForm(view));
  const [errors, setErrors] = useState({});
  const [formError, setFormError] = useState(null);
  const [saved, setSaved] = useState(null);
  const [lists, setLists] = useState({ recommended: [], catalog: [] });
  const [check, setCheck] = useState(null);
  const save = useCommand(shell);
  const models = useCommand(shell);
  const checking = useCommand(shell);
  const [quickId, setQuickId] = useState('');
  const [quickRole, setQuickRole] = useState('text');

  // A view that changed elsewhere (sign-in, disconnect) replaces a form the user has not touched.
  const touched = useRef(false);
  useEffect(() => { if (!touched.current) setForm(aiForm(view)); }, [JSON.stringify(view)]);
  useEffect(() => {
    models.run('list_ai_models').then((a) => a.ok && setLists((l) => ({ ...l, recommended: a.value })));
  }, []);
  const choices = modelSuggestions(lists.recommended, lists.catalog);
  const dirty = aiFormChanged(form, view);

  const change = (members) => {
    touched.current = true;
    setForm({ ...form, ...members });
    setSaved(null);
    const cleared = { ...errors };
    for (const key of Object.keys(members)) delete cleared[key];
    setErrors(cleared);
  };
  const submit = async (event) => {
    event.preventDefault();
    setSaved(null);
    setFormError(null);
    setErrors({});
    const answer = await save.run('save_ai_settings', saveAiArguments(form));
    if (answer.ok) {
      touched.current = false;
      setView(answer.value);
      setForm(aiForm(answer.value));
      setSaved('AI settings saved.');
      return;
    }
    const field = aiFieldForError(answer.error);
    if (field) setErrors({ [field]: answer.error });
    else setFormError(answer.error);
  };
  const revert = () => { touched.current = false; setForm(aiForm(view)); setErrors({}); setFormError(null); };
  const runCheck = async () => {
    setCheck(null);
    const answer = await checking.run('check_ai_model', { model: form.model.trim() });
    if (answer.ok) setCheck(answer.value);
  };
  const loadCatalog = async () => {
    const answer = await models.run('list_ai_catalog');
    if (answer.ok) setLists((l) => ({ ...l, catalog: answer.value }));
  };

  return html`<form class="card settings" onSubmit=${submit} aria-labelledby="ai-form-heading" novalidate>
    <h3 id="ai-form-heading">AI processing</h3>
    <div class=${errors.backend ? 'setting has-error' : 'setting'}>
      <fieldset class="field" aria-describedby=${errors.backend ? 'ai-backend-error' : undefined}>
        <legend>Clean-up, notes and AI commands run</legend>
        <label class="toggle"><input type="radio" name="ai-backend" id="ai-backend-local" checked=${form.backend === 'local'}
          onChange=${() => change({ backend: 'local' })} /><span>On this computer</span></label>
        <label class="toggle"><input type="radio" name="ai-backend" id="ai-backend-openrouter"
          checked=${form.backend === 'openrouter'} onChange=${() => change({ backend: 'openrouter' })} />
          <span>Online with OpenRouter</span></label>
      </fieldset>
      <${ErrorLine} text=${errors.backend} id="ai-backend-error" />
    </div>
    <${ModelField} id="ai-model" label="OpenRouter text model" value=${form.model} error=${errors.model} choices=${choices}
      set=${(v) => { change({ model: v }); setCheck(null); }} hint="An OpenRouter model id, for example author/model." />
    <div class="actions">
      <button type="button" id="check-ai-model" disabled=${checking.busy || form.model.trim() === ''}
        onClick=${runCheck}>${checking.busy ? 'Checking…' : 'Check this model'}</button>
      <button type="button" id="load-ai-catalog" disabled=${models.busy} onClick=${loadCatalog}>
        ${lists.catalog.length > 0 ? 'Every model is listed' : 'List every model'}</button>
    </div>
    ${check && html`<p class="notice" id="ai-model-check" role="status">${modelCheckText(check)}</p>`}
    <${ErrorLine} text=${checking.error} id="ai-model-check-error" />
    <${ErrorLine} text=${models.error} id="ai-models-error" />
    <${ModelField} id="ai-speech-model" label="OpenRouter speech model (optional)" value=${form.speechModel}
      error=${errors.speechModel} choices=${choices} set=${(v) => change({ speechModel: v })} />
    <div class=${errors.quickModels ? 'setting has-error' : 'setting'}>
      <fieldset class="field" aria-describedby=${errors.quickModels ? 'ai-quick-error' : undefined}>
        <legend>Quick models</legend>
        ${form.quickModels.length === 0 && html`<p class="hint">None yet.</p>`}
        <ul class="plain">${form.quickModels.map((q, index) => html`<li>
          <span>${q.id} (${q.role === 'speech' ? 'speech' : 'text'})</span>
          <button type="button" class="small" aria-label=${`Take ${q.id} off the quick models`}
            onClick=${() => change({ quickModels: withoutQuickModel(form.quickModels, index) })}>Remove</button></li>`)}</ul>
        <div class="actions">
          <input type="text" id="ai-quick-id" value=${quickId} aria-label="Model id to add"
            spellcheck="false" onInput=${(e) => setQuickId(e.currentTarget.value)} />
          <select id="ai-quick-role" aria-label="Role" onChange=${(e) => setQuickRole(e.currentTarget.value)}>
            <option value="text" selected=${quickRole === 'text'}>Text</option>
            <option value="speech" selected=${quickRole === 'speech'}>Speech</option></select>
          <button type="button" class="small" disabled=${quickId.trim() === ''} onClick=${() => {
            change({ quickModels: withQuickModel(form.quickModels, quickId, quickRole) });
            setQuickId('');
          }}>Add</button>
        </div>
      </fieldset>
      <${ErrorLine} text=${errors.quickModels} id="ai-quick-error" />
    </div>
    <div class="actions">
      <button type="submit" class="primary" id="save-ai-settings" disabled=${!dirty || save.busy}>Save</button>
      <button type="button" id="revert-ai-settings" disabled=${!dirty || save.busy} onClick=${revert}>Discard changes</button>
    </div>
    <${ErrorLine} text=${formError} id="ai-settings-error" />
    <${Notice} text=${saved} />
    ${view?.help && html`<p class="hint">${view.help}</p>`}
  </form>`;
}

export function AiPage({ shell, route }) {
  const [view, setView] = useState(null);
  const load = useCommand(shell);
  const root = useLandingFocus(route, view !== null);
  useEffect(() => { load.run('get_ai_settings').then((a) => a.ok && setView(a.value)); }, []);
  if (!view) return html`<${ErrorLine} text=${load.error} id="ai-error" />${!load.error && html`<p>Reading the AI settings…</p>`}`;
  const stored = aiView(view);
  return html`<div ref=${root}><${Connection} shell=${shell} view=${view} setView=${setView} />
    <section class="card" aria-labelledby="ai-stored-heading"><h3 id="ai-stored-heading">Saved now</h3>
      <dl class="facts" id="ai-stored">${stored.facts.map(([name, value]) => html`<dt>${name}</dt><dd>${value}</dd>`)}</dl></section>
    <${AiSettingsForm} shell=${shell} view=${view} setView=${setView} /></div>`;
}
