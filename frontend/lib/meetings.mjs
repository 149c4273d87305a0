// The meetings pages' logic: how a stored meeting reads on the page, the arguments of the
// meeting commands, which answers of `list_meetings` the page may take, and the instructions'
// byte count. Pure functions, so that the pages never guess and the logic is checked without a window.

// Stored states of running work: the page shows these as busy, with a Cancel button.
export const ACTIVE_STATES = Object.freeze([
  'recording', 'importing', 'finalizing', 'transcribing', 'processingNotes', 'generatingTitle',
]);

export function isActiveState(status) {
  return ACTIVE_STATES.includes(status);
}

const STATUS_WORDS = {
  recording: 'Recording',
  importing: 'Importing',
  finalizing: 'Saving the recording',
  transcribing: 'Transcribing',
  processingNotes: 'Writing notes',
  generatingTitle: 'Choosing a title',
  cancelled: 'Cancelled',
  failed: 'Failed',
  interrupted: 'Transcription stopped early',
  processed: 'Notes ready',
  transcribed: 'Transcribed',
  ready: 'Ready to transcribe',
};

export function statusWord(status) {
  return STATUS_WORDS[status] ?? String(status ?? '');
}

// "0:42", "12:03", "1:00:00": the transcript's own clock form.
export function clockTime(seconds) {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// A meeting's length as a person reads it: "45 s", "12 min", "1 h 05 min".
export function lengthText(seconds) {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  if (whole < 60) return `${whole} s`;
  const minutes = Math.floor(whole / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} min`;
}

export function dateText(createdAt, locale) {
  const created = new Date(createdAt);
  return Number.isNaN(created.getTime())
    ? String(createdAt ?? '')
    : created.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

// One list row.
export function summaryView(summary, locale) {
  return {
    id: summary.id,
    title: typeof summary.title === 'string' ? summary.title : '',
    when: dateText(summary.createdAt, locale),
    length: lengthText(summary.durationSeconds),
    status: summary.status,
    word: statusWord(summary.status),
    busy: isActiveState(summary.status),
  };
}

const encoder = new TextEncoder();
export const utf8Bytes = (text) => encoder.encode(String(text ?? '')).length;

// The speaker of one transcript line, as the back end reads it: "[" digits and colons "] " label ":".
// The label is 1 to 64 bytes, trimmed; a line that is not of that form has none.
function speakerLine(line) {
  if (!line.startsWith('[')) return null;
  const close = line.indexOf(']');
  if (close < 2 || !/^[0-9:]+$/u.test(line.slice(1, close))) return null;
  const rest = line.slice(close + 1).replace(/^\s+/u, '');
  const colon = rest.indexOf(':');
  if (colon < 0) return null;
  const label = rest.slice(0, colon).trim();
  const bytes = utf8Bytes(label);
  if (bytes < 1 || bytes > 64) return null;
  return { time: line.slice(1, close), label, text: rest.slice(colon + 1).trim() };
}

export function lineSpeaker(line) {
  return speakerLine(String(line).replace(/\r+$/u, ''))?.label ?? null;
}

// The transcript as the page shows it: one passage per speaker line (time, label, text; "You" on
// its own side), plain paragraphs where the text has no speaker lines. A line that follows a
// passage without an empty line between them continues it; an empty line ends it.
export function transcriptPassages(transcript) {
  const passages = [];
  let open = null;
  for (const raw of String(transcript ?? '').split('\n')) {
    const line = raw.replace(/\r+$/u, '');
    const spoken = speakerLine(line);
    if (spoken) {
      open = { time: spoken.time, label: spoken.label, text: spoken.text, mine: spoken.label === 'You' };
      passages.push(open);
    } else if (line.trim() === '') {
      open = null;
    } else if (open) {
      open.text = open.text === '' ? line.trim() : `${open.text}\n${line.trim()}`;
    } else {
      open = { time: null, label: null, text: line.trim(), mine: false };
      passages.push(open);
    }
  }
  return passages;
}

// Follows the snapshot's `meetingsRevision` and numbers the page's list requests, so that a
// revision change asks for the list once and an older answer never replaces a newer one.
export function revisionFollower() {
  let seen = null;
  let issued = 0;
  let applied = 0;
  return {
    // True when this snapshot's revision is one the page has not listed for yet.
    changed(snapshot) {
      const revision = snapshot && typeof snapshot.meetingsRevision === 'number' ? snapshot.meetingsRevision : null;
      if (revision === null || revision === seen) return false;
      seen = revision;
      return true;
    },
    // A number for a request about to be sent.
    begin() {
      issued += 1;
      return issued;
    },
    // Whether the answer of request `ticket` may be shown: only when nothing newer was shown.
    accept(ticket) {
      if (ticket <= applied) return false;
      applied = ticket;
      return true;
    },
  };
}

// The six notes presets, in the back end's order.
export const NOTES_PRESETS = Object.freeze([
  { id: 'summary', label: 'Summary', hint: 'Purpose, topics, decisions, open questions and action items.' },
  { id: 'tasks', label: 'Action items', hint: 'Every task and follow-up, grouped by owner, with due dates where stated.' },
  { id: 'speakers', label: 'By speaker', hint: "Each participant's points, questions and commitments." },
  { id: 'brief', label: 'Executive brief', hint: 'Decisions, risks, open questions and the follow-up timeline.' },
  { id: 'formattedTranscript', label: 'Formatted transcript', hint: 'The whole transcript, cleaned up for reading.' },
  { id: 'custom', label: 'Custom', hint: 'Notes shaped by your own instructions below.' },
]);

// The most the page lets a user write as note instructions, in UTF-8 bytes.
export const INSTRUCTIONS_LIMIT = 2000;

export function instructionsCount(text) {
  const bytes = utf8Bytes(text);
  return { bytes, limit: INSTRUCTIONS_LIMIT, over: bytes > INSTRUCTIONS_LIMIT, label: `${bytes} / ${INSTRUCTIONS_LIMIT} bytes` };
}

// `generate_notes`' arguments; null for a preset the back end does not know, or when the
// instructions are over the page's limit, or "custom" without instructions.
export function notesArguments(id, preset, instructions) {
  if (!NOTES_PRESETS.some((p) => p.id === preset)) return null;
  const text = typeof instructions === 'string' ? instructions : '';
  if (instructionsCount(text).over) return null;
  if (preset === 'custom' && text.trim() === '') return null;
  return { id, preset, instructions: text };
}

// The export formats: the back end's format name, the file's extension, and the dialog filter.
export const EXPORT_FORMATS = Object.freeze([
  { id: 'markdown', label: 'Markdown', extension: 'md', filter: 'Markdown document' },
  { id: 'text', label: 'Text', extension: 'txt', filter: 'Text document' },
  { id: 'html', label: 'HTML', extension: 'html', filter: 'Web page' },
  { id: 'pdf', label: 'PDF', extension: 'pdf', filter: 'PDF document' },
  { id: 'wav', label: 'WAV audio', extension: 'wav', filter: 'WAV audio' },
]);

// A file name from the title: no folder separators or control characters, never empty.
export function exportFileName(title, extension) {
  const stem = String(title ?? '').replace(/[\u0000-\u001f\u007f-\u009f/\\]+/gu, ' ').replace(/\s+/gu, ' ')
    .replace(/^[\s.]+/u, '').trim();
  return `${stem === '' ? 'Meeting' : stem}.${extension}`;
}

// The save dialog's options for a format.
export function exportDialogOptions(format, title) {
  const f = EXPORT_FORMATS.find((x) => x.id === format);
  if (!f) return null;
  return {
    options: {
      title: `Export as ${f.label}`,
      defaultPath: exportFileName(title, f.extension),
      filters: [{ name: f.filter, extensions: [f.extension] }],
    },
  };
}

// The command and arguments of one export: WAV through `export_meeting_audio`, a document through
// `export_meeting` with the transcript version when a cleaned transcript exists.
export function exportCall(id, path, format, version, hasCleaned) {
  if (format === 'wav') return { command: 'export_meeting_audio', args: { id, path } };
  const args = { id, path, format };
  if (hasCleaned && (version === 'cleaned' || version === 'recognized')) args.transcriptVersion = version;
  return { command: 'export_meeting', args };
}

// The import dialog: audio and video files FFmpeg reads.
export const IMPORT_DIALOG = Object.freeze({
  options: {
    title: 'Import a recording',
    filters: [
      { name: 'Audio', extensions: ['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'wma', 'aiff', 'aif'] },
      { name: 'Video', extensions: ['mp4', 'mov', 'mkv', 'webm', 'avi', 'm4v', 'wmv'] },
    ],
  },
});

export const JOIN_MIN = 2;
export const JOIN_MAX = 32;

// `join_meetings`' arguments from the selection in list order; null outside 2 to 32.
export function joinArguments(selected, title) {
  const ids = [...new Set(selected)];
  if (ids.length < JOIN_MIN || ids.length > JOIN_MAX) return null;
  const trimmed = typeof title === 'string' ? title.trim() : '';
  return trimmed === '' ? { ids } : { ids, title: trimmed };
}

// The refusal that asks for the user's confirmation of a rebuilt transcript.
export const LABELS_CONFIRM = 'Changing speaker labels rebuilds the transcript and replaces your edits.';

// The job commands the page offers only once the back end has them. Each probe is refused by the
// body before any work (an empty id or path), so it changes nothing; a missing body answers with
// the sentence below.
export const NOT_AVAILABLE = 'This is not available in this version of Voxtane yet.';
export const JOB_PROBES = Object.freeze([
  ['import_media', { path: '' }],
  ['join_meetings', { ids: [] }],
  ['transcribe_meeting', { id: '' }],
  ['clean_meeting', { id: '' }],
  ['generate_notes', { id: '', preset: 'summary', instructions: '' }],
  ['export_meeting', { id: '', path: '', format: 'markdown' }],
  ['export_meeting_audio', { id: '', path: '' }],
]);

// Which commands the answers show to exist: an answer that is not the missing-body sentence.
export function availableCommands(answers) {
  const found = {};
  for (const [name, answer] of answers) found[name] = !(answer && answer.ok === false && answer.error === NOT_AVAILABLE);
  return found;
}

// The speech models a transcription may name: the snapshot's ready speech models.
export function speechModels(models) {
  return (Array.isArray(models) ? models : []).filter((m) => m && m.kind === 'asr' && m.ready === true)
    .map((m) => ({ id: m.id, name: typeof m.name === 'string' && m.name !== '' ? m.name : m.id }));
}

// What the meeting page offers for a detail.
export function meetingView(detail) {
  const cleaned = typeof detail.cleanedTranscript === 'string' ? detail.cleanedTranscript : null;
  const warnings = [
    ...(Array.isArray(detail.recordingWarnings) ? detail.recordingWarnings : []),
    ...(Array.isArray(detail.recognitionWarnings) ? detail.recognitionWarnings : []),
  ].filter((w) => typeof w === 'string' && w.trim() !== '');
  const outages = (Array.isArray(detail.audioOutages) ? detail.audioOutages : []).map((o) =>
    `${clockTime(o.startSeconds)}–${clockTime(o.endSeconds)}: ${o.reason}`);
  return {
    busy: isActiveState(detail.status),
    word: statusWord(detail.status),
    hasCleaned: cleaned !== null,
    cleaned,
    warnings,
    outages,
    incomplete: detail.recognitionCompleteness === 'incomplete',
    stoppedAt: typeof detail.transcriptionStoppedAtSeconds === 'number' ? clockTime(detail.transcriptionStoppedAtSeconds) : null,
    error: typeof detail.error === 'string' && detail.error.trim() !== '' ? detail.error : null,
  };
}

// The fixed notice above a meeting's notes.
export const NOTES_NOTICE = 'Notes may include AI-generated text and user edits. Check details against the full transcript.';
