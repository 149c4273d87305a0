import test from 'node:test';
import assert from 'node:assert/strict';
import {
  formatBytes, modelView, libraryMoving, acknowledgmentArguments, aiView, setupItemView, accelerationFacts, mediaInstallStep,
} from '../../../frontend/lib/models.mjs';

test('sizes read as people read them', () => {
  const table = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1_572_864, '1.5 MiB'], [245 * 1024 * 1024, '245 MiB'],
    [2.1 * 1024 ** 3, '2.1 GiB'], [-1, ''], [Number.NaN, ''], [undefined, '']];
  for (const [bytes, text] of table) assert.equal(formatBytes(bytes), text, String(bytes));
});

test('each library state offers its own actions', () => {
  const entry = (state, more = {}) => ({ id: 'm', name: 'M', kind: 'asr', diskBytes: 1000, state, installable: true,
    removable: false, downloadedBytes: 0, totalBytes: 0, usedBy: [], ...more });
  const table = [
    [entry('not-installed'), { install: true, cancel: false, remove: false, progress: null }],
    [entry('failed', { error: 'The download failed.' }), { install: true, cancel: false, remove: false, progress: null }],
    [entry('downloading', { downloadedBytes: 250, totalBytes: 1000 }), { install: false, cancel: true, remove: false, progress: 0.25 }],
    [entry('verifying', { downloadedBytes: 1000, totalBytes: 1000, removable: true }), { install: false, cancel: true, remove: false, progress: 1 }],
    [entry('installed', { removable: true }), { install: false, cancel: false, remove: true, progress: null }],
    [entry('ready', { removable: true }), { install: false, cancel: false, remove: true, progress: null }],
    [entry('unavailable', { installable: false }), { install: false, cancel: false, remove: false, progress: null }],
  ];
  for (const [e, want] of table) {
    const view = modelView(e);
    assert.deepEqual({ install: view.install, cancel: view.cancel, remove: view.remove, progress: view.progress }, want, e.state);
  }
  assert.equal(modelView(table[1][0]).error, 'The download failed.');
  assert.deepEqual(modelView(entry('installed', { usedBy: ['asr', 'meetingSpeech', 'later'] })).usedBy,
    ['dictation', 'meetings', 'later']);
  assert.equal(modelView(table[2][0]).progressText, '250 B of 1000 B');
  assert.equal(libraryMoving({ models: [entry('installed'), entry('downloading')] }), true);
  assert.equal(libraryMoving({ models: [entry('installed'), entry('failed')] }), false);
  assert.equal(libraryMoving(null), false);
  assert.deepEqual(acknowledgmentArguments([{ id: 'g1', version: '2', title: 'T' }]),
    { acknowledgments: [{ id: 'g1', version: '2' }] });
});

test('the AI settings read out in words', () => {
  const view = aiView({ backend: 'openrouter', model: 'openai/gpt-6-luna', speechModel: '', connected: false, supported: true,
    help: 'Local processing stays on this computer.', quickModels: [{ id: 'a/b', role: 'speech' }, { id: 'c/d', role: 'text' }] });
  assert.deepEqual(view.facts, [
    ['Processing', 'OpenRouter (online)'], ['OpenRouter', 'Not connected'], ['Text model', 'openai/gpt-6-luna'],
    ['Speech model', 'None chosen'], ['Quick models', 'a/b (speech), c/d (text)']]);
  assert.equal(view.unsupported, false);
  assert.equal(aiView({ backend: 'local', supported: false }).facts[0][1], 'On this computer');
  assert.equal(aiView(null), null);
});

test('a setup item reads as its state in words, with its detail when it has one', () => {
  assert.deepEqual(setupItemView({ state: 'missing', detail: null }), { state: 'missing', word: 'Not installed', detail: null });
  assert.deepEqual(setupItemView({ state: 'failed', detail: 'FFmpeg did not start.' }),
    { state: 'failed', word: 'Needs attention', detail: 'FFmpeg did not start.' });
  assert.deepEqual(setupItemView({ state: 'ready', detail: '  ' }), { state: 'ready', word: 'Ready', detail: null });
  assert.deepEqual(setupItemView(undefined), { state: 'unknown', word: 'Unknown', detail: null });
});

test('the acceleration report reads as where each engine runs', () => {
  const idle = accelerationFacts({ textGpu: { available: false, backend: '', devices: [], detail: 'No NVIDIA driver.' },
    textRuntime: null, asrRuntime: null, cpuOnly: true, speechDetail: '' });
  assert.deepEqual(idle, [['Graphics processor for text models', 'None (No NVIDIA driver.)'], ['Local text engine', 'Not running'],
    ['Speech engine', 'Not loaded']]);
  const busy = accelerationFacts({
    textGpu: { available: true, backend: 'cuda', devices: ['RTX 5070'], detail: '' },
    textRuntime: { pid: 7, modelId: 'lumenquill-mini-q4_k_m', backend: 'cuda', loading: false, gpuLayers: 20, totalLayers: 28,
      fallbackReason: null },
    asrRuntime: { modelId: 'moonshine-medium', backend: 'cpu', compatibility: null, providerRequested: 'cpu',
      providerInitialized: 'cpu', deviceIndex: null, executionProof: null },
    cpuOnly: false, speechDetail: 'Speech runs on the processor.',
  });
  assert.deepEqual(busy, [['Graphics processor for text models', 'cuda: RTX 5070'],
    ['Local text engine', 'lumenquill-mini-q4_k_m running on cuda, 20 of 28 layers on the graphics processor'],
    ['Speech engine', 'moonshine-medium on cpu'], ['Speech acceleration', 'Speech runs on the processor.']]);
  assert.deepEqual(accelerationFacts(null), []);
});

test("media support asks for FFmpeg's licence terms first and installs only when none are left", async () => {
  const group = { id: 'ffmpeg-lgpl', version: 1, title: 'Audio and video import', models: ['ffmpeg'] };
  const refusal = 'TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.';
  const table = [
    [{ ok: true, value: [group] }, { next: 'licence', groups: [group] }],
    [{ ok: true, value: [] }, { next: 'install' }],
    [{ ok: true, value: null }, { next: 'install' }],
    // The runner has already put the refusal where the page shows it: nothing is installed.
    [{ ok: false, error: refusal }, { next: 'refused' }],
  ];
  for (const [answer, want] of table) {
    const calls = [];
    const step = await mediaInstallStep(async (command, args) => { calls.push([command, args]); return answer; });
    assert.deepEqual(step, want, JSON.stringify(answer));
    assert.deepEqual(calls, [['get_download_requirements', { ids: ['ffmpeg'] }]], 'one question, for FFmpeg alone');
  }
});
