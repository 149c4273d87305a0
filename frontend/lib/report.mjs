// The problem report page's logic: a recorded crash as sentences and short facts, and the report
// the user reviews, writes notes for, copies or sends.

const REASONS = {
  unexpectedExit: 'Voxtane did not close normally last time.',
  panic: 'Voxtane stopped after an internal error last time.',
};

const text = (value) => (typeof value === 'string' ? value : '');

export function crashView(crash) {
  if (!crash || typeof crash !== 'object') return null;
  const app = crash.app && typeof crash.app === 'object' ? crash.app : {};
  const details = crash.crash && typeof crash.crash === 'object' ? crash.crash : {};
  const reason = text(crash.reason);
  return {
    id: text(crash.id),
    headline: REASONS[reason] ?? (reason ? `Voxtane recorded a problem (${reason}).` : 'Voxtane recorded a problem.'),
    summary: text(details.summary),
    facts: [
      ['Version', text(app.version)],
      ['System', [text(app.os), text(app.arch)].filter(Boolean).join(', ')],
      ['Where', text(details.location)],
    ].filter(([, value]) => value !== ''),
    backtrace: text(details.backtrace),
  };
}

// The notes allow this many characters (Unicode scalar values, as the back end counts them).
export const NOTES_LIMIT = 4000;

const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

export function notesLength(notes) {
  return [...text(notes)].length;
}

// The counter under the notes, and whether the notes are past the limit.
export function notesCounter(notes) {
  const length = notesLength(notes);
  return { text: `${grouped(length)} / ${grouped(NOTES_LIMIT)} characters`, over: length > NOTES_LIMIT };
}

// Why the report cannot go as it stands, or null. The back end checks everything again.
export function reportBlocker(report, notes) {
  if (!report || typeof report !== 'object') return 'Prepare a report first.';
  if (notesLength(notes) > NOTES_LIMIT) return `Shorten your notes to ${grouped(NOTES_LIMIT)} characters.`;
  if (report.kind === 'bug' && text(notes).trim() === '') return 'Describe the problem in the notes before sending.';
  return null;
}

// The report as it leaves: the prepared one with the user's notes.
export function withNotes(report, notes) {
  return { ...report, notes: text(notes) };
}

// The service's receipt as one sentence.
export function receiptSentence(receipt) {
  const id = receipt && typeof receipt.receiptId === 'string' ? receipt.receiptId : '';
  if (receipt && receipt.replayed === true) return `This report had already arrived. Receipt: ${id}.`;
  return `Thank you, the report was sent. Receipt: ${id}.`;
}

// What the review shows of the report: every member but the notes, which the user edits.
export function reviewText(report) {
  if (!report || typeof report !== 'object') return '';
  const { notes, ...rest } = report;
  return JSON.stringify(rest, null, 2);
}
