import test from 'node:test';
import assert from 'node:assert/strict';
import {
  STEPS, nextStep, previousStep, termsAccepted, setupMode, profileCards, choiceModels, choiceDownloadIds, optionalDownloads,
  groupsToAccept, confirmArguments, toggleSkip, customChangesFor, downloadRows, extraChoices, withPermission, permissionView,
  statusView, chosenPath, levelMeter,
} from '../../../frontend/lib/setup.mjs';
import { resolvePage, pageFromSearch } from '../../../frontend/lib/state.mjs';

test('"setup" is a page of its own, reached by name and by address', () => {
  assert.deepEqual(resolvePage('setup'), { page: 'setup', section: null, name: 'setup' });
  assert.deepEqual(pageFromSearch('?page=setup'), { page: 'setup', section: null, name: 'setup' });
  assert.equal(resolvePage('Setup').page, 'dictation', 'page names are compared exactly');
});

test('the onboarding steps go forward and back in order, and end at the finish', () => {
  assert.deepEqual(STEPS.map((s) => s.id), ['terms', 'profile', 'licences', 'microphone', 'permissions', 'downloads', 'finish']);
  const forward = [];
  for (let step = 'terms'; step !== null; step = nextStep(step)) forward.push(step);
  assert.deepEqual(forward, STEPS.map((s) => s.id));
  const back = [];
  for (let step = 'finish'; step !== null; step = previousStep(step)) back.push(step);
  assert.deepEqual(back, [...forward].reverse());
  assert.equal(nextStep('nonsense'), null);
  assert.equal(previousStep('terms'), null);
});

test('the page shows onboarding or the setup screen only when the back end says which', () => {
  assert.equal(setupMode(true), 'onboarding');
  assert.equal(setupMode(false), 'status');
  for (const unknown of [null, undefined, 'true', 1, {}]) assert.equal(setupMode(unknown), null, String(unknown));
  const table = [
    [{ termsAcceptedVersion: 1, termsAcceptedAt: '2026-01-01T00:00:00Z' }, true],
    [{ termsAcceptedVersion: 0, termsAcceptedAt: '2026-01-01T00:00:00Z' }, false],
    [{ termsAcceptedVersion: 1, termsAcceptedAt: '   ' }, false],
    [{ termsAcceptedVersion: 1, termsAcceptedAt: null }, false],
    [null, false],
  ];
  for (const [settings, accepted] of table) assert.equal(termsAccepted(settings), accepted, JSON.stringify(settings));
});

const HARDWARE = {
  hardware: { platform: 'linux', totalRamBytes: 34359738368 },
  recommendations: {
    accurate: { asrModel: 'qwen3-asr-1.7b-q4-cpu', cleanupModel: 'local-rules', notesModel: 'qwen3-4b-instruct-2507',
      reasons: ['The CPU and RAM meet the recommendation for Qwen speech.', 'Qwen3 keeps meeting notes local under Apache-2.0.'] },
    balanced: { asrModel: 'parakeet-tdt-0.6b-v2', cleanupModel: 'local-rules', notesModel: 'qwen3-4b-instruct-2507', reasons: [] },
    light: { asrModel: 'moonshine-medium', cleanupModel: 'local-rules', notesModel: 'qwen3-4b-instruct-2507', reasons: [] },
  },
};
const MODELS = [
  { id: 'moonshine-medium', name: 'Moonshine Medium Streaming', kind: 'asr' },
  { id: 'parakeet-tdt-0.6b-v2', name: 'Parakeet TDT 0.6B', kind: 'asr' },
  { id: 'local-rules', name: 'Voxtane Punctuation with your vocabulary', kind: 'cleanup' },
  { id: 'qwen3-4b-instruct-2507', name: 'Qwen3 4B Instruct', kind: 'cleanup' },
];

