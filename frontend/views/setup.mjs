// The setup page: the onboarding steps for a new user, or the setup screen with the five readiness
// items on a later visit. `begin_onboarding` decides which; every refusal is the back end's sentence.
import { html, useState, useEffect, useRef, useCallback } from '../vendor/preact-htm.mjs';
import {
  STEPS, stepIndex, nextStep, previousStep, termsAccepted, setupMode, PROFILE_TITLES, profileCards,
  choiceModels, choiceDownloadIds, optionalDownloads, groupsToAccept, confirmArguments, toggleSkip, customChangesFor,
  modelName, downloadRows, extraChoices, PERMISSION_KINDS, withPermission, permissionView, statusView, chosenPath,
  FOLDER_DIALOG, CONVERTER_DIALOG, levelMeter,
} from '../lib/setup.mjs';
import { SECTIONS, microphoneChoices, modelChoices, saveArguments } from '../lib/settings.mjs';
import { modelView, MEDIA_LICENCE_ID } from '../lib/models.mjs';
import { errorText } from '../lib/state.mjs';
import { refusalSentence, acceptTermsArguments } from '../lib/gates.mjs';
import {
  useCommand, useModelLibrary, useMediaInstall, ErrorLine, Notice, LicenceTerms, GateRefusal, TermsText, LevelMeter,
} from './common.mjs';


// A refusal where no gate can be settled: the sentence after its code.
function Refused({ text, id }) {
  return html`<${ErrorLine} text=${refusalSentence(text) || null} id=${id} />`;
}

const FIELDS = Object.fromEntries(SECTIONS.flatMap((s) => s.fields).map((f) => [f.key, f]));

function Select({ id, label, choices, value, onChange, disabled }) {
  const index = Math.max(0, choices.findIndex((c) => c.value === value));
  return html`<label class="field" for=${id}><span>${label}</span>
    <select id=${id} disabled=${disabled} onChange=${(e) => onChange(choices[Number(e.currentTarget.value)].value)}>
      ${choices.map((c, i) => html`<option value=${String(i)} selected=${i === index}>${c.label}</option>`)}
    </select></label>`;
}

// ---- Onboarding steps -----------------------------------------------------------------------

function TermsStep({ snapshot, accepted, setAccepted }) {
  const stored = termsAccepted(snapshot.settings);
  return html`<${TermsText} />
    <label class="toggle" for="setup-terms"><input type="checkbox" id="setup-terms" checked=${accepted || stored}
      disabled=${stored} onChange=${(e) => setAccepted(e.currentTarget.checked)} />
      <span>I have read and accept the Terms of Use</span></label>`;
}

function ProfileStep({ snapshot, named, hardware, choice, setChoice }) {
  const cards = profileCards(hardware.value, named);
  const settings = snapshot.settings ?? {};
  const pick = (profile) => setChoice({ ...choice, profile });
  return html`
    ${hardware.error && html`<${Refused} text=${hardware.error} id="setup-hardware-error" />`}
    ${!hardware.value && !hardware.error && html`<p role="status">Checking this computer…</p>`}
    <fieldset class="profiles"><legend>Choose how Voxtane balances accuracy and speed</legend>
      ${cards.map((card) => html`<label class=${choice.profile === card.id ? 'profile chosen' : 'profile'} for=${`profile-${card.id}`}>
        <span class="toggle"><input type="radio" name="profile" id=${`profile-${card.id}`} checked=${choice.profile === card.id}
          onChange=${() => pick(card.id)} /><strong>${card.title}</strong></span>
        <dl class="facts"><dt>Speech</dt><dd>${card.speech}</dd><dt>Clean-up</dt><dd>${card.cleanup}</dd>
          <dt>Notes</dt><dd>${card.notes}</dd></dl>
        <ul class="reasons">${card.reasons.map((r) => html`<li>${r}</li>`)}</ul></label>`)}
      ${hardware.value && html`<label class=${choice.profile === 'custom' ? 'profile chosen' : 'profile'} for="profile-custom">
        <span class="toggle"><input type="radio" name="profile" id="profile-custom" checked=${choice.profile === 'custom'}
          onChange=${() => pick('custom')} /><strong>${PROFILE_TITLES.custom}</strong></span>
        <span class="hint">Choose the models yourself.</span></label>`}
    </fieldset>
    ${choice.profile === 'custom' && html`<div class="card">
      ${['asrModel', 'cleanupModel', 'notesModel'].map((key) => {
        const value = key in choice.custom ? choice.custom[key] : settings[key];
        return html`<${Select} id=${`custom-${key}`} label=${FIELDS[key].label} value=${value}
          choices=${modelChoices(snapshot.models, FIELDS[key], value)}
          onChange=${(next) => setChoice({ ...choice, custom: { ...choice.custom, [key]: next } })} />`;
      })}
      <table class="models"><thead><tr><th scope="col">Model</th><th scope="col">Kind</th><th scope="col">State</th></tr></thead>
        <tbody>${(snapshot.models ?? []).map((m) => html`<tr key=${m.id}><th scope="row">${m.name}<small>${m.description}</small></th>
          <td>${m.kind === 'asr' ? 'Speech' : 'Text'}</td><td>${m.ready ? 'Installed' : 'Not installed'}</td></tr>`)}</tbody></table>
    </div>`}`;
}

