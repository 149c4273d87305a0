// The problem report page's logic: a recorded crash as sentences and short facts.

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
