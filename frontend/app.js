// The first front end: it shows which page the window is on, the newest application
// state it has seen, and follows "navigate-page". Everything it knows comes from the
// back end through window.__voxtane.
'use strict';

(() => {
  const shell = window.__voxtane;
  const $ = (id) => document.getElementById(id);
  let revision = -1;

  const showPage = (page) => {
    $('page').textContent = page;
    const url = new URL(window.location.href);
    if (page === 'dictation') url.searchParams.delete('page'); else url.searchParams.set('page', page);
    window.history.replaceState(null, '', url);
  };

  // Snapshots may arrive out of order; an older revision never replaces a newer one.
  const applyState = (state) => {
    if (!state || typeof state.revision !== 'number' || state.revision < revision) return;
    revision = state.revision;
    $('revision').textContent = String(state.revision);
    $('dictation-state').textContent = typeof state.state === 'string' ? state.state : 'unknown';
    $('settings').textContent = state.settings === undefined ? 'No settings in this state.'
      : JSON.stringify(state.settings, null, 2);
    $('status').textContent = typeof state.error === 'string' ? state.error : '';
  };

  const params = new URLSearchParams(window.location.search);
  showPage(params.get('page') || params.get('view') || 'dictation');

  if (!shell) {
    $('status').textContent = 'This page needs the Voxtane application around it.';
    return;
  }
  shell.listen('app-state', ({ payload }) => applyState(payload));
  shell.listen('navigate-page', ({ payload }) => {
    if (typeof payload === 'string') showPage(payload);
  });
  shell.invoke('get_snapshot').then(applyState, (error) => {
    if (revision < 0) $('status').textContent = String(error);
  });
})();
