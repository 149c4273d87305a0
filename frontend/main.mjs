// The main window's entry: the pages over the shell's bridge, which is the only way to the back end.
import { html, render } from './vendor/preact-htm.mjs';
import { App } from './views/app.mjs';

const root = document.getElementById('root');
if (window.__voxtane) {
  root.textContent = '';
  render(html`<${App} shell=${window.__voxtane} />`, root);
} else {
  root.textContent = 'This page needs the Voxtane application around it.';
}