function LicencesStep({ shell, named, ids, models, requirements, skip, setSkip, onAccepted }) {
  const optional = optionalDownloads(ids, models);
  const toAccept = groupsToAccept(requirements.groups, ids, skip);
  return html`
    <p>These downloads come with your choice. They run in the background once you confirm it.</p>
    <ul class="plain downloads">${ids.map((id) => html`<li>
      <span>${modelName(named, id)}</span>
      ${optional.includes(id)
        ? html`<label class="toggle" for=${`skip-${id}`}><input type="checkbox" id=${`skip-${id}`} checked=${skip.includes(id)}
            onChange=${(e) => setSkip(toggleSkip(skip, id, e.currentTarget.checked))} /><span>Skip this download</span></label>`
        : html`<small>Needed for dictation</small>`}</li>`)}</ul>
    ${requirements.error && html`<${Refused} text=${requirements.error} id="setup-requirements-error" />`}
    ${requirements.groups === null && !requirements.error && html`<p role="status">Reading the licence terms…</p>`}
    ${toAccept.length > 0 && html`<${LicenceTerms} key=${toAccept.map((g) => g.id).join(' ')} groups=${toAccept} shell=${shell}
      acceptLabel="Accept and confirm" onAccepted=${onAccepted} onClose=${requirements.back} />`}`;
}

function MicrophoneStep({ shell, snapshot, offer }) {
  const [fraction, setFraction] = useState(0);
  const [stopped, setStopped] = useState(null);
  const save = useCommand(shell);
  const meter = useRef(null);
  useEffect(() => {
    const m = levelMeter({
      invoke: (command, args) => shell.invoke(command, args),
      onLevel: setFraction,
      onStopped: (sentence) => setStopped({ sentence }),
    });
    meter.current = m;
    m.start();
    return () => { m.stop(); };
  }, [shell]);
  const retry = () => { setStopped(null); meter.current?.start(); };
  const settings = snapshot.settings ?? {};
  const choose = async (device) => {
    const answer = await save.run('save_settings', saveArguments(settings, { microphone: device }));
    if (!answer.ok) return;
    offer(answer.value);
    // The check listens to the device chosen when it started.
    retry();
  };
  return html`
    <${Select} id="setup-microphone" label="Microphone" value=${settings.microphone ?? null} disabled=${save.busy}
      choices=${microphoneChoices(snapshot.devices, settings.microphone)} onChange=${choose} />
    <${Refused} text=${save.error} id="setup-microphone-save-error" />
    <p>Say a few words: the bar moves while Voxtane hears you.</p>
    <${LevelMeter} fraction=${fraction} id="setup-level" className="setup-level" />
    ${stopped && html`<div class="refusal">
      <${Refused} text=${stopped.sentence} id="setup-microphone-error" />
      <button type="button" id="setup-microphone-retry" onClick=${retry}>Try the microphone again</button></div>`}`;
}

