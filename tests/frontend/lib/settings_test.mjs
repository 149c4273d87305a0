import test from 'node:test';
import assert from 'node:assert/strict';
import {
  SECTIONS, FIELD_KEYS, INTERNAL_KEYS, shownSettings, withChange, pendingChanges, saveArguments, fieldForError, termsChange,
  linesToList, modelChoices, microphoneChoices, shortcutFromKey,
} from '../../../frontend/lib/settings.mjs';

// The settings record's members in their order, as the back end writes them.
const RECORD_KEYS = [
  'termsAcceptedVersion', 'termsAcceptedAt', 'meetingConsentAcknowledged', 'componentAcknowledgments', 'setupProfile',
  'punctuationRecommendationAcknowledged', 'punctuationV2RecommendationAcknowledged', 'theme', 'material', 'cleanupMode',
  'cleanupTrial', 'smartLayout', 'smartLayoutAppHint', 'proofreader', 'proofreaderModel', 'proofreaderTrainingModels',
  'writtenForm', 'launchAtLogin', 'hotkey', 'hotkeyMode', 'autoPaste', 'audioCues', 'livePreview', 'autoStopSeconds',
  'microphone', 'asrModel', 'cleanupModel', 'notesModel', 'textAcceleration', 'startTabHidden', 'cursorIndicator',
  'meetingSource', 'meetingSourceMigrated', 'systemAudioDefaultApplied', 'meetingAsrModel', 'autoMeetingTitles',
  'meetingSpeakerLabels', 'doNotSaveDictations', 'learnFromCorrections', 'memoryMode', 'modelRetention',
];

const stored = {
  hotkey: 'Ctrl+Space', autoStopSeconds: 0, asrModel: 'moonshine-medium', cleanupModel: 'local-rules',
  notesModel: 'qwen3-4b-instruct-2507', proofreaderModel: 'openai/gpt-6-luna', proofreaderTrainingModels: [],
  meetingAsrModel: '', microphone: null, launchAtLogin: false,
};

test('every member of the settings record but the internal flags has exactly one control', () => {
  assert.deepEqual([...FIELD_KEYS, ...INTERNAL_KEYS].sort(), [...RECORD_KEYS].sort());
  assert.deepEqual([...INTERNAL_KEYS].sort(), ['meetingSourceMigrated', 'systemAudioDefaultApplied']);
  assert.equal(new Set(FIELD_KEYS).size, FIELD_KEYS.length);
  for (const section of SECTIONS) for (const field of section.fields) {
    assert.ok(field.label, field.key);
    if (field.kind === 'select' || field.kind === 'radio') assert.ok(field.options.length > 1, field.key);
  }
});

test('unsaved changes sit over the newest snapshot and only what still differs is kept', () => {
  let changes = withChange({}, stored, 'autoStopSeconds', 30);
  changes = withChange(changes, stored, 'hotkey', 'Ctrl+Alt+K');
  changes = withChange(changes, stored, 'hotkey', 'Ctrl+Space');
  assert.deepEqual(changes, { autoStopSeconds: 30 }, 'a value set back is no change');
  assert.deepEqual(withChange({}, stored, 'proofreaderTrainingModels', []), {}, 'lists compare by content');

  // A newer snapshot changed another member: the save carries it, and the user's change.
  const newer = { ...stored, launchAtLogin: true };
  const args = saveArguments(newer, pendingChanges(changes, newer));
  assert.equal(args.settings.launchAtLogin, true);
  assert.equal(args.settings.autoStopSeconds, 30);
  assert.deepEqual(Object.keys(args.settings).sort(), Object.keys(stored).sort(), 'the whole record is sent');

  // A snapshot that already holds the change leaves nothing pending.
  assert.deepEqual(pendingChanges(changes, { ...stored, autoStopSeconds: 30 }), {});
  assert.deepEqual(shownSettings(stored, changes).autoStopSeconds, 30);
});

