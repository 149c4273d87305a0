import test from 'node:test';
import assert from 'node:assert/strict';
import { viewFromSearch, cursorRing, ringScale } from '../../../frontend/lib/cursor.mjs';

test('only the cursor window names its view', () => {
  assert.equal(viewFromSearch('?view=cursor'), 'cursor');
  assert.equal(viewFromSearch('?page=setup'), null);
  assert.equal(viewFromSearch(''), null);
  assert.equal(viewFromSearch('?view=other'), null);
});

test('the ring follows the dictation state and the microphone level', () => {
  const table = [
    [{ state: 'listening', audioLevel: 0.5 }, 'listening', 0.5, 'Listening'],
    [{ state: 'listening', audioLevel: 3 }, 'listening', 1, 'Listening'],
    [{ state: 'listening', audioLevel: null }, 'listening', 0, 'Listening'],
    [{ state: 'loading', audioLevel: 0.9 }, 'working', 0, 'Preparing transcription'],
    [{ state: 'finishing' }, 'working', 0, 'Finishing'],
    [{ state: 'cleaning' }, 'working', 0, 'Cleaning up text'],
    [{ state: 'error' }, 'error', 0, 'Needs attention'],
    [{ state: 'idle' }, 'idle', 0, 'Idle'],
    [null, 'idle', 0, 'Idle'],
  ];
  for (const [snapshot, phase, level, label] of table) {
    assert.deepEqual(cursorRing(snapshot), { phase, level, label }, JSON.stringify(snapshot));
  }
  assert.equal(ringScale(cursorRing({ state: 'listening', audioLevel: 0 })), 0.7);
  assert.equal(ringScale(cursorRing({ state: 'listening', audioLevel: 1 })), 1);
  assert.equal(ringScale(cursorRing({ state: 'cleaning' })), 1);
});
