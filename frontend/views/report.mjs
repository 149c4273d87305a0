// The problem report page: the crash the last run left behind, if any.
import { html, useState, useEffect } from '../vendor/preact-htm.mjs';
import { crashView } from '../lib/report.mjs';
import { useCommand, ErrorLine, Notice } from './common.mjs';

export function ReportPage({ shell }) {
  const [crash, setCrash] = useState(undefined);
  const [note, setNote] = useState(null);
  const load = useCommand(shell);
  const act = useCommand(shell);
  useEffect(() => { load.run('get_pending_crash').then((a) => a.ok && setCrash(a.value ?? null)); }, []);
  const dismiss = async () => {
    if ((await act.run('dismiss_crash', { id: crash.id })).ok) {
      setCrash(null);
      setNote('The report was dismissed.');
    }
  };
  const view = crashView(crash);
  return html`<section class="card" aria-labelledby="crash-heading">
    <h3 id="crash-heading">Problem from an earlier run</h3>
    <${ErrorLine} text=${load.error} id="report-error" />
    <${Notice} text=${note} />
    ${crash === null && html`<p class="empty" id="no-crash">No problem has been recorded.</p>`}
    ${view && html`<p id="crash-headline">${view.headline}</p>
      ${view.summary && html`<p>${view.summary}</p>`}
      <dl class="facts">${view.facts.map(([name, value]) => html`<dt>${name}</dt><dd>${value}</dd>`)}</dl>
      ${view.backtrace && html`<details><summary>Technical details</summary><pre>${view.backtrace}</pre></details>`}
      <div class="actions"><button id="dismiss-crash" onClick=${dismiss} disabled=${act.busy}>Dismiss</button></div>
      <${ErrorLine} text=${act.error} id="report-command-error" />`}
  </section>`;
}