test('the three cards name their models from the snapshot and keep every reason', () => {
  const cards = profileCards(HARDWARE, MODELS);
  assert.deepEqual(cards.map((c) => c.id), ['accurate', 'balanced', 'light']);
  assert.equal(cards[0].speech, 'qwen3-asr-1.7b-q4-cpu', 'an id the list does not hold stays readable');
  assert.equal(cards[1].speech, 'Parakeet TDT 0.6B');
  assert.equal(cards[2].cleanup, 'Voxtane Punctuation with your vocabulary');
  assert.equal(cards[2].notes, 'Qwen3 4B Instruct');
  assert.deepEqual(cards[0].reasons, HARDWARE.recommendations.accurate.reasons);
  assert.deepEqual(profileCards(null, MODELS), []);
});

test('a choice downloads what the back end will queue, and only the speech model cannot be skipped', () => {
  const cards = profileCards(HARDWARE, MODELS);
  const settings = { asrModel: 'moonshine-small', cleanupModel: 'local-rules', notesModel: 'openrouter' };
  const table = [
    ['balanced', {}, { asrModel: 'parakeet-tdt-0.6b-v2', cleanupModel: 'local-rules', notesModel: 'qwen3-4b-instruct-2507' },
      ['parakeet-tdt-0.6b-v2', 'voxtane-punct-v2', 'qwen3-4b-instruct-2507']],
    // Custom keeps the stored models; notes written online download nothing.
    ['custom', {}, settings, ['moonshine-small', 'voxtane-punct-v2']],
    ['custom', { notesModel: 'lfm2.5-1.2b' }, { ...settings, notesModel: 'lfm2.5-1.2b' },
      ['moonshine-small', 'voxtane-punct-v2', 'lfm2.5-1.2b']],
  ];
  for (const [profile, custom, models, ids] of table) {
    const chosen = choiceModels(profile, cards, settings, custom);
    assert.deepEqual(chosen, models, profile);
    assert.deepEqual(choiceDownloadIds(chosen), ids, profile);
    assert.deepEqual(optionalDownloads(ids, chosen), ids.slice(1), profile);
  }
  assert.equal(choiceModels(null, cards, settings), null, 'no card chosen yet');
  assert.deepEqual(choiceDownloadIds({ asrModel: 'a', notesModel: 'voxtane-punct-v2' }), ['a', 'voxtane-punct-v2']);
  assert.deepEqual(customChangesFor(settings, { asrModel: 'moonshine-small', notesModel: 'lfm2.5-1.2b' }),
    { notesModel: 'lfm2.5-1.2b' }, 'a value set back to the stored one is no change');
});

test('skipping a download drops its licence and goes with the confirmation', () => {
  const ids = ['parakeet-tdt-0.6b-v2', 'voxtane-punct-v2', 'lfm2.5-1.2b'];
  const groups = [
    { id: 'lfm2.5-1.2b', version: '1', models: ['lfm2.5-1.2b'] },
    { id: 'nvidia', version: '2', models: ['qwen3-asr-1.7b-q8-cuda'] },
  ];
  let skip = [];
  assert.deepEqual(groupsToAccept(groups, ids, skip).map((g) => g.id), ['lfm2.5-1.2b']);
  skip = toggleSkip(skip, 'lfm2.5-1.2b', true);
  skip = toggleSkip(skip, 'voxtane-punct-v2', true);
  assert.deepEqual(groupsToAccept(groups, ids, skip), []);
  assert.deepEqual(confirmArguments('balanced', ids, skip), { profile: 'balanced', skip: ['voxtane-punct-v2', 'lfm2.5-1.2b'] });
  skip = toggleSkip(skip, 'lfm2.5-1.2b', false);
  assert.deepEqual(confirmArguments('balanced', ids, skip), { profile: 'balanced', skip: ['voxtane-punct-v2'] });
  // A skip left over from an earlier choice is not sent with a choice that does not offer it.
  assert.deepEqual(confirmArguments('light', ['moonshine-medium', 'voxtane-punct-v2'], ['lfm2.5-1.2b']),
    { profile: 'light', skip: [] });
  assert.deepEqual(groupsToAccept(null, ids, []), []);
});

