// The problem report page: the crash the last run left behind, if any, and a report to review,
// describe, copy or send.
import { html, useState, useEffect } from '../vendor/preact-htm.mjs';
import { crashView, notesCounter, reportBlocker, withNotes, receiptSentence, reviewText } from '../lib/report.mjs';
import { useCommand, ErrorLine, Notice } from './common.mjs';

function ReportForm({ shell, crashPending }) {
  const [kind, setKind] = useState(crashPending ? 'crash' : 'bug');
  const [diagnostics, setDiagnostics] = useState(false);
  const [report, setReport] = useState(null);
  const [notes, setNotes] = useState('');
  const [sent, setSent] = useState(null);
  const prepare = useCommand(shell);
  const act = useCommand(shell);
  useEffect(() => { if (!crashPending && kind === 'crash') setKind('bug'); }, [crashPending]);

  const run = async () => {
    setSent(null);
    const answer = await prepare.run('prepare_report', { kind, includeDiagnostics: diagnostics });
    if (answer.ok) setReport(answer.value);
  };
  const copy = async () => {
    setSent(null);
    if ((await act.run('copy_report', { report: withNotes(report, notes) })).ok) setSent('The report was copied.');
  };
  const send = async () => {
    setSent(null);
    const answer = await act.run('send_report', { report: withNotes(report, notes) });
    if (answer.ok) setSent(receiptSentence(answer.value));
  };
  const issues = () => act.run('open_report_issues');
  const counter = notesCounter(notes);
  const blocker = report ? reportBlocker(report, notes) : null;
  const busy = prepare.busy || act.busy;

  return html`<section class="card" aria-labelledby="report-heading">
    <h3 id="report-heading">Report a problem</h3>
    <p>Review what the report holds before it leaves. Paths are left out, and nothing is sent until you choose Send.</p>
    <fieldset class="field"><legend>What to report</legend>
      <label class="toggle"><input type="radio" name="report-kind" id="report-kind-bug" checked=${kind === 'bug'}
        onChange=${() => setKind('bug')} /><span>A problem I describe</span></label>
      ${crashPending && html`<label class="toggle"><input type="radio" name="report-kind" id="report-kind-crash"
        checked=${kind === 'crash'} onChange=${() => setKind('crash')} /><span>The problem from the earlier run</span></label>`}
    </fieldset>
    <label class="toggle" for="report-diagnostics"><input type="checkbox" id="report-diagnostics" checked=${diagnostics}
      onChange=${(e) => setDiagnostics(e.currentTarget.checked)} />
      <span>Include diagnostics (setup profile, model names, hardware summary, recent events)</span></label>
    <div class="actions"><button id="prepare-report" class="primary" onClick=${run} disabled=${busy}>
      ${report ? 'Prepare again' : 'Prepare the report'}</button></div>
    <${ErrorLine} text=${prepare.error} id="prepare-report-error" />
    ${report && html`
      <label class="field" for="report-notes"><span>Notes</span>
        <textarea id="report-notes" rows="6" aria-describedby="report-notes-count" value=${notes}
          placeholder="What were you doing, and what happened?"
          onInput=${(e) => setNotes(e.currentTarget.value)}></textarea>
        <small id="report-notes-count" class=${counter.over ? 'error-line' : ''}>${counter.text}</small></label>
      ${blocker && html`<p class="hint" id="report-blocker">${blocker}</p>`}
      <div class="actions">
        <button id="copy-report" onClick=${copy} disabled=${busy || counter.over}>Copy</button>
        <button id="send-report" class="primary" onClick=${send} disabled=${busy || blocker !== null}>Send</button>
        <button id="open-report-issues" onClick=${issues} disabled=${busy}>Open the issue tracker</button>
      </div>
      <${ErrorLine} text=${act.error} id="report-send-error" />
      <${Notice} text=${sent} />
      <details open><summary>What the report holds besides the notes</summary><pre id="report-review">${reviewText(report)}</pre></details>`}
  </section>`;
}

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
  </section>
  ${crash !== undefined && html`<${ReportForm} shell=${shell} crashPending=${crash !== null} />`}`;
}