function PermissionsStep({ shell }) {
  const [rows, setRows] = useState({});
  const command = useCommand(shell);
  useEffect(() => {
    const stop = shell.listen('permission-status', ({ payload }) => setRows((held) => withPermission(held, payload)));
    for (const kind of PERMISSION_KINDS) {
      command.run('permission_status', { kind }).then((a) => a.ok && setRows((held) => withPermission(held, a.value)));
    }
    return stop;
  }, [shell]);
  const act = async (name, args) => {
    const answer = await command.run(name, args);
    if (answer.ok && answer.value && typeof answer.value === 'object') setRows((held) => withPermission(held, answer.value));
  };
  return html`
    <p>Voxtane needs these to hear you and to paste what you said.</p>
    <ul class="permissions plain">${PERMISSION_KINDS.filter((k) => rows[k]).map((k) => permissionView(rows[k])).map((p) => html`
      <li key=${p.kind} data-kind=${p.kind}><div>
        <strong>${p.title}</strong>
        <span class=${p.granted ? 'granted' : 'needed'}>${p.word}</span>
        ${!p.granted && html`<p>${p.body}</p>`}
        <div class="row-actions">
          ${!p.granted && html`<button type="button" class="small"
            onClick=${() => act('permission_assistant', { kind: p.kind, action: p.assistantOpen ? 'close' : 'open' })}>
            ${p.assistantOpen ? 'Hide the help' : 'Show me how'}</button>`}
          ${p.settings && html`<button type="button" class="small" onClick=${() => act('open_permission_settings', { kind: p.kind })}>
            Open the sound settings</button>`}
        </div>
        ${p.granted && html`<small>${p.staleHint}</small>`}</div></li>`)}</ul>
    <${Refused} text=${command.error} id="setup-permission-error" />`;
}

function DownloadsStep({ shell, ids }) {
  const { library, setLibrary, load } = useModelLibrary(shell);
  const act = useCommand(shell);
  const change = async (command, args) => {
    const answer = await act.run(command, args);
    if (answer.ok) setLibrary(answer.value);
  };
  const rows = downloadRows(library, ids).map(modelView);
  const extras = extraChoices(library);
  return html`
    <p>You can go on while these download.</p>
    ${!library && !load.error && html`<p role="status">Reading the downloads…</p>`}
    <${Refused} text=${load.error} id="setup-library-error" />
    <${Refused} text=${act.error} id="setup-download-error" />
    ${library && rows.length === 0 && html`<p class="empty">Nothing to download.</p>`}
    ${rows.length > 0 && html`<table class="models"><thead><tr><th scope="col">Model</th><th scope="col">State</th>
      <th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${rows.map((m) => html`<tr key=${m.id} data-id=${m.id}>
        <th scope="row">${m.name}</th>
        <td>${m.word}${m.progress !== null && html`<progress max="1" value=${m.progress}
            aria-label=${`${m.name} download`}></progress><small>${m.progressText}</small>`}
          ${library.models.find((e) => e.id === m.id)?.stage && html`<small>${library.models.find((e) => e.id === m.id).stage}</small>`}
          ${m.error && html`<small class="error-line">${m.error}</small>`}</td>
        <td>${m.cancel && html`<button type="button" class="small" onClick=${() => change('cancel_model_install', { id: m.id })}
          aria-label=${`Cancel the download of ${m.name}`}>Cancel</button>`}</td></tr>`)}</tbody></table>`}
    ${extras.length > 0 && html`<h4>Optional extras</h4><ul class="plain">${extras.map((e) => html`<li key=${e.id}>
      <span>${e.name}<small>${e.purpose}</small></span>
      <button type="button" class="small" disabled=${act.busy} onClick=${() => change('queue_onboarding_download', { id: e.id })}
        aria-label=${`Add ${e.name} to the downloads`}>Add</button></li>`)}</ul>`}`;
}

