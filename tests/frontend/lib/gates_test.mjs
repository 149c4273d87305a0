import test from 'node:test';
import assert from 'node:assert/strict';
import { GATES, readRefusal, refusalSentence, acceptTermsArguments } from '../../../frontend/lib/gates.mjs';

test('each stable code is taken off its sentence and names the action that settles it', () => {
  const cases = [
    ['SETUP_INCOMPLETE: Finish setup to start dictating.', 'SETUP_INCOMPLETE', 'Finish setup to start dictating.', 'page', 'setup'],
    ['SETUP_INCOMPLETE: Finish setup to record meetings.', 'SETUP_INCOMPLETE', 'Finish setup to record meetings.', 'page', 'setup'],
    ['TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.', 'TERMS_REQUIRED',
      'Open Voxtane and review the Terms of Use to continue.', 'terms', null],
    ['MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.', 'MEETING_CONSENT_REQUIRED',
      'Review the recording reminder before starting a meeting.', 'page', 'meetings'],
    ['LICENSE_ACKNOWLEDGMENT_REQUIRED: Review Parakeet TDT 0.6B in Models before downloading.',
      'LICENSE_ACKNOWLEDGMENT_REQUIRED', 'Review Parakeet TDT 0.6B in Models before downloading.', 'licence', 'models'],
  ];
  for (const [text, code, sentence, action, page] of cases) {
    const refusal = readRefusal(text);
    assert.equal(refusal.code, code, text);
    assert.equal(refusal.sentence, sentence, text);
    assert.equal(refusal.silent, false, text);
    assert.equal(refusal.gate.action, action, text);
    assert.equal(refusal.gate.page, page, text);
    assert.ok(refusal.gate.label, text);
    assert.equal(refusalSentence(text), sentence);
  }
  assert.equal(GATES.MEETING_CONSENT_REQUIRED.hint, 'Start the meeting again to review the recording reminder.');
});

test('texts without a stable code are shown whole, and a cancelled meeting start shows nothing', () => {
  const whole = [
    'Dictation is already running.',
    // A colon inside a sentence, or an upper-case word that is no stable code, is no gate.
    'Cannot open the folder: No such file or directory',
    'HTTP: the server answered 500.',
    'TERMS_REQUIRED:no space after the colon.',
    'terms_required: lower case.',
    ' TERMS_REQUIRED: leading space.',
  ];
  for (const text of whole) {
    const refusal = readRefusal(text);
    assert.deepEqual({ code: refusal.code, sentence: refusal.sentence, gate: refusal.gate, silent: refusal.silent },
      { code: null, sentence: text, gate: null, silent: false }, text);
  }
  for (const nothing of ['MEETING_START_CANCELLED', '', null, undefined]) {
    assert.equal(readRefusal(nothing).silent, true, String(nothing));
    assert.equal(refusalSentence(nothing), '');
  }
});

test('accepting the terms saves the whole record with version 1 and the time', () => {
  const settings = { hotkey: 'Ctrl+Space', termsAcceptedVersion: 0, termsAcceptedAt: null, setupProfile: 'balanced' };
  const args = acceptTermsArguments(settings, new Date('2026-03-04T05:06:07.000Z'));
  assert.deepEqual(args, {
    settings: { hotkey: 'Ctrl+Space', termsAcceptedVersion: 1, termsAcceptedAt: '2026-03-04T05:06:07.000Z', setupProfile: 'balanced' },
  });
  assert.equal(settings.termsAcceptedVersion, 0, 'the snapshot\'s record is not changed');
});
