// The settings page's logic: which control each member of the settings record gets, the user's
// unsaved changes over the newest snapshot, the argument of `save_settings`, where a refusal is
// shown, and the shortcut text of a pressed key combination.

const choice = (value, label) => ({ value, label });

// Every member of the record, in sections. `kind` names the control; `options` the allowed texts.
export const SECTIONS = [
  {
    id: 'shortcut', title: 'Shortcut', fields: [
      { key: 'hotkey', kind: 'shortcut', label: 'Dictation shortcut' },
      { key: 'hotkeyMode', kind: 'radio', label: 'Shortcut works by', options: [
        choice('toggle', 'Press to start, press again to stop'), choice('hold', 'Hold while speaking')] },
    ],
  },
  {
    id: 'microphone', title: 'Microphone and dictation', fields: [
      { key: 'microphone', kind: 'microphone', label: 'Microphone' },
      { key: 'audioCues', kind: 'toggle', label: 'Play a short sound when dictation starts and stops' },
      { key: 'livePreview', kind: 'toggle', label: 'Show a live preview while dictating' },
      { key: 'autoStopSeconds', kind: 'number', label: 'Stop after this many seconds of silence (0: only when I stop)', min: 0, max: 300 },
      { key: 'autoPaste', kind: 'toggle', label: 'Paste the text into the application I was using' },
      { key: 'cursorIndicator', kind: 'toggle', label: 'Show a ring by the cursor while dictating' },
    ],
  },
  {
    id: 'cleanup', title: 'Text and clean-up', fields: [
      { key: 'cleanupMode', kind: 'select', label: 'After a dictation, deliver', options: [
        choice('clean', 'The cleaned text'), choice('original', 'The text as recognised'), choice('format', 'The formatted text')] },
      { key: 'writtenForm', kind: 'toggle', label: 'Write numbers, symbols and model names in written form' },
      { key: 'cleanupModel', kind: 'model', modelKind: 'cleanup', label: 'Clean-up model',
        fixed: [choice('local-rules', 'Local rules only'), choice('lumenquill-mini-q4_k_m', 'Smart clean-up')] },
      { key: 'cleanupTrial', kind: 'toggle', label: 'Clean-up trial' },
      { key: 'smartLayout', kind: 'toggle', label: 'Lay out longer dictations (paragraphs and lists)' },
      { key: 'smartLayoutAppHint', kind: 'toggle', label: 'Let the layout take the target application into account' },
      { key: 'proofreader', kind: 'toggle', label: 'Proofread dictations online (OpenRouter)' },
      { key: 'proofreaderModel', kind: 'text', label: 'Proofreader model (OpenRouter model id)' },
      { key: 'proofreaderTrainingModels', kind: 'lines', label: 'Models allowed to use dictations for training (one id per line)' },
    ],
  },
  {
    id: 'models', title: 'Models and memory', fields: [
      { key: 'asrModel', kind: 'model', modelKind: 'asr', label: 'Speech model for dictation' },
      { key: 'notesModel', kind: 'model', modelKind: 'cleanup', label: 'Model for meeting notes and titles',
        fixed: [choice('openrouter', 'The OpenRouter model of the AI settings')] },
      { key: 'textAcceleration', kind: 'select', label: 'Run local text models on', options: [
        choice('auto', 'The best available device'), choice('cpu', 'The processor only')] },
      { key: 'memoryMode', kind: 'select', label: 'Speech and clean-up models', options: [
        choice('overlap', 'Keep both ready together'), choice('sequential', 'Load one stage at a time')] },
      { key: 'modelRetention', kind: 'select', label: 'Release idle models', options: [
        choice('immediately', 'Immediately'), choice('10m', 'After 10 minutes'), choice('30m', 'After 30 minutes'),
        choice('exit', 'Only when Voxtane exits')] },
    ],
  },
  {
    id: 'meetings', title: 'Meetings', fields: [
      { key: 'meetingSource', kind: 'select', label: 'Record', options: [
        choice('both', 'Microphone and system audio'), choice('system', 'System audio only'), choice('microphone', 'Microphone only')] },
      { key: 'meetingAsrModel', kind: 'select', label: 'Meeting transcription model', options: [
        choice('', 'The dictation speech model'), choice('granite-speech-4.1-2b-nar-q8', 'Granite Speech')] },
      { key: 'autoMeetingTitles', kind: 'toggle', label: 'Name meetings from what was said' },
      { key: 'meetingSpeakerLabels', kind: 'toggle', label: 'Label the speakers of meeting transcripts' },
      { key: 'meetingConsentAcknowledged', kind: 'toggle', label: 'I have reviewed the recording reminder' },
    ],
  },
  {
    id: 'appearance', title: 'Appearance', fields: [
      { key: 'theme', kind: 'select', label: 'Colour theme', options: [choice('fog', 'Fog (light)'), choice('slate', 'Slate (dark)')] },
      { key: 'material', kind: 'toggle', label: 'Paper-and-print surface' },
      { key: 'startTabHidden', kind: 'toggle', label: 'Hide the idle screen tab at launch' },
    ],
  },
  {
    id: 'privacy', title: 'Start and privacy', fields: [
      { key: 'launchAtLogin', kind: 'toggle', label: 'Start Voxtane when I sign in' },
      { key: 'doNotSaveDictations', kind: 'toggle', label: 'Do not keep new dictations in the history' },
      { key: 'learnFromCorrections', kind: 'toggle', label: 'Learn word corrections from my edits on this device' },
    ],
  },
  {
    id: 'agreements', title: 'Setup and agreements', fields: [
      { key: 'setupProfile', kind: 'select', label: 'Setup profile', nullable: true, options: [
        choice(null, 'None chosen'), choice('accurate', 'Accurate'), choice('balanced', 'Balanced'), choice('light', 'Light'),
        choice('custom', 'Custom')] },
      { key: 'termsAcceptedVersion', kind: 'terms', label: 'I accept the Terms of Use' },
      { key: 'termsAcceptedAt', kind: 'termsTime', label: 'Terms accepted at' },
      { key: 'componentAcknowledgments', kind: 'acknowledgments', label: 'Acknowledged licence and online-processing notices' },
      { key: 'punctuationRecommendationAcknowledged', kind: 'toggle', label: 'Do not recommend the punctuation model' },
      { key: 'punctuationV2RecommendationAcknowledged', kind: 'toggle', label: 'Do not recommend the second punctuation model' },
    ],
  },
];

