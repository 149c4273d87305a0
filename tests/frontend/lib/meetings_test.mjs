import test from 'node:test';
import assert from 'node:assert/strict';
import {
  transcriptPassages, lineSpeaker, revisionFollower, instructionsCount, notesArguments, exportCall,
  exportDialogOptions, exportFileName, joinArguments, availableCommands, summaryView, meetingView, clockTime,
  lengthText, speechModels,
} from '../../../frontend/lib/meetings.mjs';

test('speaker lines read as the back end reads them', () => {
  const cases = [
    ['[0:42] Speaker 1: Hello', 'Speaker 1'],
    ['[12] Ana Lee : yes', 'Ana Lee'],
    ['[0:42]Speaker 1: x', 'Speaker 1'],
    ['[1:00:00] You: late\r', 'You'],
    ['[a] B: c', null],
    ['[] B: c', null],
    ['Speaker 1: x', null],
    ['[0:01] no colon here', null],
    [`[0:01] ${'x'.repeat(64)}: fits`, 'x'.repeat(64)],
    [`[0:01] ${'x'.repeat(65)}: too long`, null],
    // 64 bytes, but 32 characters: the limit counts bytes.
    [`[0:01] ${'é'.repeat(32)}: fits`, 'é'.repeat(32)],
    [`[0:01] ${'é'.repeat(33)}: too long`, null],
  ];
  for (const [line, label] of cases) assert.equal(lineSpeaker(line), label, line);
});

test('the transcript reads as passages: speaker lines, their continuations, and plain paragraphs', () => {
  const transcript = [
    'Before anyone spoke.',
    '',
    '[0:00] Speaker 1: Hello there.',
    '',
    '[0:05] You: Hi.\r',
    'A second line of mine.',
    '',
    '',
    '[1:02:03] Speaker 2:',
    'Text on the next line.',
    'Trailing paragraph',
  ].join('\n');
  assert.deepEqual(transcriptPassages(transcript), [
    { time: null, label: null, text: 'Before anyone spoke.', mine: false },
    { time: '0:00', label: 'Speaker 1', text: 'Hello there.', mine: false },
    { time: '0:05', label: 'You', text: 'Hi.\nA second line of mine.', mine: true },
    { time: '1:02:03', label: 'Speaker 2', text: 'Text on the next line.\nTrailing paragraph', mine: false },
  ]);
  assert.deepEqual(transcriptPassages(''), []);
  assert.deepEqual(transcriptPassages('One line\nand its next\n\nAnother'), [
    { time: null, label: null, text: 'One line\nand its next', mine: false },
    { time: null, label: null, text: 'Another', mine: false },
  ]);
});

test('the revision follower lists once per revision and never lets an older answer replace a newer one', () => {
  const follower = revisionFollower();
  assert.equal(follower.changed(null), false);
  assert.equal(follower.changed({ revision: 1 }), false, 'a snapshot without a meetings revision');
  assert.equal(follower.changed({ meetingsRevision: 0 }), true);
  assert.equal(follower.changed({ meetingsRevision: 0, revision: 9 }), false, 'the same meetings revision again');
  assert.equal(follower.changed({ meetingsRevision: 3 }), true);

  // Two requests in flight: the second's answer comes first, the first's is then dropped.
  const first = follower.begin();
  const second = follower.begin();
  assert.equal(follower.accept(second), true);
  assert.equal(follower.accept(first), false);
  // In order, both are taken.
  const third = follower.begin();
  assert.equal(follower.accept(third), true);
  const fourth = follower.begin();
  assert.equal(follower.accept(fourth), true);
  assert.equal(follower.accept(fourth), false, 'one answer is taken once');
});

test('the instructions are counted in UTF-8 bytes against 2,000', () => {
  const cases = [
    ['', 0, false],
    ['a'.repeat(2000), 2000, false],
    ['a'.repeat(2001), 2001, true],
    ['é'.repeat(1000), 2000, false],
    ['é'.repeat(1000) + 'a', 2001, true],
    ['€'.repeat(667), 2001, true],
    ['🎙'.repeat(500), 2000, false],
    ['🎙'.repeat(500) + 'x', 2001, true],
  ];
  for (const [text, bytes, over] of cases) {
    const count = instructionsCount(text);
    assert.equal(count.bytes, bytes, text.slice(0, 3));
    assert.equal(count.over, over, text.slice(0, 3));
    assert.equal(count.label, `${bytes} / 2000 bytes`);
  }
});

test('the notes arguments carry the preset and the instructions as typed', () => {
  assert.deepEqual(notesArguments('m1', 'summary', ''), { id: 'm1', preset: 'summary', instructions: '' });
  assert.deepEqual(notesArguments('m1', 'formattedTranscript', '  keep it short '),
    { id: 'm1', preset: 'formattedTranscript', instructions: '  keep it short ' });
  assert.deepEqual(notesArguments('m1', 'custom', 'A table of decisions'),
    { id: 'm1', preset: 'custom', instructions: 'A table of decisions' });
  const refused = [
    ['formatted-transcript', ''],
    ['Summary', ''],
    ['custom', '   '],
    ['summary', 'é'.repeat(1001)],
  ];
  for (const [preset, instructions] of refused) assert.equal(notesArguments('m1', preset, instructions), null, preset);
});