test('a refusal lands beside the field it is about', () => {
  const granite = 'granite-speech-4.1-2b-nar-q8';
  const table = [
    ['Auto-stop must be between 0 and 300 seconds.', { autoStopSeconds: 301 }, 'autoStopSeconds'],
    ['Choose a valid shortcut (up to 128 characters).', { hotkey: '   ' }, 'hotkey'],
    ['Granite Speech is available for meetings only.', { notesModel: granite }, 'notesModel'],
    ['Choose a proofreader model from the OpenRouter catalog.', { proofreaderModel: 'no-slash' }, 'proofreaderModel'],
    ['Choose a proofreader model from the OpenRouter catalog.', { proofreaderTrainingModels: ['bad id'] }, 'proofreaderTrainingModels'],
    ['Choose a valid model identifier.', { cleanupModel: '' }, 'cleanupModel'],
    ['Choose Custom before selecting Smart cleanup.', { cleanupModel: 'lumenquill-mini-q4_k_m' }, 'cleanupModel'],
    ['Keep speech and cleanup ready requires a non-immediate release setting.', { modelRetention: 'immediately' }, 'modelRetention'],
    ['The microphone identifier is invalid.', { microphone: 'a\u0000b' }, 'microphone'],
    ['Install the text model before selecting it.', { notesModel: 'other-model' }, 'notesModel'],
    ['Install the text model before selecting it.', { cleanupModel: 'other-model' }, 'cleanupModel'],
    ['Finish recording before changing dictation settings.', { asrModel: 'x' }, 'asrModel'],
    ['Finish recording before changing dictation settings.', { asrModel: 'x', hotkey: 'F9' }, null],
    ['TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.', termsChange(true, new Date(0)), 'termsAcceptedVersion'],
  ];
  for (const [sentence, changes, field] of table) {
    assert.equal(fieldForError(sentence, stored, changes), field, `${sentence} ${JSON.stringify(changes)}`);
  }
});

test('the terms, the training list and the choices', () => {
  assert.deepEqual(termsChange(true, new Date('2026-01-02T03:04:05Z')),
    { termsAcceptedVersion: 1, termsAcceptedAt: '2026-01-02T03:04:05.000Z' });
  assert.deepEqual(termsChange(false, new Date()), { termsAcceptedVersion: 0, termsAcceptedAt: null });
  assert.deepEqual(linesToList(' a/b \n\n c/d\n'), ['a/b', 'c/d']);

  const asr = SECTIONS.flatMap((s) => s.fields).find((f) => f.key === 'asrModel');
  const models = [
    { id: 'moonshine-medium', name: 'Moonshine Medium', kind: 'asr', ready: true },
    { id: 'whisper-small', name: 'Whisper Small', kind: 'asr', ready: false },
    { id: 'qwen3-4b-instruct-2507', name: 'Qwen3 4B', kind: 'cleanup', ready: true },
  ];
  assert.deepEqual(modelChoices(models, asr, 'custom-model').map((c) => c.value), ['moonshine-medium', 'whisper-small', 'custom-model'],
    'a stored model that is not listed stays a choice');
  assert.equal(modelChoices(models, asr, 'moonshine-medium')[1].label, 'Whisper Small (not installed)');
  assert.equal(modelChoices(models, asr, 'custom-model')[2].label, 'custom-model (cannot run on this computer)',
    'the speech list holds what runs here, so a stored model outside it says why');
  const devices = [{ id: 'mic-1', name: 'USB', isDefault: true }];
  assert.deepEqual(microphoneChoices(devices, 'gone').map((c) => c.value), [null, 'mic-1', 'gone']);
  assert.equal(microphoneChoices(devices, null)[1].label, 'USB (default)');
});

test('a pressed key combination becomes the shortcut text', () => {
  const key = (code, mods = {}) => ({ code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  const table = [
    [key('KeyK', { ctrlKey: true, altKey: true }), 'Ctrl+Alt+K'],
    [key('Space', { ctrlKey: true }), 'Ctrl+Space'],
    [key('Digit5', { shiftKey: true, metaKey: true }), 'Shift+Super+5'],
    [key('F9'), 'F9'],
    [key('ArrowUp', { altKey: true }), 'Alt+Up'],
    [key('Numpad3', { ctrlKey: true }), 'Ctrl+Numpad3'],
    [key('ControlLeft', { ctrlKey: true }), null],
    [key('ShiftRight', { shiftKey: true }), null],
    [key('F25'), null],
    [key('IntlBackslash'), null],
  ];
  for (const [event, text] of table) assert.equal(shortcutFromKey(event), text, event.code);
});
