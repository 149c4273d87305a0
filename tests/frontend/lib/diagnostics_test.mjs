import test from 'node:test';
import assert from 'node:assert/strict';
import { diagnosticsView, diagnosticsText, FOLDERS } from '../../../frontend/lib/diagnostics.mjs';

// As `get_diagnostics` answers: one compact JSON text, keys sorted.
const answer = JSON.stringify({
  asrModel: 'moonshine-medium', cleanupModel: 'local-rules', cleanupPolicyHash: 'ab12', cleanupPolicyVersion: 'conservative-v1',
  cleanupTrial: false, dataSchema: 1, lastDelivery: null, meetingCount: 3, microphoneCount: 0,
  models: [{ id: 'moonshine-medium', name: 'Moonshine Medium', kind: 'asr', state: 'installed', description: '', sizeBytes: 1,
    installable: false, removable: true }],
  platform: { autoPaste: true, systemAudio: true, systemAudioStatus: 'ready', globalShortcut: false, platform: 'linux' },
  recognitionCompleteness: null, recognitionWarnings: ['The end of the recording may be missing.'], resultSessionId: null,
  runtime: 'C++ with GTK and WebKitGTK', state: 'idle', version: '0.9.1',
});

test('the diagnostics read as named facts, with the speech model folder from the setup status', () => {
  const view = diagnosticsView(answer, '/home/a/.local/share/Voxtane/models/optional/moonshine-small');
  const facts = Object.fromEntries(view.facts);
  assert.equal(facts.Version, '0.9.1');
  assert.equal(facts.Runtime, 'C++ with GTK and WebKitGTK');
  assert.equal(facts.Platform, 'linux');
  assert.equal(facts.Dictation, 'Idle');
  assert.equal(facts['Speech model folder'], '/home/a/.local/share/Voxtane/models/optional/moonshine-small');
  assert.equal(facts['Clean-up policy'], 'conservative-v1 (ab12)');
  assert.equal(facts.Microphones, '0', 'a zero is a fact, not a missing value');
  assert.equal(facts['Global shortcut'], 'No');
  assert.equal(facts['System audio'], 'ready');
  assert.equal(facts['Last delivery'], 'None');
  assert.equal(facts['Last dictation'], 'None');
  assert.deepEqual(view.models, [{ id: 'moonshine-medium', name: 'Moonshine Medium', kind: 'asr', state: 'Installed' }]);
  assert.deepEqual(view.warnings, ['The end of the recording may be missing.']);
  const text = diagnosticsText(view);
  assert.ok(text.startsWith('Version: 0.9.1\nRuntime: C++ with GTK and WebKitGTK\n'), text);
  assert.ok(text.includes('\nModels:\n  Moonshine Medium (moonshine-medium, asr): Installed\n'), text);
  assert.ok(text.endsWith('\nWarning: The end of the recording may be missing.'), text);
});

test('an answer that is not the diagnostics object is not read into facts', () => {
  for (const raw of ['', 'not json', '[1,2]', 'null', '"text"', 42, null, [1]]) assert.equal(diagnosticsView(raw, null), null, String(raw));
  assert.deepEqual(diagnosticsView(JSON.parse(answer), null).facts, diagnosticsView(answer, null).facts, 'the object reads as its text');
  const bare = diagnosticsView('{}', null);
  assert.equal(Object.fromEntries(bare.facts).Version, 'None');
  assert.equal(Object.fromEntries(bare.facts).Dictation, 'Unknown');
});

test('the page opens exactly the three folder kinds the back end knows', () => {
  assert.deepEqual(FOLDERS.map((f) => f.kind), ['data', 'models', 'logs']);
});