test('an export calls the command of its format, with the transcript version only when a cleaned one exists', () => {
  const cases = [
    [['markdown', 'cleaned', true], 'export_meeting', { id: 'm', path: '/t/x.md', format: 'markdown', transcriptVersion: 'cleaned' }],
    [['text', 'recognized', true], 'export_meeting', { id: 'm', path: '/t/x.md', format: 'text', transcriptVersion: 'recognized' }],
    [['html', 'cleaned', false], 'export_meeting', { id: 'm', path: '/t/x.md', format: 'html' }],
    [['pdf', undefined, true], 'export_meeting', { id: 'm', path: '/t/x.md', format: 'pdf' }],
    [['wav', 'cleaned', true], 'export_meeting_audio', { id: 'm', path: '/t/x.md' }],
  ];
  for (const [[format, version, hasCleaned], command, args] of cases) {
    assert.deepEqual(exportCall('m', '/t/x.md', format, version, hasCleaned), { command, args }, format);
  }
});

test('the save dialog offers the format extension and a file name from the title', () => {
  const cases = [
    ['markdown', 'Weekly planning', 'Weekly planning.md', 'md'],
    ['text', 'Q3/Q4 review', 'Q3 Q4 review.txt', 'txt'],
    ['html', '..\\hidden\tname', 'hidden name.html', 'html'],
    ['pdf', '   ', 'Meeting.pdf', 'pdf'],
    ['wav', 'Call', 'Call.wav', 'wav'],
  ];
  for (const [format, title, name, extension] of cases) {
    const { options } = exportDialogOptions(format, title);
    assert.equal(options.defaultPath, name, format);
    assert.deepEqual(options.filters.map((f) => f.extensions), [[extension]], format);
  }
  assert.equal(exportDialogOptions('docx', 'x'), null);
  assert.equal(exportFileName('a\u0085b', 'md'), 'a b.md');
});

test('a join takes 2 to 32 distinct meetings in order, with a trimmed title when one is given', () => {
  const ids = (n) => Array.from({ length: n }, (_, i) => `m${i}`);
  assert.equal(joinArguments(ids(1), ''), null);
  assert.equal(joinArguments(['a', 'a'], ''), null, 'one meeting twice is one meeting');
  assert.deepEqual(joinArguments(['b', 'a'], '  '), { ids: ['b', 'a'] });
  assert.deepEqual(joinArguments(ids(32), ' Week '), { ids: ids(32), title: 'Week' });
  assert.equal(joinArguments(ids(33), ''), null);
});

test('a job command is offered unless its probe met the missing-body sentence', () => {
  const found = availableCommands([
    ['import_media', { ok: false, error: 'Select a media file.' }],
    ['clean_meeting', { ok: false, error: 'This is not available in this version of Voxtane yet.' }],
    ['transcribe_meeting', { ok: false, error: 'Invalid record identifier.' }],
    ['export_meeting', { ok: true, value: null }],
  ]);
  assert.deepEqual(found, { import_media: true, clean_meeting: false, transcribe_meeting: true, export_meeting: true });
});

test('a list row and a meeting read their state, length and warnings', () => {
  const row = summaryView({ id: 'a', title: 'T', createdAt: 'not a date', durationSeconds: 3725.4, status: 'processingNotes' });
  assert.equal(row.busy, true);
  assert.equal(row.word, 'Writing notes');
  assert.equal(row.length, '1 h 02 min');
  assert.equal(row.when, 'not a date');
  for (const status of ['ready', 'transcribed', 'processed', 'interrupted', 'failed', 'cancelled']) {
    assert.equal(summaryView({ status }).busy, false, status);
  }
  assert.deepEqual([0, 59.4, 60, 3599, 3600].map(lengthText), ['0 s', '59 s', '1 min', '59 min', '1 h 00 min']);
  assert.deepEqual([0, 65, 3599.9, 3600, 43389].map(clockTime), ['0:00', '1:05', '59:59', '1:00:00', '12:03:09']);

  const view = meetingView({
    status: 'transcribed', cleanedTranscript: '', recordingWarnings: ['The microphone was lost.', ' '],
    recognitionWarnings: ['Part of the audio was skipped.'], recognitionCompleteness: 'incomplete',
    audioOutages: [{ source: 'microphone', startSeconds: 5, endSeconds: 65, reason: 'Device lost.' }],
    transcriptionStoppedAtSeconds: 90, error: null,
  });
  assert.equal(view.hasCleaned, true, 'an empty cleaned transcript is still one');
  assert.deepEqual(view.warnings, ['The microphone was lost.', 'Part of the audio was skipped.']);
  assert.deepEqual(view.outages, ['0:05–1:05: Device lost.']);
  assert.equal(view.stoppedAt, '1:30');
  assert.equal(view.incomplete, true);
  assert.equal(meetingView({ status: 'ready', cleanedTranscript: null }).hasCleaned, false);
});

test('a transcription may name the ready speech models of the snapshot', () => {
  assert.deepEqual(speechModels([
    { id: 'moonshine', name: 'Moonshine', kind: 'asr', ready: true },
    { id: 'whisper', name: 'Whisper', kind: 'asr', ready: false },
    { id: 'qwen', name: 'Qwen', kind: 'cleanup', ready: true },
    { id: 'bare', name: '', kind: 'asr', ready: true },
  ]), [{ id: 'moonshine', name: 'Moonshine' }, { id: 'bare', name: 'bare' }]);
  assert.deepEqual(speechModels(undefined), []);
});
