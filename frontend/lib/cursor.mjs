// The cursor ring's logic: what the 48 x 48 status window beside the caret shows for a snapshot.
// Pure, so that it can be checked without a window.

const clampLevel = (level) => (typeof level === 'number' && Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0);

// The window's view, named by its address ("index.html?view=cursor"); null for the main window.
export function viewFromSearch(search) {
  const view = new URLSearchParams(search).get('view');
  return view === 'cursor' ? 'cursor' : null;
}

// The ring for a snapshot: `phase` "listening" (the ring breathes with the microphone level),
// "working" (loading the model, finishing or cleaning up: the ring turns), "error" or "idle"
// (nothing to show), with the level from 0 to 1 and the words a screen reader says.
export function cursorRing(snapshot) {
  const state = snapshot && typeof snapshot.state === 'string' ? snapshot.state : 'idle';
  switch (state) {
    case 'listening':
      return { phase: 'listening', level: clampLevel(snapshot.audioLevel), label: 'Listening' };
    case 'loading':
      return { phase: 'working', level: 0, label: 'Preparing transcription' };
    case 'finishing':
      return { phase: 'working', level: 0, label: 'Finishing' };
    case 'cleaning':
      return { phase: 'working', level: 0, label: 'Cleaning up text' };
    case 'error':
      return { phase: 'error', level: 0, label: 'Needs attention' };
    default:
      return { phase: 'idle', level: 0, label: 'Idle' };
  }
}

// The ring's scale while listening: from 0.7 in silence to 1 at full level, so that speech shows.
export function ringScale(ring) {
  return ring.phase === 'listening' ? 0.7 + 0.3 * ring.level : 1;
}
