// The vocabulary page's logic: the list as the user edits it, the argument of `save_vocabulary`
// and where its refusals belong, the review's suggestions taken into the list, and the learned
// corrections as the page shows them.

const text = (value) => (typeof value === 'string' ? value : '');
const blank = (value) => text(value).trim() === '';
const lower = (value) => text(value).trim().toLowerCase();

// One entry as the form holds it; a new one has no id yet (the save gives it one).
export function newEntry(heard = '', written = '') {
  return { id: '', heard, written, enabled: true, scope: '' };
}

export function entriesFromVocabulary(list) {
  return (Array.isArray(list) ? list : []).map((e) => ({
    id: text(e.id), heard: text(e.heard), written: text(e.written), enabled: e.enabled !== false, scope: text(e.scope),
  }));
}

export function withEntryChange(entries, index, changes) {
  return entries.map((entry, i) => (i === index ? { ...entry, ...changes } : entry));
}

export function withoutEntry(entries, index) {
  return entries.filter((_, i) => i !== index);
}

// The argument of `save_vocabulary`: every entry, a blank scope as none.
export function saveVocabularyArguments(entries) {
  return {
    entries: entries.map((e) => ({
      id: e.id, heard: e.heard, written: e.written, enabled: e.enabled, scope: blank(e.scope) ? null : e.scope,
    })),
  };
}

const utf8 = (value) => new TextEncoder().encode(text(value)).length;
// eslint-disable-next-line no-control-regex
const control = (value) => /[\u0000-\u001f\u007f-\u009f]/u.test(text(value));
const phraseBad = (value) => blank(value) || utf8(value) > 4096 || control(value);

// Where a refusal of the save belongs: { index, field } of the entry it is about, or null for the
// list as a whole. The sentences are the vocabulary checks' own.
export function vocabularyErrorPlace(sentence, entries) {
  switch (sentence) {
    case 'Vocabulary phrases must contain between 1 and 4,096 bytes without control characters.': {
      const index = entries.findIndex((e) => phraseBad(e.heard) || phraseBad(e.written));
      if (index < 0) return null;
      return { index, field: phraseBad(entries[index].heard) ? 'heard' : 'written' };
    }
    case 'Vocabulary scopes must be 1,024 bytes or fewer without control characters.': {
      const index = entries.findIndex((e) => !blank(e.scope) && (utf8(e.scope.trim()) > 1024 || control(e.scope)));
      return index < 0 ? null : { index, field: 'scope' };
    }
    case 'Only one enabled correction is allowed for each heard phrase.': {
      // The second of two enabled entries with the same heard phrase, whatever its letter case.
      const seen = new Set();
      const index = entries.findIndex((e) => {
        if (!e.enabled) return false;
        const key = lower(e.heard);
        if (seen.has(key)) return true;
        seen.add(key);
        return false;
      });
      return index < 0 ? null : { index, field: 'heard' };
    }
    default:
      return null;
  }
}

// A suggestion of the review taken into the list: the entry of the same heard phrase gets the new
// spelling and is turned on; otherwise a new entry is added.
export function withSuggestion(entries, suggestion) {
  const index = entries.findIndex((e) => lower(e.heard) === lower(suggestion.heard));
  if (index >= 0) return withEntryChange(entries, index, { written: text(suggestion.written), enabled: true });
  return [...entries, newEntry(text(suggestion.heard), text(suggestion.written))];
}

// Suggestions that the list already holds, spelled the same, are no longer offered.
export function openSuggestions(suggestions, entries) {
  return (Array.isArray(suggestions) ? suggestions : []).filter((s) =>
    !entries.some((e) => e.enabled && lower(e.heard) === lower(s.heard) && text(e.written) === text(s.written)));
}

const KIND_WORDS = { correction: 'Correction', canonical: 'Spelling', context: 'Context', style: 'Style' };

// One learned entry as the page shows it, and what it offers: accepting a correction learned from
// dictations keeps it as a vocabulary entry; forgetting removes it.
export function learnedView(entry) {
  const sources = Array.isArray(entry.sourceIds) ? entry.sourceIds : [];
  return {
    id: text(entry.id),
    kind: KIND_WORDS[entry.kind] ?? text(entry.kind),
    heard: text(entry.heard),
    text: text(entry.text),
    scope: text(entry.scope),
    enabled: entry.enabled !== false,
    sources: sources.length,
    acceptable: entry.kind === 'correction' && !blank(entry.heard) && sources.length > 0,
  };
}

// `learn_correction` for accepting a learned correction: its first source dictation, its heard
// phrase and its text.
export function acceptLearnedArguments(entry) {
  return { id: entry.sourceIds[0], heard: entry.heard, written: entry.text };
}

// The learned entries without one, and with one turned on or off, for `save_learning`.
export function learningWithout(entries, id) {
  return { entries: entries.filter((e) => e.id !== id) };
}
export function learningWithEnabled(entries, id, enabled) {
  return { entries: entries.map((e) => (e.id === id ? { ...e, enabled } : e)) };
}