function Onboarding({ shell, snapshot, offer, go }) {
  const [step, setStep] = useState('terms');
  const [accepted, setAccepted] = useState(false);
  const [hardware, setHardware] = useState({ value: null, error: null });
  const [choice, setChoice] = useState({ profile: null, custom: {} });
  const [skip, setSkip] = useState([]);
  const [groups, setGroups] = useState(null);
  const [groupsError, setGroupsError] = useState(null);
  const [confirmed, setConfirmed] = useState([]);
  const command = useCommand(shell);
  const heading = useRef(null);
  const settings = snapshot.settings ?? {};

  // Each step is announced and takes the keyboard focus at its heading.
  useEffect(() => { heading.current?.focus(); }, [step]);
  useEffect(() => {
    if (step !== 'profile' || hardware.value) return;
    shell.invoke('get_hardware_profile').then((value) => setHardware({ value, error: null }),
      (failure) => setHardware({ value: null, error: errorText(failure) }));
  }, [step]);

  const [library, setLibrary] = useState(null);
  useEffect(() => {
    if ((step !== 'profile' && step !== 'licences') || library) return;
    shell.invoke('get_model_library').then(setLibrary, () => {});
  }, [step]);
  // The snapshot lists what can be chosen; the library names every download.
  const named = [...(snapshot.models ?? []), ...(library?.models ?? [])];
  const cards = profileCards(hardware.value, named);
  const models = choiceModels(choice.profile, cards, settings, choice.custom);
  const ids = choiceDownloadIds(models);
  useEffect(() => {
    if (step !== 'licences') return;
    setGroups(null);
    setGroupsError(null);
    shell.invoke('get_download_requirements', { ids }).then((value) => setGroups(Array.isArray(value) ? value : []),
      (failure) => setGroupsError(errorText(failure)));
  }, [step, ids.join('\n')]);

  const toAccept = groupsToAccept(groups, ids, skip);
  const ready = {
    terms: accepted || termsAccepted(settings),
    profile: models !== null && ids.length > 0,
    // Terms still to accept are accepted in their own box, which then confirms.
    licences: groups !== null && toAccept.length === 0,
  }[step] ?? true;

  const leave = async () => {
    if (step === 'terms' && !termsAccepted(settings)) {
      const answer = await command.run('save_settings', acceptTermsArguments(settings, new Date()));
      if (!answer.ok) return;
      offer(answer.value);
    }
    if (step === 'profile' && choice.profile === 'custom') {
      const changes = customChangesFor(settings, choice.custom);
      if (Object.keys(changes).length > 0) {
        const answer = await command.run('save_settings', saveArguments(settings, changes));
        if (!answer.ok) return;
        offer(answer.value);
        setChoice({ ...choice, custom: {} });
      }
    }
    if (step === 'licences') {
      const args = confirmArguments(choice.profile, ids, skip);
      const answer = await command.run('confirm_onboarding_profile', args);
      if (!answer.ok) return;
      offer(answer.value);
      setConfirmed(ids.filter((id) => !args.skip.includes(id)));
    }
    if (step === 'finish') {
      const answer = await command.run('finish_onboarding');
      if (!answer.ok) return;
      offer(answer.value);
      go('dictation');
      return;
    }
    setStep(nextStep(step));
  };
  const back = () => { command.setError(null); setStep(previousStep(step)); };
  // The licence box acknowledged the terms: the choice is confirmed as Next would.
  const licencesAccepted = (value) => {
    if (value && typeof value === 'object') offer(value);
    leave();
  };
  const at = stepIndex(step);
  const last = step === 'finish';
  const label = { licences: 'Confirm and download', finish: 'Finish setup' }[step] ?? 'Next';

  let body;
  switch (step) {
    case 'terms': body = html`<${TermsStep} snapshot=${snapshot} accepted=${accepted} setAccepted=${setAccepted} />`; break;
    case 'profile': body = html`<${ProfileStep} snapshot=${snapshot} named=${named} hardware=${hardware} choice=${choice} setChoice=${setChoice} />`; break;
    case 'licences': body = html`<${LicencesStep} shell=${shell} ids=${ids} models=${models} named=${named} skip=${skip}
      setSkip=${setSkip} requirements=${{ groups, error: groupsError, back }} onAccepted=${licencesAccepted} />`; break;
    case 'microphone': body = html`<${MicrophoneStep} shell=${shell} snapshot=${snapshot} offer=${offer} />`; break;
    case 'permissions': body = html`<${PermissionsStep} shell=${shell} />`; break;
    case 'downloads': body = html`<${DownloadsStep} shell=${shell} ids=${confirmed} />`; break;
    default: body = html`<p>Voxtane is ready. ${settings.hotkey
      ? html`Press <kbd>${settings.hotkey}</kbd> to dictate into any application, or start from the dictation page.`
      : 'Start dictating from the dictation page.'}</p>`;
  }
  return html`<section class="onboarding" aria-labelledby="step-heading">
    <div class="save-bar step-bar" role="region" aria-label="Setup steps">
      <button type="button" class="primary" id="setup-next" disabled=${!ready || command.busy} onClick=${leave}>${label}</button>
      <button type="button" id="setup-back" disabled=${at === 0 || command.busy} onClick=${back}>Back</button>
      <span class="hint" id="setup-step">Step ${at + 1} of ${STEPS.length}</span>
      ${command.busy && html`<span class="hint" role="status">${last ? 'Finishing…' : 'Saving…'}</span>`}
    </div>
    <${GateRefusal} text=${command.error} id="setup-step-error" shell=${shell} go=${go} offer=${offer} ids=${ids} />
    <${GateRefusal} text=${snapshot.error} id="setup-snapshot-error" shell=${shell} go=${go} offer=${offer} />
    <div class="card" data-step=${step}>
      <h3 id="step-heading" tabindex="-1" ref=${heading}>${STEPS[at].title}</h3>
      ${body}
    </div>
  </section>`;
}

