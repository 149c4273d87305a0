// What the pages know of the application: the newest snapshot, and how its members read.
// Pure functions, so that the pages never guess and the logic can be checked without a window.

// Snapshots may arrive out of order: a lower revision never replaces the one held; an equal one is taken.
export function acceptSnapshot(held, incoming) {
  if (!incoming || typeof incoming !== 'object' || typeof incoming.revision !== 'number') return held;
  if (held && typeof held.revision === 'number' && incoming.revision < held.revision) return held;
  return incoming;
}

// The status words of the tray, so that the window and the tray say the same thing.
const STATE_WORDS = {
  idle: 'Idle',
  loading: 'Preparing transcription',
  listening: 'Listening',
  finishing: 'Finishing',
  cleaning: 'Cleaning up text',
  error: 'Needs attention',
};

const PROGRESS_STAGES = {
  loading: 'Loading the speech model',
  transcribing: 'Transcribing',
  recovering: 'Recovering the recording',
};

export function stateWord(state) {
  return STATE_WORDS[state] ?? 'Unknown';
}

// Which actions a dictation in this state offers.
export function dictationActions(state) {
  switch (state) {
    case 'idle':
    case 'error':
      return { start: true, stop: false, cancel: false, stopCleanup: false };
    case 'loading':
    case 'listening':
      return { start: false, stop: true, cancel: true, stopCleanup: false };
    case 'finishing':
      return { start: false, stop: false, cancel: true, stopCleanup: false };
    case 'cleaning':
      return { start: false, stop: false, cancel: false, stopCleanup: true };
    default:
      return { start: false, stop: false, cancel: false, stopCleanup: false };
  }
}

const clampLevel = (level) => (typeof level === 'number' && Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0);

// The meter's share of the bar for a level (the microphone's RMS, 0 to 1): decibels from -60 dBFS
// (empty) to -10 dBFS (full), so that normal speech, around -30 to -20 dBFS, fills most of it.
const METER_FLOOR_DB = -60;
const METER_TOP_DB = -10;
export function meterFraction(level) {
  const linear = clampLevel(level);
  if (linear <= 0) return 0;
  const db = 20 * Math.log10(linear);
  return Math.min(1, Math.max(0, (db - METER_FLOOR_DB) / (METER_TOP_DB - METER_FLOOR_DB)));
}

const text = (value) => (typeof value === 'string' ? value : '');
const present = (value) => typeof value === 'string' && value.trim() !== '';

// Everything the dictation page shows, read from one snapshot.
export function dictationView(snapshot) {
  if (!snapshot) return null;
  const state = typeof snapshot.state === 'string' ? snapshot.state : 'unknown';
  const progress = snapshot.recognitionProgress;
  const settings = snapshot.settings ?? {};
  return {
    state,
    word: stateWord(state),
    actions: dictationActions(state),
    live: state === 'loading' || state === 'listening' || state === 'finishing' || state === 'cleaning',
    level: state === 'listening' ? clampLevel(snapshot.audioLevel) : 0,
    meter: state === 'listening' ? meterFraction(snapshot.audioLevel) : 0,
    // No input device at all is something to fix before dictating; an absent list says nothing.
    noMicrophone: Array.isArray(snapshot.devices) && snapshot.devices.length === 0,
    progress: progress && typeof progress === 'object'
      ? { stage: PROGRESS_STAGES[progress.stage] ?? String(progress.stage), seconds: Math.floor((progress.elapsedMs ?? 0) / 1000) }
      : null,
    preview: text(snapshot.previewText) || text(snapshot.interimText),
    output: text(snapshot.outputText),
    original: text(snapshot.originalText),
    hasResult: present(snapshot.outputText) || present(snapshot.originalText),
    canCopy: snapshot.canCopyLast === true,
    // The text from before the model's clean-up can be copied only when there was one.
    canCopyPreModel: present(snapshot.preModelText) && typeof snapshot.resultSessionId === 'number',
    resultSessionId: typeof snapshot.resultSessionId === 'number' ? snapshot.resultSessionId : null,
    incomplete: snapshot.recognitionCompleteness === 'incomplete',
    warnings: Array.isArray(snapshot.recognitionWarnings) ? snapshot.recognitionWarnings.filter(present) : [],
    notice: present(snapshot.deliveryNotice) ? snapshot.deliveryNotice : null,
    error: present(snapshot.error) ? snapshot.error : null,
    hotkey: text(settings.hotkey),
    hotkeyMode: settings.hotkeyMode === 'hold' ? 'hold' : 'toggle',
  };
}

// The pages of the window. Page names from "navigate-page" and the window's address map onto
// them; the settings pages of the shell open the settings at their section.
export const PAGES = [
  { id: 'dictation', title: 'Dictation' },
  { id: 'history', title: 'History' },
  { id: 'meetings', title: 'Meetings' },
  { id: 'settings', title: 'Settings' },
  { id: 'models', title: 'Models' },
  { id: 'ai', title: 'AI and OpenRouter' },
  { id: 'vocabulary', title: 'Vocabulary' },
  { id: 'diagnostics', title: 'Diagnostics' },
  { id: 'report', title: 'Problem report' },
  { id: 'setup', title: 'Setup' },
];

const SETTINGS_SECTIONS = { shortcuts: 'shortcut', microphone: 'microphone', appearance: 'appearance' };
// Pages whose subsystem this window does not offer yet: they get their own plain notice.
const NOT_YET = {};

// `name` is the page as asked for, which the window's address keeps.
export function resolvePage(name) {
  const page = typeof name === 'string' ? name : '';
  if (PAGES.some((p) => p.id === page)) return { page, section: null, name: page };
  if (Object.hasOwn(SETTINGS_SECTIONS, page)) return { page: 'settings', section: SETTINGS_SECTIONS[page], name: page };
  if (Object.hasOwn(NOT_YET, page)) return { page: 'unavailable', section: null, title: NOT_YET[page], name: page };
  return { page: 'dictation', section: null, name: 'dictation' };
}

// The page named by the window's address ("index.html?page=report").
export function pageFromSearch(search) {
  const params = new URLSearchParams(search);
  return resolvePage(params.get('page') ?? 'dictation');
}

// The address that names a page, so a reload lands where the user was.
export function searchForPage(page) {
  return page === 'dictation' ? '' : `?page=${encodeURIComponent(page)}`;
}

// A command's refusal is its sentence; anything else reads as a plain sentence too.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// Some refusals begin with a stable code ("TERMS_REQUIRED: …") for the pages to act on; the
// sentence after it is what the user reads.
export function splitErrorCode(text) {
  const match = /^([A-Z][A-Z_]+): (.+)$/su.exec(typeof text === 'string' ? text : '');
  return match ? { code: match[1], sentence: match[2] } : { code: null, sentence: text };
}
