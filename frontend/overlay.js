// The screen tab's page: the panel shows the dictation state, the handle's logo drags the tab.
'use strict';

(() => {
  const shell = window.__voxtane;
  const busyStates = new Set(['loading', 'listening', 'finishing', 'cleaning']);
  let revision = -1;

  const applyState = (state) => {
    if (!state || typeof state.revision !== 'number' || state.revision < revision) return;
    revision = state.revision;
    const busy = busyStates.has(state.state) || state.meetingRecording === true;
    document.body.classList.toggle('busy', busy);
    document.getElementById('tab-status').textContent =
      typeof state.error === 'string' && state.error ? state.error : (busy ? 'Listening' : 'Ready');
  };

  if (!shell) return;
  shell.listen('app-state', ({ payload }) => applyState(payload));
  document.getElementById('handle').addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    shell.invoke('drag_screen_tab').catch(() => {});
  });
})();