test('the downloads step follows the confirmed downloads and offers the extras not yet added', () => {
  const entry = (id, state, more = {}) => ({ id, name: id.toUpperCase(), state, installable: true, ...more });
  const library = {
    models: [
      entry('parakeet-tdt-0.6b-v2', 'failed'), entry('qwen3-4b-instruct-2507', 'queued'), entry('lfm2.5-1.2b', 'not-installed'),
      entry('moonshine-tiny-streaming', 'downloading'), entry('nemotron-3-diarization', 'not-installed'),
    ],
  };
  assert.deepEqual(downloadRows(library, ['parakeet-tdt-0.6b-v2', 'qwen3-4b-instruct-2507']).map((m) => m.id),
    ['parakeet-tdt-0.6b-v2', 'qwen3-4b-instruct-2507', 'moonshine-tiny-streaming']);
  assert.deepEqual(extraChoices(library), [{ id: 'nemotron-3-diarization', purpose: 'Labels the speakers of meetings',
    name: 'NEMOTRON-3-DIARIZATION' }]);
  const installed = { models: [entry('nemotron-3-diarization', 'installed'), entry('moonshine-tiny-streaming', 'x', { installable: false })] };
  assert.deepEqual(extraChoices(installed), []);
  assert.deepEqual(downloadRows(null, ['a']), []);
});

test('a permission row takes the newest status and says when it is granted', () => {
  const microphone = { kind: 'microphone', required: false, granted: true, assistantOpen: false, title: 'Allow Voxtane to use the microphone',
    body: 'Switch Voxtane on in the Microphone list.', staleHint: 'Already on but not hearing you?', canReset: false, draggable: false };
  let rows = withPermission({}, microphone);
  rows = withPermission(rows, { ...microphone, kind: 'accessibility', granted: false, required: true });
  rows = withPermission(rows, { kind: 'camera', granted: true });
  rows = withPermission(rows, null);
  assert.deepEqual(Object.keys(rows), ['microphone', 'accessibility']);
  assert.equal(permissionView(rows.microphone).word, 'Allowed');
  assert.equal(permissionView(rows.microphone).settings, true);
  assert.equal(permissionView(rows.accessibility).word, 'Needed');
  assert.equal(permissionView(rows.accessibility).settings, false);
  rows = withPermission(rows, { ...rows.accessibility, granted: true });
  assert.equal(permissionView(rows.accessibility).granted, true, 'the event replaces the row');
});

test('every readiness state reads as words, with its detail and the models folder', () => {
  const status = {
    microphone: { state: 'installed', detail: 'Your selected microphone is available.' },
    speech: { state: 'missing', detail: 'Locate an existing speech model folder.' },
    shortcut: { state: 'failed', detail: 'Choose a shortcut that another app is not using.' },
    cleanup: { state: 'checking', detail: 'Checking local text model files.' },
    mediaImport: { state: 'loading', detail: 'Installing media support.' },
    modelsPath: '/models/moonshine/models/small-streaming-123m-en',
  };
  const view = statusView(status);
  assert.deepEqual(view.items.map((i) => [i.key, i.word, i.detail]), [
    ['microphone', 'Installed', 'Your selected microphone is available.'],
    ['speech', 'Missing', 'Locate an existing speech model folder.'],
    ['shortcut', 'Needs attention', 'Choose a shortcut that another app is not using.'],
    ['cleanup', 'Checking', 'Checking local text model files.'],
    ['mediaImport', 'Loading', 'Installing media support.'],
  ]);
  assert.equal(view.modelsPath, status.modelsPath);
  const words = ['ready', 'unsupported'].map((state) => statusView({ ...status, speech: { state, detail: '' } }).items[1].word);
  assert.deepEqual(words, ['Ready', 'Not supported here']);
  assert.equal(statusView({ ...status, speech: undefined }).items[1].state, 'unknown');
  assert.equal(statusView('text'), null);
  for (const [answer, path] of [['/a b/ffmpeg', '/a b/ffmpeg'], [['/x', '/y'], '/x'], [null, null], ['', null], [[], null]]) {
    assert.equal(chosenPath(answer), path, JSON.stringify(answer));
  }
});