export const FIELD_KEYS = SECTIONS.flatMap((section) => section.fields.map((field) => field.key));

// Members the application keeps for itself (a one-time change having been made): no control shows
// them, and a save hands them back as stored.
export const INTERNAL_KEYS = Object.freeze(['systemAudioDefaultApplied', 'meetingSourceMigrated']);

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The record the page shows: the snapshot's settings with the user's unsaved changes over them.
export function shownSettings(settings, changes) {
  return { ...(settings ?? {}), ...(changes ?? {}) };
}

// Records one change; a value set back to the stored one is no change at all.
export function withChange(changes, settings, key, value) {
  const next = { ...(changes ?? {}) };
  if (settings && same(settings[key], value)) delete next[key];
  else next[key] = value;
  return next;
}

// The changes that still differ from a (newer) stored record.
export function pendingChanges(changes, settings) {
  const left = {};
  for (const [key, value] of Object.entries(changes ?? {})) {
    if (!settings || !same(settings[key], value)) left[key] = value;
  }
  return left;
}

// Accepting the terms records version 1 and the time; withdrawing clears both.
export function termsChange(accepted, now) {
  return accepted
    ? { termsAcceptedVersion: 1, termsAcceptedAt: now.toISOString() }
    : { termsAcceptedVersion: 0, termsAcceptedAt: null };
}

// The argument of `save_settings`: the whole record, every member present.
export function saveArguments(settings, changes) {
  return { settings: shownSettings(settings, changes) };
}

// "one id\n  two \n\n" -> ["one id", "two"]: the training list as the text area holds it.
export function linesToList(text) {
  return String(text).split('\n').map((line) => line.trim()).filter((line) => line !== '');
}

const SMART_CLEANUP = 'lumenquill-mini-q4_k_m';
const GRANITE = 'granite-speech-4.1-2b-nar-q8';
const MODEL_KEYS = ['asrModel', 'cleanupModel', 'notesModel'];

const utf8Length = (text) => new TextEncoder().encode(String(text)).length;
// eslint-disable-next-line no-control-regex
const hasControl = (text) => /[\u0000-\u001f\u007f-\u009f]/u.test(String(text));
const validModelId = (id) => typeof id === 'string' && id.length >= 1 && utf8Length(id) <= 200 && id.includes('/') &&
  !id.includes('://') && !id.endsWith(':online') && /^[A-Za-z0-9\-._/:@~+]+$/.test(id);

