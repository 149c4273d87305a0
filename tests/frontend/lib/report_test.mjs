import test from 'node:test';
import assert from 'node:assert/strict';
import { crashView } from '../../../frontend/lib/report.mjs';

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
