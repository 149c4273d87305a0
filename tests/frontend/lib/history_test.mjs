import test from 'node:test';
import assert from 'node:assert/strict';
import { filterRecords, recordView } from '../../../frontend/lib/history.mjs';

test('history search matches every word, in any case and accent', () => {
  const records = [
    { id: '1', published: 'Meet Zoë at the café.', raw: 'meet zoe at the cafe', targetApp: 'Mail' },
    { id: '2', published: 'Buy milk.', raw: 'buy milk', targetApp: null },
    { id: '3', published: '', raw: 'draft about the cafe roof', targetApp: 'Editor' },
  ];
  const ids = (query) => filterRecords(records, query).map((r) => r.id);
  assert.deepEqual(ids(''), ['1', '2', '3']);
  assert.deepEqual(ids('  CAFE '), ['1', '3']);
  assert.deepEqual(ids('zoe cafe'), ['1']);
  assert.deepEqual(ids('editor'), ['3']);
  assert.deepEqual(ids('milk cafe'), []);

  const shown = recordView({ ...records[2], createdAt: 'not a time', preModelText: ' ', incomplete: true });
  assert.equal(shown.text, 'draft about the cafe roof', 'an empty delivered text shows the recognised one');
  assert.equal(shown.when, 'not a time');
  assert.equal(shown.hasPreModel, false);
  assert.equal(shown.incomplete, true);
  assert.equal(recordView(records[0]).hasOriginal, true);
  assert.equal(recordView(records[1]).hasOriginal, true);
  assert.equal(recordView({ id: '4', published: 'Same.', raw: 'Same.' }).hasOriginal, false);
});