// ---- The setup screen ---------------------------------------------------------------------

// A button for a long command: while one runs it says so and does nothing, but keeps the keyboard
// focus (a disabled button would drop it).
function Action({ id, busy, onClick, children }) {
  return html`<button type="button" id=${id} class=${busy ? 'waiting' : undefined} aria-disabled=${busy ? 'true' : 'false'}
    onClick=${() => { if (!busy) onClick(); }}>${children}</button>`;
}

function SetupScreen({ shell, snapshot, offer, go }) {
  const [status, setStatus] = useState(null);
  const [profile, setProfile] = useState(null);
  const load = useCommand(shell);
  const act = useCommand(shell);
  const [running, setRunning] = useState(null);
  const read = async () => {
    const answer = await load.run('get_setup');
    if (answer.ok) setStatus(answer.value);
  };
  useEffect(() => { read(); }, []);

  // One long command at a time: each answer's status replaces the shown one.
  const long = async (what, command, args) => {
    setRunning(what);
    const answer = await act.run(command, args);
    setRunning(null);
    return answer;
  };
  const withStatus = async (what, command, args) => {
    const answer = await long(what, command, args);
    if (answer.ok) setStatus(answer.value);
  };
  const choose = async (dialog) => {
    act.setError(null);
    try {
      return chosenPath(await shell.invoke('plugin:dialog|open', dialog));
    } catch (failure) {
      act.setError(errorText(failure));
      return null;
    }
  };
  const locateModels = async () => {
    const path = await choose(FOLDER_DIALOG);
    if (path) await withStatus('Checking the models folder…', 'locate_models', { path });
  };
  const locateConverter = async () => {
    const path = await choose(CONVERTER_DIALOG);
    if (path) await withStatus('Checking FFmpeg…', 'locate_converter', { path });
  };
  const media = useMediaInstall({
    shell, run: act.run, offer, install: () => withStatus('Installing media support…', 'install_media_support'),
  });
  const stored = snapshot.settings?.setupProfile ?? null;
  const shownProfile = profile ?? stored ?? 'custom';
  const applyProfile = async () => {
    const answer = await long('Applying the profile…', 'apply_setup_profile', { profile: shownProfile });
    if (!answer.ok) return;
    offer(answer.value);
    setProfile(null);
    await read();
  };

  const view = statusView(status);
  const busy = act.busy || running !== null;
  const heading = useRef(null);
  const shown = view !== null;
  // The screen takes the keyboard focus at its first heading once there is something to read.
  useEffect(() => { if (shown) heading.current?.focus(); }, [shown]);
  return html`
    <${Refused} text=${load.error} id="setup-status-error" />
    ${!view && !load.error && html`<p role="status">Checking what is ready…</p>`}
    ${view && html`<section class="card" aria-labelledby="readiness-heading">
      <h3 id="readiness-heading" tabindex="-1" ref=${heading}>Ready to dictate</h3>
      <dl class="facts readiness">${view.items.map((item) => html`<dt>${item.title}</dt>
        <dd data-item=${item.key} data-state=${item.state}><strong class=${`item-${item.state}`}>${item.word}</strong>
          <span> ${item.detail}</span></dd>`)}</dl>
      <p class="hint">Speech model folder: <code id="setup-models-path">${view.modelsPath}</code></p>
    </section>`}
    <section class="card" aria-labelledby="setup-actions-heading">
      <h3 id="setup-actions-heading">Models and media</h3>
      <div class="actions">
        <${Action} id="locate-models" busy=${busy} onClick=${locateModels}>Locate models folder…<//>
        <${Action} id="locate-converter" busy=${busy} onClick=${locateConverter}>Locate FFmpeg…<//>
        <${Action} id="install-media" busy=${busy} onClick=${media.start}>Install media support<//>
      </div>
      ${running && html`<p class="hint" role="status" id="setup-running">${running}</p>`}
      <${GateRefusal} text=${act.error} id="setup-action-error" shell=${shell} go=${go} offer=${offer}
        ids=${[MEDIA_LICENCE_ID]} />
      ${media.licence}
    </section>
    <section class="card" aria-labelledby="setup-profile-heading">
      <h3 id="setup-profile-heading">Model profile</h3>
      <div class="actions profile-row">
        <${Select} id="setup-profile" label="Profile" value=${shownProfile} disabled=${busy} onChange=${setProfile}
          choices=${['accurate', 'balanced', 'light', 'custom'].map((p) => ({ value: p, label: PROFILE_TITLES[p] }))} />
        <button type="button" id="apply-profile" disabled=${busy || (profile === null && stored !== null)}
          onClick=${applyProfile}>Apply the profile</button>
      </div>
      <${Notice} text=${stored ? `In use: ${PROFILE_TITLES[stored]}` : null} />
    </section>`;
}

