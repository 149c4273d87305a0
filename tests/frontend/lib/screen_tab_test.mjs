import test from 'node:test';
import assert from 'node:assert/strict';
import { screenTabView, MESSAGE_MS } from '../../../frontend/lib/screen_tab.mjs';

test('the screen tab shows the state or the message as a sentence, and collapses back only after a message at rest', () => {
  const expanded = { tabVisible: true, tabExpanded: true };
  const table = [
    [{ state: 'idle', error: null, ...expanded }, false, 'Ready', null],
    [{ state: 'listening', error: null, ...expanded }, true, 'Listening', null],
    [{ state: 'idle', meetingRecording: true, error: '', ...expanded }, true, 'Listening', null],
    [{ state: 'error', error: 'SETUP_INCOMPLETE: Finish setup to start dictating.', ...expanded }, false,
      'Finish setup to start dictating.', MESSAGE_MS],
    [{ state: 'error', error: 'No microphone is available. Check microphone permission and the selected input.', ...expanded },
      false, 'No microphone is available. Check microphone permission and the selected input.', MESSAGE_MS],
    // Already collapsed, hidden, or still working: nothing to collapse.
    [{ state: 'error', error: 'TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.', tabVisible: true,
      tabExpanded: false }, false, 'Open Voxtane and review the Terms of Use to continue.', null],
    [{ state: 'error', error: 'Dictation failed.', tabVisible: false, tabExpanded: true }, false, 'Dictation failed.', null],
    [{ state: 'cleaning', error: 'A warning while cleaning.', ...expanded }, true, 'A warning while cleaning.', null],
    [{ state: 'idle', error: 'MEETING_START_CANCELLED', ...expanded }, false, 'Ready', null],
  ];
  for (const [state, busy, text, collapse] of table) {
    assert.deepEqual(screenTabView(state), { busy, text, collapseAfterMs: collapse }, JSON.stringify(state));
  }
  assert.equal(MESSAGE_MS, 5000, 'as long as a temporary showing lasts');
});
