// The screen tab's page: the panel shows the dictation state, the handle's logo drags the tab.
// A refusal shows as its sentence, without the stable code the main window acts on.
import { refusalSentence } from './lib/gates.mjs';
import { errorText } from './lib/state.mjs';
import { screenTabView } from './lib/screen_tab.mjs';

(() => {
  const shell = window.__voxtane;
  let revision = -1;
  let collapseTimer = null;

  const applyState = (state) => {
    if (!state || typeof state.revision !== 'number' || state.revision < revision) return;
    revision = state.revision;
    const view = screenTabView(state);
    document.body.classList.toggle('busy', view.busy);
    document.getElementById('tab-status').textContent = view.text;
    // A new state before the collapse cancels it.
    clearTimeout(collapseTimer);
    collapseTimer = null;
    if (view.collapseAfterMs !== null && shell) {
      collapseTimer = setTimeout(() => {
        collapseTimer = null;
        shell.invoke('set_screen_tab', { visible: true, expanded: false }).catch((failure) => {
          document.getElementById('tab-status').textContent = refusalSentence(errorText(failure));
        });
      }, view.collapseAfterMs);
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
