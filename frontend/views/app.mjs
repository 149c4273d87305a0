// The main window: the page list, the page shown, and the one snapshot every page reads.
import { html, useState, useEffect, useLayoutEffect, useCallback } from '../vendor/preact-htm.mjs';
import { PAGES, acceptSnapshot, resolvePage, pageFromSearch, searchForPage, errorText, stateWord } from '../lib/state.mjs';
import { DictationPage } from './dictation.mjs';
import { HistoryPage } from './history.mjs';
import { SettingsPage, useSettingsDraft } from './settings.mjs';
import { ModelsPage } from './models.mjs';
import { ReportPage } from './report.mjs';
import { AiPage } from './ai.mjs';
import { VocabularyPage } from './vocabulary.mjs';
import { DiagnosticsPage } from './diagnostics.mjs';
import { SetupPage } from './setup.mjs';
import { MeetingsPage } from './meetings.mjs';

export function App({ shell }) {
  const [snapshot, setSnapshot] = useState(null);
  const [route, setRouteState] = useState(() => pageFromSearch(window.location.search));
  // The address follows at once, so that a reload lands where the user was.
  const setRoute = useCallback((next) => {
    const url = new URL(window.location.href);
    url.search = searchForPage(next.name);
    window.history.replaceState(null, '', url);
    setRouteState(next);
  }, []);
  const [historyChanges, setHistoryChanges] = useState(0);
  const [startError, setStartError] = useState(null);
  const draft = useSettingsDraft();

  const offer = useCallback((value) => setSnapshot((held) => acceptSnapshot(held, value)), []);

  // Listening starts with the first render, not a frame later, so no event sent once the page
  // shows is missed.
  useLayoutEffect(() => {
    const stops = [
      shell.listen('app-state', ({ payload }) => offer(payload)),
      shell.listen('navigate-page', ({ payload }) => setRoute(resolvePage(payload))),
      shell.listen('dictation-history-changed', () => setHistoryChanges((n) => n + 1)),
    ];
    shell.invoke('get_snapshot').then(offer, (e) => setStartError(errorText(e)));
    return () => stops.forEach((stop) => stop());
  }, [shell]);


  const theme = snapshot?.settings?.theme === 'slate' ? 'slate' : 'fog';
  useEffect(() => {
    document.documentElement.dataset.theme = theme;
    document.documentElement.dataset.material = snapshot?.settings?.material === false ? 'off' : 'on';
  }, [theme, snapshot?.settings?.material]);

  // A page by name, as the gates and links name them ("setup", "meetings"), or a page at a section.
  const go = (page, section = null) => setRoute(section ? { page, section, name: page } : resolvePage(page));
  const title = route.page === 'unavailable' ? route.title : PAGES.find((p) => p.id === route.page)?.title;
  let body;
  switch (route.page) {
    case 'history': body = html`<${HistoryPage} shell=${shell} changes=${historyChanges} offer=${offer} />`; break;
    case 'settings': body = html`<${SettingsPage} shell=${shell} snapshot=${snapshot} route=${route} offer=${offer} draft=${draft} />`; break;
    case 'models': body = html`<${ModelsPage} shell=${shell} go=${go} offer=${offer} />`; break;
    case 'ai': body = html`<${AiPage} shell=${shell} route=${route} />`; break;
    case 'vocabulary': body = html`<${VocabularyPage} shell=${shell} route=${route} />`; break;
    case 'diagnostics': body = html`<${DiagnosticsPage} shell=${shell} route=${route} go=${go} />`; break;
    case 'report': body = html`<${ReportPage} shell=${shell} />`; break;
    case 'setup': body = html`<${SetupPage} shell=${shell} snapshot=${snapshot} offer=${offer} go=${go} />`; break;
    case 'meetings': body = html`<${MeetingsPage} shell=${shell} snapshot=${snapshot} offer=${offer} go=${go} />`; break;
    case 'unavailable': body = html`<p class="empty">This is not available in this version of Voxtane yet.</p>`; break;
    default: body = html`<${DictationPage} shell=${shell} snapshot=${snapshot} offer=${offer} go=${go} />`;
  }

  return html`
    <nav class="sidebar" aria-label="Pages">
      <h1>Voxtane</h1>
      <p class="tagline">Private local dictation</p>
      <ul>${PAGES.map((p) => html`<li><button id=${`nav-${p.id}`} class="nav" aria-current=${route.page === p.id ? 'page' : undefined}
        onClick=${() => go(p.id)}>${p.title}</button></li>`)}</ul>
      ${snapshot && html`<p class="sidebar-state" id="sidebar-state">${snapshot.meetingRecording ? 'Meeting recording' : stateWord(snapshot.state)}</p>`}
      ${snapshot?.version && html`<p class="version">Version ${snapshot.version}</p>`}
    </nav>
    <main id="page" data-page=${route.name} data-revision=${snapshot ? String(snapshot.revision) : ''}>
      <h2 id="page-title">${title}</h2>
      ${startError && !snapshot && html`<p class="error-line" role="alert">${startError}</p>`}
      ${body}
    </main>`;
}