export function SetupPage({ shell, snapshot, offer, go }) {
  const [mode, setMode] = useState(null);
  const begin = useCommand(shell);
  const ask = useCallback(async () => {
    const answer = await begin.run('begin_onboarding');
    if (answer.ok) setMode(setupMode(answer.value));
  }, [begin.run]);
  useEffect(() => { ask(); }, [shell]);

  if (!snapshot) return html`<p>Waiting for Voxtane…</p>`;
  return html`
    ${mode !== 'onboarding' && html`<${GateRefusal} text=${snapshot.error} id="setup-snapshot-error" shell=${shell} go=${go}
      offer=${offer} />`}
    ${begin.error && html`<${GateRefusal} text=${begin.error} id="setup-begin-error" shell=${shell} go=${go} offer=${offer} />
      <div class="actions"><button type="button" onClick=${ask} disabled=${begin.busy}>Try again</button></div>`}
    ${!mode && !begin.error && html`<p role="status">Reading the setup…</p>`}
    ${mode === 'onboarding' && html`<${Onboarding} shell=${shell} snapshot=${snapshot} offer=${offer} go=${go} />`}
    ${mode === 'status' && html`<${SetupScreen} shell=${shell} snapshot=${snapshot} offer=${offer} go=${go} />`}`;
}