// Where the back end's refusal of a save belongs: the key of the field it is about, or null for
// the form as a whole. The sentences are the settings checks' own.
const PLACES = [
  ['Choose a meeting transcription model.', () => 'meetingAsrModel'],
  ['Granite Speech is available for meetings only.', (s) => MODEL_KEYS.find((k) => s[k] === GRANITE) ?? 'asrModel'],
  ['Choose a meeting audio source.', () => 'meetingSource'],
  ['Choose a valid shortcut (up to 128 characters).', () => 'hotkey'],
  ['Auto-stop must be between 0 and 300 seconds.', () => 'autoStopSeconds'],
  ['Choose a proofreader model from the OpenRouter catalog.',
    (s) => (validModelId(s.proofreaderModel) ? 'proofreaderTrainingModels' : 'proofreaderModel')],
  ['Choose a valid model identifier.',
    (s) => MODEL_KEYS.find((k) => typeof s[k] !== 'string' || s[k] === '' || utf8Length(s[k]) > 256 || hasControl(s[k])) ?? 'asrModel'],
  ['Choose Custom before selecting Smart cleanup.', () => 'cleanupModel'],
  ['Smart cleanup is available for dictation cleanup only.', () => 'notesModel'],
  ['Keep speech and cleanup ready requires a non-immediate release setting.', () => 'modelRetention'],
  ['The microphone identifier is invalid.', () => 'microphone'],
  ['Choose an installed local model or configure OpenRouter before selecting remote Notes.', () => 'notesModel'],
  ['Granite is unavailable on this computer.', () => 'meetingAsrModel'],
  ['Install Granite Speech before selecting it for meetings.', () => 'meetingAsrModel'],
  ['Install the speech model before selecting it.', () => 'asrModel'],
  ['Install the text model before selecting it.', (s, c) => ('notesModel' in c && !('cleanupModel' in c) ? 'notesModel' : 'cleanupModel')],
];

// A sentence the table does not know lands beside the one changed field, else on the form.
export function fieldForError(message, settings, changes) {
  const record = shownSettings(settings, changes);
  const row = PLACES.find(([sentence]) => sentence === message);
  if (row) return row[1](record, changes ?? {});
  const changed = Object.keys(changes ?? {});
  if (changed.length === 1) return changed[0];
  if ('termsAcceptedAt' in (changes ?? {}) && changed.length === 2 && 'termsAcceptedVersion' in changes) return 'termsAcceptedVersion';
  return null;
}

// The model choices of one kind for a select: the snapshot's models, then fixed ones, then the
// stored value when it is none of these, so that no value is ever hidden or replaced silently.
export function modelChoices(models, field, current) {
  const list = [];
  for (const fixed of field.fixed ?? []) list.push({ value: fixed.value, label: fixed.label });
  for (const model of Array.isArray(models) ? models : []) {
    if (model.kind !== field.modelKind || list.some((c) => c.value === model.id)) continue;
    list.push({ value: model.id, label: model.ready ? model.name : `${model.name} (not installed)` });
  }
  if (typeof current === 'string' && !list.some((c) => c.value === current)) {
    // The speech list holds only what this computer can run.
    list.push({ value: current, label: field.modelKind === 'asr' ? `${current} (cannot run on this computer)` : current });
  }
  return list;
}

// The microphone choices: the system default (null), the devices, and a stored device that is
// not connected now.
export function microphoneChoices(devices, current) {
  const list = [{ value: null, label: 'System default' }];
  for (const device of Array.isArray(devices) ? devices : []) {
    list.push({ value: device.id, label: device.isDefault ? `${device.name} (default)` : device.name });
  }
  if (typeof current === 'string' && !list.some((c) => c.value === current)) {
    list.push({ value: current, label: `${current} (not connected)` });
  }
  return list;
}

// The key of a pressed key combination in the shortcut's text form, or null while only modifiers
// are held. `code` is the physical key, so the shortcut does not follow the keyboard layout's symbols.
const NAMED_CODES = {
  Space: 'Space', Enter: 'Enter', Tab: 'Tab', Escape: 'Escape', Backspace: 'Backspace', Delete: 'Delete',
  Insert: 'Insert', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown', ArrowUp: 'Up',
  ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', Comma: 'Comma', Period: 'Period', Minus: 'Minus',
  Equal: 'Equal', Slash: 'Slash', Backslash: 'Backslash', Semicolon: 'Semicolon', Quote: 'Quote',
  Backquote: 'Backquote', BracketLeft: 'BracketLeft', BracketRight: 'BracketRight', PrintScreen: 'PrintScreen',
  Pause: 'Pause',
};

function keyName(code) {
  if (Object.hasOwn(NAMED_CODES, code)) return NAMED_CODES[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `F${m[1]}`;
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Numpad${m[1]}`;
  return null;
}

export function shortcutFromKey(event) {
  const key = keyName(event.code);
  if (key === null) return null;
  let text = '';
  if (event.ctrlKey) text += 'Ctrl+';
  if (event.shiftKey) text += 'Shift+';
  if (event.altKey) text += 'Alt+';
  if (event.metaKey) text += 'Super+';
  return text + key;
}
