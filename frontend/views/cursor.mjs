// The cursor status window: a ring beside the caret that shows the dictation's state.
import { html, useState, useEffect, useLayoutEffect } from '../vendor/preact-htm.mjs';
import { acceptSnapshot } from '../lib/state.mjs';
import { cursorRing, ringScale } from '../lib/cursor.mjs';

export function CursorRing({ shell }) {
  const [snapshot, setSnapshot] = useState(null);
  useLayoutEffect(() => {
    const offer = (value) => setSnapshot((held) => acceptSnapshot(held, value));
    const stop = shell.listen('app-state', ({ payload }) => offer(payload));
    shell.invoke('get_state').then(offer, () => {});
    return stop;
  }, [shell]);
  const theme = snapshot?.settings?.theme === 'slate' ? 'slate' : 'fog';
  useEffect(() => { document.documentElement.dataset.theme = theme; }, [theme]);
  const ring = cursorRing(snapshot);
  return html`<div class="cursor-ring" id="cursor-ring" data-phase=${ring.phase} role="status" aria-label=${ring.label}
    style=${`--ring-scale: ${ringScale(ring)}`}><span class="cursor-dot"></span></div>`;
}
