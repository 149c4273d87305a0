import test from 'node:test';
import assert from 'node:assert/strict';
import {
  acceptSnapshot, dictationView, dictationActions, meterFraction, resolvePage, pageFromSearch, searchForPage, errorText, splitErrorCode,
}
  from '../../../frontend/lib/state.mjs';

test('snapshots are ordered by revision; an equal revision is taken, a lower one never', () => {
  const five = { revision: 5, state: 'listening' };
  const cases = [
    [null, five, five],
    [five, { revision: 3, state: 'idle' }, five],
    [five, { revision: 5, state: 'finishing' }, { revision: 5, state: 'finishing' }],
    [five, { revision: 6, state: 'idle' }, { revision: 6, state: 'idle' }],
    [five, { state: 'idle' }, five],
    [five, null, five],
    [five, 'text', five],
  ];
  for (const [held, incoming, expected] of cases) assert.deepEqual(acceptSnapshot(held, incoming), expected);
});

test('each dictation state offers its own actions', () => {
  const table = {
    idle: 'start', error: 'start', loading: 'stop cancel', listening: 'stop cancel', finishing: 'cancel',
    cleaning: 'stopCleanup', somethingNew: '',
  };
  for (const [state, offered] of Object.entries(table)) {
    const actions = dictationActions(state);
    const on = Object.keys(actions).filter((k) => actions[k]).join(' ');
    assert.equal(on, offered, state);
  }
});

test('the dictation view reads the snapshot as it is', () => {
  const listening = dictationView({
    revision: 1, state: 'listening', audioLevel: 1.7, previewText: '', interimText: 'hello wor',
    recognitionProgress: { stage: 'transcribing', elapsedMs: 2500 }, settings: { hotkey: 'Ctrl+Space', hotkeyMode: 'hold' },
    error: '  ', outputText: '', originalText: '', canCopyLast: false, recognitionWarnings: [],
  });
  assert.equal(listening.word, 'Listening');
  assert.equal(listening.level, 1, 'a level above 1 is shown full');
  assert.equal(listening.preview, 'hello wor');
  assert.deepEqual(listening.progress, { stage: 'Transcribing', seconds: 2 });
  assert.equal(listening.error, null, 'a blank error is no error');
  assert.equal(listening.hotkeyMode, 'hold');
  assert.equal(listening.hasResult, false);

  const done = dictationView({
    revision: 2, state: 'idle', audioLevel: 0.5, outputText: 'Hello world.', originalText: 'hello world',
    canCopyLast: true, preModelText: 'hello world', resultSessionId: 4, recognitionCompleteness: 'incomplete',
    recognitionWarnings: ['', 'The end was cut off.'], deliveryNotice: 'Copied; paste it yourself.',
    error: 'TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.', settings: {},
  });
  assert.equal(done.level, 0, 'no level outside listening');
  assert.equal(done.output, 'Hello world.');
  assert.equal(done.canCopy, true);
  assert.equal(done.canCopyPreModel, true);
  assert.equal(done.resultSessionId, 4);
  assert.equal(done.incomplete, true);
  assert.deepEqual(done.warnings, ['The end was cut off.']);
  assert.equal(done.notice, 'Copied; paste it yourself.');
  assert.equal(done.error, 'TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.');
  assert.equal(dictationView({ revision: 3, state: 'idle', preModelText: 'x', settings: {} }).canCopyPreModel, false,
    'no session, no copy of the text before clean-up');
  assert.equal(dictationView(null), null);
});

test('page names from the shell and the address land on a page', () => {
  const table = [
    ['dictation', 'dictation', null], ['history', 'history', null], ['report', 'report', null],
    ['shortcuts', 'settings', 'shortcut'], ['microphone', 'settings', 'microphone'], ['appearance', 'settings', 'appearance'],
    ['meetings', 'meetings', null], ['setup', 'setup', null], ['Dictation', 'dictation', null],
    ['nonsense', 'dictation', null], [42, 'dictation', null], ['constructor', 'dictation', null],
    ['ai', 'ai', null], ['vocabulary', 'vocabulary', null], ['diagnostics', 'diagnostics', null], ['models', 'models', null],
  ];
  for (const [name, page, section] of table) {
    const route = resolvePage(name);
    assert.equal(route.page, page, String(name));
    assert.equal(route.section, section, String(name));
  }
  assert.equal(resolvePage('shortcuts').name, 'shortcuts', 'the name asked for is kept for the address');
  assert.equal(resolvePage('meetings').name, 'meetings');
  assert.equal(resolvePage('nonsense').name, 'dictation');
  assert.deepEqual(pageFromSearch('?page=report'), { page: 'report', section: null, name: 'report' });
  assert.equal(pageFromSearch('').page, 'dictation');
  assert.equal(searchForPage('dictation'), '');
  assert.equal(searchForPage('models'), '?page=models');
});

test('a refusal reads as its sentence', () => {
  assert.equal(errorText('There is no dictation to copy yet.'), 'There is no dictation to copy yet.');
  assert.equal(errorText(new Error('boom')), 'boom');
  assert.equal(errorText(7), '7');
});

test('the stable code of a refusal is split from the sentence the user reads', () => {
  const table = [
    ['TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.',
      { code: 'TERMS_REQUIRED', sentence: 'Open Voxtane and review the Terms of Use to continue.' }],
    ['SETUP_INCOMPLETE: Finish setup to start dictating.', { code: 'SETUP_INCOMPLETE', sentence: 'Finish setup to start dictating.' }],
    ['There is no dictation to copy yet.', { code: null, sentence: 'There is no dictation to copy yet.' }],
    ['Note: this is a plain sentence.', { code: null, sentence: 'Note: this is a plain sentence.' }],
  ];
  for (const [text, want] of table) assert.deepEqual(splitErrorCode(text), want, text);
});

test('the level meter reads decibels: normal speech fills most of the bar, silence none', () => {
  const dbfs = (db) => 10 ** (db / 20);
  const table = [
    [0, 0], [-1, 0], [Number.NaN, 0], ['loud', 0], [dbfs(-70), 0], [dbfs(-60), 0],
    [dbfs(-35), 0.5], [dbfs(-10), 1], [1, 1], [3, 1],
  ];
  for (const [level, share] of table) assert.ok(Math.abs(meterFraction(level) - share) < 1e-9, `${level}: ${meterFraction(level)}`);
  // Speech at -30 to -20 dBFS RMS: 60 to 80 percent of the bar.
  assert.ok(meterFraction(dbfs(-30)) >= 0.6 && meterFraction(dbfs(-20)) >= 0.8);
  const listening = dictationView({ revision: 1, state: 'listening', audioLevel: dbfs(-35) });
  assert.ok(Math.abs(listening.meter - 0.5) < 1e-9);
  assert.equal(dictationView({ revision: 1, state: 'idle', audioLevel: 0.5 }).meter, 0, 'the meter moves only while listening');
});

test('no input device is an attention state; a snapshot without the list says nothing', () => {
  assert.equal(dictationView({ revision: 1, state: 'idle', devices: [] }).noMicrophone, true);
  assert.equal(dictationView({ revision: 1, state: 'idle', devices: [{ id: 'a', name: 'Mic', isDefault: true }] }).noMicrophone, false);
  assert.equal(dictationView({ revision: 1, state: 'idle' }).noMicrophone, false);
});
