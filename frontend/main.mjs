// The windows' entry: the pages over the shell's bridge, which is the only way to the back end;
// the cursor status window ("?view=cursor") shows only its ring.
import { html, render } from './vendor/preact-htm.mjs';
import { App } from './views/app.mjs';
import { CursorRing } from './views/cursor.mjs';
import { viewFromSearch } from './lib/cursor.mjs';

const root = document.getElementById('root');
if (window.__voxtane && viewFromSearch(window.location.search) === 'cursor') {
  document.documentElement.dataset.view = 'cursor';
  root.className = 'cursor-root';
  root.textContent = '';
  render(html`<${CursorRing} shell=${window.__voxtane} />`, root);
} else if (window.__voxtane) {
  root.textContent = '';
  render(html`<${App} shell=${window.__voxtane} />`, root);
} else {
  root.textContent = 'This page needs the Voxtane application around it.';
}
