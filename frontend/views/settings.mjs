// The settings page: every member of the settings record as a control, saved whole through
// `save_settings`. A refusal stays beside its field and the unsaved changes stay in the form.
import { html, useState, useEffect, useRef } from '../vendor/preact-htm.mjs';
import {
  SECTIONS, shownSettings, withChange, pendingChanges, saveArguments, fieldForError, termsChange, linesToList,
  modelChoices, microphoneChoices, shortcutFromKey,
} from '../lib/settings.mjs';
import { errorText } from '../lib/state.mjs';
import { ErrorLine, Notice, TermsText } from './common.mjs';

const NOT_A_NUMBER = 'Enter a whole number.';

function FieldError({ field, errors }) {
  return html`<${ErrorLine} text=${errors[field.key]} id=${`error-${field.key}`} />`;
}

function SelectField({ field, value, choices, set, describedBy }) {
  const index = Math.max(0, choices.findIndex((c) => c.value === value));
  return html`<label class="field" for=${`set-${field.key}`}><span>${field.label}</span>
    <select id=${`set-${field.key}`} aria-describedby=${describedBy}
        onChange=${(e) => set(choices[Number(e.currentTarget.value)].value)}>
      ${choices.map((c, i) => html`<option value=${String(i)} selected=${i === index}>${c.label}</option>`)}
    </select></label>`;
}

function ShortcutField({ field, value, set, describedBy }) {
  const [capturing, setCapturing] = useState(false);
  const onKeyDown = (event) => {
    // Tab alone keeps moving the focus, so the page stays usable from the keyboard.
    if (event.code === 'Tab' && !event.ctrlKey && !event.altKey && !event.metaKey) return;
    event.preventDefault();
    const text = shortcutFromKey(event);
    if (text !== null) set(text);
  };
  return html`<label class="field" for=${`set-${field.key}`}><span>${field.label}</span>
    <input id=${`set-${field.key}`} class=${capturing ? 'capture capturing' : 'capture'} readonly value=${value ?? ''}
      aria-describedby=${describedBy} onKeyDown=${onKeyDown} onFocus=${() => setCapturing(true)}
      onBlur=${() => setCapturing(false)} />
    <small>${capturing ? 'Press the new key combination.' : 'Select the box and press the new key combination.'}</small></label>`;
}

function LinesField({ field, value, set, describedBy }) {
  const list = Array.isArray(value) ? value : [];
  const [text, setText] = useState(list.join('\n'));
  // A list changed elsewhere (a newer snapshot) replaces the text unless it already says the same.
  useEffect(() => {
    if (JSON.stringify(linesToList(text)) !== JSON.stringify(list)) setText(list.join('\n'));
  }, [JSON.stringify(list)]);
  return html`<label class="field" for=${`set-${field.key}`}><span>${field.label}</span>
    <textarea id=${`set-${field.key}`} rows="3" aria-describedby=${describedBy} value=${text}
      onInput=${(e) => { setText(e.currentTarget.value); set(linesToList(e.currentTarget.value)); }}></textarea></label>`;
}

