// What the screen tab's panel shows for a snapshot: the state in a word, or a message as its
// sentence without the stable code; a message shown while nothing runs lets the expanded tab
// collapse back to its handle after a while, as a temporary showing ends.
import { refusalSentence } from './gates.mjs';

const BUSY = new Set(['loading', 'listening', 'finishing', 'cleaning']);
export const MESSAGE_MS = 5000;

export function screenTabView(state) {
  const busy = BUSY.has(state?.state) || state?.meetingRecording === true;
  const message = refusalSentence(state?.error);
  return {
    busy,
    text: message || (busy ? 'Listening' : 'Ready'),
    collapseAfterMs: message && !busy && state?.tabVisible === true && state?.tabExpanded === true ? MESSAGE_MS : null,
  };
}