// A timer that runs only when the test says so.
function manualTimer() {
  let next = 1;
  const pending = new Map();
  return {
    schedule: (fn, ms) => { const id = next++; pending.set(id, { fn, ms }); return id; },
    cancel: (id) => { pending.delete(id); },
    pending,
    async fire() {
      const [id, { fn, ms }] = [...pending.entries()][0];
      pending.delete(id);
      fn();
      await new Promise((resolve) => setImmediate(resolve));
      return ms;
    },
  };
}

test('the meter starts the check, asks for the level every 100 ms after each answer, and stops it', async () => {
  const calls = [];
  // RMS levels past full scale, at -35 and at -60 dBFS: on the dictation page's decibel bar, full,
  // half and empty (a linear bar would show -35 dBFS, quiet speech, at 2 percent).
  const dbfs = (db) => 10 ** (db / 20);
  const levels = [1.4, dbfs(-35), dbfs(-60)];
  const invoke = async (command, args) => {
    calls.push(`${command}:${args.action}`);
    if (args.action === 'stop') return { level: 0, active: false };
    return { level: args.action === 'start' ? 0 : levels.shift(), active: true };
  };
  const timer = manualTimer();
  const seen = [];
  const stopped = [];
  const meter = levelMeter({ invoke, onLevel: (l) => seen.push(l), onStopped: (s) => stopped.push(s), ...timer });
  await meter.start();
  assert.deepEqual(calls, ['onboarding_microphone:start']);
  assert.equal(timer.pending.size, 1, 'one level request waits, never more');
  assert.equal(await timer.fire(), 100);
  assert.equal(await timer.fire(), 100);
  assert.equal(await timer.fire(), 100);
  assert.deepEqual(calls, ['onboarding_microphone:start', 'onboarding_microphone:level', 'onboarding_microphone:level',
    'onboarding_microphone:level']);
  assert.equal(seen.length, 4);
  for (const [index, share] of [0, 1, 0.5, 0].entries()) {
    assert.ok(Math.abs(seen[index] - share) < 1e-9, `level ${index}: ${seen[index]}, not the bar's ${share}`);
  }
  await meter.stop();
  assert.equal(timer.pending.size, 0, 'leaving the step asks for no further level');
  assert.equal(calls.at(-1), 'onboarding_microphone:stop');
  assert.deepEqual(stopped, []);
});

test('a check that stopped by itself shows its sentence and starts again on retry', async () => {
  const sentence = 'The microphone check stopped. Check the device and microphone privacy settings, then try again.';
  let fail = true;
  const calls = [];
  const invoke = async (command, args) => {
    calls.push(args.action);
    if (args.action === 'level' && fail) throw sentence;
    return { level: 0.3, active: args.action !== 'stop' };
  };
  const timer = manualTimer();
  const stopped = [];
  const meter = levelMeter({ invoke, onLevel: () => {}, onStopped: (s) => stopped.push(s), ...timer });
  await meter.start();
  await timer.fire();
  assert.deepEqual(stopped, [sentence]);
  assert.equal(timer.pending.size, 0, 'a stopped check is not polled');
  fail = false;
  await meter.start();
  assert.equal(timer.pending.size, 1);
  assert.deepEqual(calls, ['start', 'level', 'start']);
  // A start answered after the step was left shows nothing and polls nothing.
  let answer;
  const lateTimer = manualTimer();
  const lateLevels = [];
  const late = levelMeter({ invoke: (command, args) => (args.action === 'start' ? new Promise((r) => { answer = r; }) : Promise.resolve({})),
    onLevel: (l) => lateLevels.push(l), onStopped: (s) => lateLevels.push(s), ...lateTimer });
  const racing = late.start();
  await late.stop();
  answer({ level: 1, active: true });
  await racing;
  assert.deepEqual(lateLevels, []);
  assert.equal(lateTimer.pending.size, 0);
  // No check (the back end answered inactive): the meter rests and offers the retry.
  const idle = [];
  const none = levelMeter({ invoke: async () => ({ level: 0, active: false }), onLevel: () => {}, onStopped: (s) => idle.push(s),
    ...manualTimer() });
  await none.start();
  assert.deepEqual(idle, [null]);
});