function Acknowledgments({ field, value, set }) {
  const entries = Object.entries(value ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return html`<fieldset class="field"><legend>${field.label}</legend>
    ${entries.length === 0 && html`<p class="hint">None yet.</p>`}
    <ul class="plain">${entries.map(([id, version]) => html`<li>
      <span>${id} (version ${version})</span>
      <button type="button" class="small" onClick=${() => { const next = { ...value }; delete next[id]; set(next); }}
        aria-label=${`Withdraw the acknowledgement of ${id}`}>Withdraw</button></li>`)}</ul></fieldset>`;
}

function Field({ field, record, snapshot, change, errors }) {
  const value = record[field.key];
  const describedBy = errors[field.key] ? `error-${field.key}` : undefined;
  const set = (next) => change({ [field.key]: next });
  const id = `set-${field.key}`;
  let control;
  switch (field.kind) {
    case 'toggle':
      control = html`<label class="toggle" for=${id}>
        <input type="checkbox" id=${id} checked=${value === true} aria-describedby=${describedBy}
          onChange=${(e) => set(e.currentTarget.checked)} /><span>${field.label}</span></label>`;
      break;
    case 'radio':
      control = html`<fieldset class="field" aria-describedby=${describedBy}><legend>${field.label}</legend>
        ${field.options.map((o) => html`<label class="toggle"><input type="radio" name=${id} id=${`${id}-${o.value}`}
          checked=${value === o.value} onChange=${() => set(o.value)} /><span>${o.label}</span></label>`)}</fieldset>`;
      break;
    case 'select':
      control = html`<${SelectField} field=${field} value=${value} choices=${field.options} set=${set} describedBy=${describedBy} />`;
      break;
    case 'model':
      control = html`<${SelectField} field=${field} value=${value} choices=${modelChoices(snapshot.models, field, value)}
        set=${set} describedBy=${describedBy} />`;
      break;
    case 'microphone':
      control = html`<${SelectField} field=${field} value=${value ?? null} choices=${microphoneChoices(snapshot.devices, value)}
        set=${set} describedBy=${describedBy} />`;
      break;
    case 'number':
      control = html`<label class="field" for=${id}><span>${field.label}</span>
        <input type="number" id=${id} min=${field.min} max=${field.max} step="1" value=${String(value ?? '')}
          aria-describedby=${describedBy} onInput=${(e) => {
            const text = e.currentTarget.value.trim();
            set(/^\d+$/.test(text) ? Number(text) : text);
          }} /></label>`;
      break;
    case 'text':
      control = html`<label class="field" for=${id}><span>${field.label}</span>
        <input type="text" id=${id} value=${value ?? ''} spellcheck="false" aria-describedby=${describedBy}
          onInput=${(e) => set(e.currentTarget.value)} /></label>`;
      break;
    case 'lines':
      control = html`<${LinesField} field=${field} value=${value} set=${set} describedBy=${describedBy} />`;
      break;
    case 'shortcut':
      control = html`<${ShortcutField} field=${field} value=${value} set=${set} describedBy=${describedBy} />`;
      break;
    case 'terms': {
      const accepted = value !== 0 && typeof record.termsAcceptedAt === 'string' && record.termsAcceptedAt.trim() !== '';
      control = html`<label class="toggle" for=${id}>
        <input type="checkbox" id=${id} checked=${accepted} aria-describedby=${describedBy}
          onChange=${(e) => change(termsChange(e.currentTarget.checked, new Date()))} /><span>${field.label}</span></label>
        <details class="terms-read"><summary>Read the Terms of Use</summary><${TermsText} /></details>`;
      break;
    }
    case 'termsTime':
      control = html`<p class="field"><span>${field.label}</span>
        <output id=${id}>${value ? new Date(value).toLocaleString() : 'Not accepted'}</output></p>`;
      break;
    case 'acknowledgments':
      control = html`<${Acknowledgments} field=${field} value=${value} set=${set} />`;
      break;
    default:
      control = null;
  }
  return html`<div class=${errors[field.key] ? 'setting has-error' : 'setting'}>${control}<${FieldError} field=${field} errors=${errors} /></div>`;
}

// The unsaved changes and the refusals beside them live with the window, not the page, so that
// going to another page and back loses nothing.
export function useSettingsDraft() {
  const [changes, setChanges] = useState({});
  const [errors, setErrors] = useState({});
  return { changes, setChanges, errors, setErrors };
}

export function SettingsPage({ shell, snapshot, route, offer, draft }) {
  const section = route?.section;
  const settings = snapshot?.settings;
  const { changes, setChanges, errors, setErrors } = draft;
  const [formError, setFormError] = useState(null);
  const [saved, setSaved] = useState(null);
  const [saving, setSaving] = useState(false);
  const root = useRef(null);

  useEffect(() => {
    if (!section || !root.current) return;
    // A settings page opened by name lands on its section with the focus on its first control.
    const target = root.current.querySelector(`#section-${section}`);
    if (!target) return;
    target.scrollIntoView({ block: 'start' });
    target.querySelector('input, select, textarea, button')?.focus();
  }, [route, settings !== undefined]);

  if (!settings) return html`<p>Waiting for Voxtane…</p>`;
  const pending = pendingChanges(changes, settings);
  const record = shownSettings(settings, pending);
  const dirty = Object.keys(pending).length > 0;

  const change = (members) => {
    let next = pending;
    for (const [key, value] of Object.entries(members)) next = withChange(next, settings, key, value);
    setChanges(next);
    setSaved(null);
    const cleared = { ...errors };
    for (const key of Object.keys(members)) delete cleared[key];
    setErrors(cleared);
  };

  const save = async () => {
    setSaved(null);
    setFormError(null);
    const unreadable = SECTIONS.flatMap((s) => s.fields).filter((f) => f.kind === 'number' && typeof record[f.key] !== 'number');
    if (unreadable.length > 0) {
      setErrors(Object.fromEntries(unreadable.map((f) => [f.key, NOT_A_NUMBER])));
      return;
    }
    setSaving(true);
    try {
      offer(await shell.invoke('save_settings', saveArguments(settings, pending)));
      setChanges({});
      setErrors({});
      setSaved('Settings saved.');
    } catch (failure) {
      const sentence = errorText(failure);
      const field = fieldForError(sentence, settings, pending);
      if (field) setErrors({ [field]: sentence });
      else setFormError(sentence);
    } finally {
      setSaving(false);
    }
  };
  const revert = () => { setChanges({}); setErrors({}); setFormError(null); setSaved(null); };

  // A form, so that Enter in a field saves as it does in any dialog; the back end alone judges
  // the values (novalidate), so its sentence is what the user reads.
  const submit = (event) => {
    event.preventDefault();
    if (dirty && !saving) save();
  };
  return html`<form ref=${root} class="settings" onSubmit=${submit} aria-label="Settings" novalidate>
    <div class="save-bar" role="region" aria-label="Save settings">
      <button type="submit" class="primary" id="save-settings" disabled=${!dirty || saving}>Save</button>
      <button type="button" id="revert-settings" disabled=${!dirty || saving} onClick=${revert}>Discard changes</button>
      <span class="hint" id="settings-status">${saving ? 'Saving…' : dirty ? 'Unsaved changes' : ''}</span>
      <${Notice} text=${saved} />
      <${ErrorLine} text=${formError} id="settings-error" />
    </div>
    ${SECTIONS.map((s) => html`<section class="card" id=${`section-${s.id}`} aria-labelledby=${`heading-${s.id}`}>
      <h3 id=${`heading-${s.id}`}>${s.title}</h3>
      ${s.fields.map((field) => html`<${Field} key=${field.key} field=${field} record=${record} snapshot=${snapshot}
        change=${change} errors=${errors} />`)}
    </section>`)}
  </form>`;
}
