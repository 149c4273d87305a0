// The screen tab's page: the panel shows the dictation state, the handle's logo drags the tab.
// A refusal shows as its sentence, without the stable code the main window acts on.
import { refusalSentence } from './lib/gates.mjs';

(() => {
  const shell = window.__voxtane;
  const busyStates = new Set(['loading', 'listening', 'finishing', 'cleaning']);
  let revision = -1;
  // A message (a refusal or a failure) stays readable for a while, then the tab collapses back to
  // its handle, as a temporary showing ends; a new state before then cancels the collapse.
  const MESSAGE_MS = 5000;
  let collapseTimer = null;

  const applyState = (state) => {
    if (!state || typeof state.revision !== 'number' || state.revision < revision) return;
    revision = state.revision;
    const busy = busyStates.has(state.state) || state.meetingRecording === true;
    document.body.classList.toggle('busy', busy);
    const message = refusalSentence(state.error);
    document.getElementById('tab-status').textContent = message || (busy ? 'Listening' : 'Ready');
    clearTimeout(collapseTimer);
    collapseTimer = null;
    if (message && !busy && state.tabVisible === true && state.tabExpanded === true && shell) {
      collapseTimer = setTimeout(() => {
        collapseTimer = null;
        shell.invoke('set_screen_tab', { visible: true, expanded: false }).catch((failure) => {
          document.getElementById('tab-status').textContent = refusalSentence(String(failure?.message ?? failure));
        });
      }, MESSAGE_MS);
    }
  };

  if (!shell) return;
  shell.listen('app-state', ({ payload }) => applyState(payload));
  document.getElementById('handle').addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    shell.invoke('drag_screen_tab').catch(() => {});
  });
})();
