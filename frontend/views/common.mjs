// Small pieces the pages share: a command call that reports its refusal as the back end's sentence.
import { html, useState, useCallback } from '../vendor/preact-htm.mjs';
import { errorText } from '../lib/state.mjs';

// Runs commands one at a time for a page part: `busy` while one runs, `error` its refusal.
export function useCommand(shell) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const run = useCallback(async (command, args) => {
    setBusy(true);
    setError(null);
    try {
      return { ok: true, value: await shell.invoke(command, args) };
    } catch (failure) {
      const sentence = errorText(failure);
      setError(sentence);
      return { ok: false, error: sentence };
    } finally {
      setBusy(false);
    }
  }, [shell]);
  return { run, busy, error, setError };
}

export function ErrorLine({ text, id }) {
  return text ? html`<p class="error-line" role="alert" id=${id}>${text}</p>` : null;
}

export function Notice({ text }) {
  return text ? html`<p class="notice" role="status">${text}</p>` : null;
}
