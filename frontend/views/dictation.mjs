// The dictation page: start, stop and cancel, the live state of the snapshot, and the last result.
import { html, useState } from '../vendor/preact-htm.mjs';
import { dictationView } from '../lib/state.mjs';
import { useCommand, Notice, GateRefusal, LevelMeter } from './common.mjs';

export function DictationPage({ shell, snapshot, offer, go }) {
  const view = dictationView(snapshot);
  const command = useCommand(shell);
  const [copied, setCopied] = useState(null);
  if (!view) return html`<p>Waiting for Voxtane…</p>`;

  const act = async (name, args) => {
    setCopied(null);
    const answer = await command.run(name, args);
    if (answer.ok) offer(answer.value);
    return answer;
  };
  const copy = async (name, args, note) => {
    const answer = await act(name, args);
    if (answer.ok) setCopied(note);
  };

  return html`
    <section class="card dictation-status" aria-labelledby="dictation-state">
      <div class="state-row">
        <span class=${`state-dot state-${view.state}`} aria-hidden="true"></span>
        <h3 id="dictation-state" data-state=${view.state}>${view.word}</h3>
        ${view.progress && html`<span class="progress-text">${view.progress.stage} · ${view.progress.seconds} s</span>`}
      </div>
      ${view.state === 'listening' && html`<${LevelMeter} fraction=${view.meter} />`}
      ${view.noMicrophone && html`<p class="attention" id="no-microphone" role="alert">No microphone. Connect one, or check
        the microphone permission and the input chosen under Settings.</p>`}
      ${view.live && view.preview && html`<p class="preview" aria-live="polite">${view.preview}</p>`}
      <div class="actions">
        ${view.actions.start && html`<button class="primary" id="start-dictation" disabled=${command.busy}
            onClick=${() => act('start_dictation')}>Start dictation</button>`}
        ${view.actions.stop && html`<button class="primary" id="stop-dictation" disabled=${command.busy}
            onClick=${() => act('stop_dictation')}>Stop</button>`}
        ${view.actions.cancel && html`<button id="cancel-dictation" disabled=${command.busy}
            onClick=${() => act('cancel_dictation')}>Cancel</button>`}
        ${view.actions.stopCleanup && html`<button id="stop-cleanup" disabled=${command.busy}
            onClick=${() => act('stop_cleanup')}>Skip the clean-up</button>`}
      </div>
      ${view.hotkey && html`<p class="hint">Shortcut: <kbd>${view.hotkey}</kbd> ${view.hotkeyMode === 'hold'
        ? '(hold while speaking)' : '(press to start, press again to stop)'}</p>`}
      <${GateRefusal} text=${command.error} id="dictation-command-error" shell=${shell} go=${go} offer=${offer}
        snapshot=${snapshot} onSettled=${() => command.setError(null)} />
      ${view.error !== command.error && html`<${GateRefusal} text=${view.error} id="dictation-error" shell=${shell} go=${go}
        offer=${offer} snapshot=${snapshot} />`}
    </section>
    ${!view.hasResult && !view.live && html`<p class="hint" id="nothing-to-copy">Nothing to copy yet.</p>`}
    ${view.hasResult && html`
      <section class="card result" aria-labelledby="result-heading">
        <h3 id="result-heading">Last dictation</h3>
        ${view.incomplete && html`<p class="warning">Part of this dictation may be missing.</p>`}
        ${view.warnings.map((w) => html`<p class="warning">${w}</p>`)}
        <p class="result-text" id="result-text">${view.output || view.original}</p>
        ${view.original && view.original !== view.output && html`
          <details><summary>As recognised</summary><p class="result-text" id="result-original">${view.original}</p></details>`}
        <div class="actions">
          ${view.canCopy && html`<button id="copy-last" disabled=${command.busy}
              onClick=${() => copy('copy_last_dictation', undefined, 'Copied.')}>Copy</button>`}
          ${view.canCopyPreModel && html`<button id="copy-pre-model" disabled=${command.busy}
              onClick=${() => copy('copy_smart_original', { resultSessionId: view.resultSessionId },
                'Copied the text from before the clean-up.')}>Copy the text before clean-up</button>`}
        </div>
        <${Notice} text=${view.notice} />
        <${Notice} text=${copied} />
      </section>`}`;
}
