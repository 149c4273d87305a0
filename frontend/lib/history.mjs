// The history page's logic: which records a search shows, and how one record reads.

// The most the history listing hands out at once.
export const HISTORY_LIMIT = 100;

const fold = (text) => String(text ?? '').toLocaleLowerCase().normalize('NFKD').replace(/\p{M}/gu, '');

// Records whose delivered text, recognised text or target application hold every word of the query.
export function filterRecords(records, query) {
  const words = fold(query).split(/\s+/u).filter((w) => w !== '');
  if (words.length === 0) return records;
  return records.filter((record) => {
    const haystack = fold([record.published, record.raw, record.targetApp].filter(Boolean).join('\n'));
    return words.every((word) => haystack.includes(word));
  });
}

// One record as the list shows it.
export function recordView(record, locale) {
  const created = new Date(record.createdAt);
  const when = Number.isNaN(created.getTime())
    ? String(record.createdAt ?? '')
    : created.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
  const published = typeof record.published === 'string' ? record.published : '';
  const raw = typeof record.raw === 'string' ? record.raw : '';
  return {
    id: record.id,
    when,
    text: published !== '' ? published : raw,
    app: typeof record.targetApp === 'string' && record.targetApp !== '' ? record.targetApp : null,
    // The recognised text differs from what was delivered: worth its own copy button.
    hasOriginal: raw !== '' && raw !== published,
    hasPreModel: typeof record.preModelText === 'string' && record.preModelText.trim() !== '',
    incomplete: record.incomplete === true || record.recognitionCompleteness === 'incomplete',
  };
}
