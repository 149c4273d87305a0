import test from 'node:test';
import assert from 'node:assert/strict';
import { crashView, notesCounter, reportBlocker, withNotes, receiptSentence, reviewText } from '../../../frontend/lib/report.mjs';

test('a recorded crash reads as sentences and short facts', () => {
  const view = crashView({
    id: 'c1', reason: 'unexpectedExit',
    app: { version: '0.28.7', platform: 'linux', arch: 'x86_64', os: 'Debian GNU/Linux 12' },
    crash: { summary: 'Previous session did not exit cleanly.', location: '', backtrace: '' },
  });
  assert.equal(view.headline, 'Voxtane did not close normally last time.');
  assert.equal(view.summary, 'Previous session did not exit cleanly.');
  assert.deepEqual(view.facts, [['Version', '0.28.7'], ['System', 'Debian GNU/Linux 12, x86_64']]);
  assert.equal(crashView({ id: 'c2', reason: 'somethingNew' }).headline, 'Voxtane recorded a problem (somethingNew).');
  assert.equal(crashView(null), null);
});

test('the notes counter counts characters, not code units, and marks the limit', () => {
  assert.deepEqual(notesCounter(''), { text: '0 / 4,000 characters', over: false });
  // An emoji is one character in two UTF-16 code units.
  assert.deepEqual(notesCounter('\u{1F600}'.repeat(4000)), { text: '4,000 / 4,000 characters', over: false });
  assert.deepEqual(notesCounter('a'.repeat(4001)), { text: '4,001 / 4,000 characters', over: true });
});

test('a report can go once its notes fit, and a bug report once it has them', () => {
  const bug = { kind: 'bug', notes: '' };
  const crash = { kind: 'crash', notes: '' };
  const cases = [
    [null, 'x', 'Prepare a report first.'],
    [bug, ' \n\t', 'Describe the problem in the notes before sending.'],
    [bug, 'It froze.', null],
    [crash, '', null],
    [crash, 'a'.repeat(4001), 'Shorten your notes to 4,000 characters.'],
  ];
  for (const [report, notes, expected] of cases) assert.equal(reportBlocker(report, notes), expected);
});

test('the report leaves with the notes and keeps every other member as prepared', () => {
  const prepared = { schema: 1, kind: 'bug', requestId: 'id', app: { version: '0.28.8' }, notes: '', crash: null, diagnostics: null };
  const out = withNotes(prepared, 'It froze.');
  assert.deepEqual(out, { ...prepared, notes: 'It froze.' });
  assert.equal(prepared.notes, '', 'the prepared report is not changed');
  assert.deepEqual(Object.keys(out), Object.keys(prepared));
  assert.equal(reviewText(prepared).includes('"notes"'), false);
  assert.equal(JSON.parse(reviewText(prepared)).requestId, 'id');
});

test('a receipt reads as one sentence', () => {
  assert.equal(receiptSentence({ receiptId: 'r-1', replayed: false }), 'Thank you, the report was sent. Receipt: r-1.');
  assert.equal(receiptSentence({ receiptId: 'r-1', replayed: true }), 'This report had already arrived. Receipt: r-1.');
});
