import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  CONSENT_COPY, isConsentRequired, meetingConsentDialog, canStartMeeting, meetingStartPlan,
} from '../../../frontend/lib/meeting_consent.mjs';

const asset = JSON.parse(readFileSync(new URL('../../../assets/meetings/meeting-consent.json', import.meta.url), 'utf8'));

test("the page's texts are the consent document's, every key but the native dialog's two buttons", () => {
  const expected = Object.entries(asset).filter(([key]) => key !== 'gotItRecordBoth' && key !== 'gotItStartAnyway');
  assert.deepEqual(Object.entries(CONSENT_COPY), expected);
  assert.equal(CONSENT_COPY.systemUnsupported, 'Recording system audio needs a PulseAudio or PipeWire sound server.');
  assert.equal(CONSENT_COPY.recordingUnsupported,
    'Only your microphone is being recorded. System audio needs a PulseAudio or PipeWire sound server.');
});

const mic = "Only your microphone will be recorded. Other people on a Zoom, Teams or Meet call won't be in the recording.";
const sys = "Only sound from this computer will be recorded. Your own voice won't be in the recording.";
const permission = 'Voxtane needs your permission to record system audio. If you allow it after the meeting starts, the other side is recorded from then on.';
const unsupported = 'Recording system audio needs a PulseAudio or PipeWire sound server.';
const blocked = 'Nothing from this computer can be recorded until you allow system audio.';
const reminder = "Recording laws vary. Tell everyone in the meeting you're recording and get their consent where the law requires it.";
const start = (source) => ({ kind: 'start', source });
const fix = { kind: 'fixSystemAudio' };

test('each saved source and status gives its row, with the consent already given', () => {
  const rows = [
    ['both', 'notDetermined', 'System audio is off', `${mic}\n\n${permission}`, ['Fix system audio', fix], ['Record microphone only', start('both')]],
    ['both', 'denied', 'System audio is off', `${mic}\n\n${permission}`, ['Fix system audio', fix], ['Record microphone only', start('both')]],
    ['both', 'unsupported', 'Record only your microphone?', `${mic}\n\n${unsupported}`, ['Record microphone only', start('microphone')], null],
    ['microphone', 'unsupported', 'Record only your microphone?', `${mic}\n\n${unsupported}`, ['Record microphone only', start('microphone')], null],
    ['microphone', 'denied', 'Record only your microphone?', mic, ['Fix system audio', fix], ['Record microphone only', start('microphone')]],
    ['microphone', 'notDetermined', 'Record only your microphone?', mic, ['Fix system audio', fix], ['Record microphone only', start('microphone')]],
    ['microphone', 'ready', 'Record only your microphone?', mic, ['Record both sides', start('both')], ['Record microphone only', start('microphone')]],
    ['system', 'denied', 'System audio is off', blocked, ['Fix system audio', fix], ['Record microphone only', start('both')]],
    ['system', 'unsupported', 'Record only your microphone?', `${unsupported}\n\n${mic}`, ['Record microphone only', start('microphone')], null],
    ['system', 'ready', "Record only this computer's sound?", sys, ['Record both sides', start('both')], ['Record system audio only', start('system')]],
  ];
  for (const [source, status, title, detail, primary, alternative] of rows) {
    const dialog = meetingConsentDialog({ source, status, consentAcknowledged: true });
    assert.deepEqual(dialog, {
      title, detail,
      primary: { label: primary[0], result: primary[1] },
      alternative: alternative && { label: alternative[0], result: alternative[1] },
      cancel: 'Cancel',
    }, `${source}, ${status}`);
  }
});

test('with no row, a given consent starts at once and a missing one asks for the reminder only', () => {
  assert.equal(meetingConsentDialog({ source: 'both', status: 'ready', consentAcknowledged: true }), null);
  assert.deepEqual(meetingConsentDialog({ source: 'both', status: 'ready', consentAcknowledged: false }), {
    title: 'Before you record', detail: reminder,
    primary: { label: 'Got it', result: start('both') }, alternative: null, cancel: 'Cancel',
  });
});

test("a row that also needs the consent is titled as the reminder and leads with it", () => {
  const cases = [
    ['microphone', 'ready', mic, 'Record both sides'],
    ['system', 'notDetermined', blocked, 'Fix system audio'],
    ['both', 'unsupported', `${mic}\n\n${unsupported}`, 'Record microphone only'],
  ];
  for (const [source, status, detail, primary] of cases) {
    const dialog = meetingConsentDialog({ source, status, consentAcknowledged: false });
    assert.equal(dialog.title, 'Before you record');
    assert.equal(dialog.detail, `${reminder}\n\n${detail}`);
    assert.equal(dialog.primary.label, primary);
    assert.equal(dialog.cancel, 'Cancel');
  }
});

test('the consent refusal is known by its prefix alone', () => {
  assert.equal(isConsentRequired('MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.'), true);
  assert.equal(isConsentRequired('MEETING_CONSENT_REQUIRED:'), true);
  for (const other of ['SETUP_INCOMPLETE: Finish setup to record meetings.', ' MEETING_CONSENT_REQUIRED:', null, undefined]) {
    assert.equal(isConsentRequired(other), false);
  }
});

test('a start is offered while nothing records, and stores only what changes before the trimmed call', () => {
  assert.equal(canStartMeeting({ meetingRecording: false, state: 'idle' }), true);
  assert.equal(canStartMeeting({ meetingRecording: false, state: 'error' }), true);
  assert.equal(canStartMeeting({ meetingRecording: true, state: 'idle' }), false);
  assert.equal(canStartMeeting({ meetingRecording: false, state: 'listening' }), false);
  assert.equal(canStartMeeting(null), false);

  const saved = { meetingConsentAcknowledged: false, meetingSource: 'microphone', hotkey: 'Ctrl+Space' };
  assert.deepEqual(meetingStartPlan(saved, 'both', '  Standup '), {
    settings: { meetingConsentAcknowledged: true, meetingSource: 'both', hotkey: 'Ctrl+Space' },
    args: { title: 'Standup', source: 'both' },
  });
  assert.deepEqual(meetingStartPlan({ ...saved, meetingConsentAcknowledged: true }, 'microphone', '   '), {
    settings: null, args: { title: '', source: 'microphone' },
  });
});
