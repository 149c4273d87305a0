// The setup page's logic: the onboarding steps in order, what each step sends, the readiness items
// of the setup screen, and the microphone meter's polling. Pure, apart from the meter, whose
// command call and timer are handed in.
import { errorText, meterFraction } from './state.mjs';

// The onboarding, one step at a time.
export const STEPS = [
  { id: 'terms', title: 'Terms of Use' },
  { id: 'profile', title: 'Model profile' },
  { id: 'licences', title: 'Downloads of your choice' },
  { id: 'microphone', title: 'Microphone' },
  { id: 'permissions', title: 'Permissions' },
  { id: 'downloads', title: 'Downloads' },
  { id: 'finish', title: 'Finish' },
];

export function stepIndex(id) {
  return STEPS.findIndex((s) => s.id === id);
}

export function nextStep(id) {
  const at = stepIndex(id);
  return at >= 0 && at < STEPS.length - 1 ? STEPS[at + 1].id : null;
}

export function previousStep(id) {
  const at = stepIndex(id);
  return at > 0 ? STEPS[at - 1].id : null;
}

// The same test as the back end's: a version and a time that is not blank.
export function termsAccepted(settings) {
  return Boolean(settings) && typeof settings.termsAcceptedVersion === 'number' && settings.termsAcceptedVersion !== 0 &&
    typeof settings.termsAcceptedAt === 'string' && settings.termsAcceptedAt.trim() !== '';
}

// What `begin_onboarding` answered: the onboarding steps, the setup screen, or nothing known, in
// which case the page shows the refusal and offers to ask again instead of guessing.
export function setupMode(answer) {
  if (answer === true) return 'onboarding';
  if (answer === false) return 'status';
  return null;
}

export const PROFILES = ['accurate', 'balanced', 'light'];
export const PROFILE_TITLES = { accurate: 'Accurate', balanced: 'Balanced', light: 'Light', custom: 'Custom' };

// A model by its name in the snapshot's list; an id the list does not hold stays as it is.
export function modelName(models, id) {
  const found = Array.isArray(models) ? models.find((m) => m && m.id === id) : undefined;
  return found && typeof found.name === 'string' && found.name !== '' ? found.name : String(id ?? '');
}

// The three cards of the hardware profile's recommendations, in their order.
export function profileCards(hardwareProfile, models) {
  const recommendations = hardwareProfile?.recommendations ?? {};
  return PROFILES.filter((id) => recommendations[id] && typeof recommendations[id] === 'object').map((id) => {
    const r = recommendations[id];
    return {
      id,
      title: PROFILE_TITLES[id],
      models: { asrModel: r.asrModel, cleanupModel: r.cleanupModel, notesModel: r.notesModel },
      speech: modelName(models, r.asrModel),
      cleanup: modelName(models, r.cleanupModel),
      notes: modelName(models, r.notesModel),
      reasons: Array.isArray(r.reasons) ? r.reasons.filter((t) => typeof t === 'string') : [],
    };
  });
}

const MODEL_KEYS = ['asrModel', 'cleanupModel', 'notesModel'];

// The models a choice leads to: a card's three, or for "custom" the stored ones with the user's
// changes over them.
export function choiceModels(profile, cards, settings, customChanges = {}) {
  if (profile === 'custom') {
    const out = {};
    for (const key of MODEL_KEYS) out[key] = key in customChanges ? customChanges[key] : settings?.[key];
    return out;
  }
  const card = (cards ?? []).find((c) => c.id === profile);
  return card ? { ...card.models } : null;
}

export const PUNCTUATION_MODEL = 'voxtane-punct-v2';

// What the choice downloads, in the order the back end queues it: the speech model, the punctuation
// model, and the notes model unless it is written online or already listed.
export function choiceDownloadIds(models) {
  if (!models || typeof models.asrModel !== 'string') return [];
  const ids = [models.asrModel, PUNCTUATION_MODEL];
  if (typeof models.notesModel === 'string' && models.notesModel !== 'openrouter' && !ids.includes(models.notesModel)) {
    ids.push(models.notesModel);
  }
  return ids;
}

// Every download but the speech model may be skipped: dictation needs only that one.
export function optionalDownloads(ids, models) {
  return ids.filter((id) => id !== models?.asrModel);
}

// The licence groups still to accept: those covering a download that is not skipped.
export function groupsToAccept(groups, ids, skip) {
  const kept = new Set(ids.filter((id) => !skip.includes(id)));
  return (Array.isArray(groups) ? groups : []).filter((g) => (Array.isArray(g.models) ? g.models : []).some((m) => kept.has(m)));
}

// The argument of `confirm_onboarding_profile`: the profile and the skipped downloads that the
// choice offers, in the choice's order.
export function confirmArguments(profile, ids, skip) {
  return { profile, skip: ids.filter((id) => skip.includes(id)) };
}

// A skip box toggled.
export function toggleSkip(skip, id, skipped) {
  const rest = skip.filter((s) => s !== id);
  return skipped ? [...rest, id] : rest;
}

// The custom choice's changes as the settings save takes them: only what differs.
export function customChangesFor(settings, changes) {
  const out = {};
  for (const key of MODEL_KEYS) if (key in changes && changes[key] !== settings?.[key]) out[key] = changes[key];
  return out;
}

// The two extras a new user may add besides the profile's own downloads.
export const EXTRAS = [
  { id: 'moonshine-tiny-streaming', purpose: 'Shows words while you speak' },
  { id: 'nemotron-3-diarization', purpose: 'Labels the speakers of meetings' },
];

const MOVING = new Set(['queued', 'downloading', 'verifying', 'checking']);

// The library rows the downloads step follows: the confirmed downloads and the extras, once they
// are queued, moving, installed or failed, in the library's order.
export function downloadRows(library, ids) {
  const wanted = new Set(ids);
  const extras = new Set(EXTRAS.map((e) => e.id));
  return (Array.isArray(library?.models) ? library.models : []).filter((m) =>
    wanted.has(m.id) || (extras.has(m.id) && (MOVING.has(m.state) || m.state === 'failed')));
}

// The extras that can still be added: in the library, installable and neither queued nor present.
export function extraChoices(library) {
  const models = Array.isArray(library?.models) ? library.models : [];
  return EXTRAS.map((extra) => ({ ...extra, entry: models.find((m) => m.id === extra.id) }))
    .filter(({ entry }) => entry && entry.installable === true && !MOVING.has(entry.state) &&
      !['installed', 'ready', 'busy', 'loading', 'unloaded'].includes(entry.state))
    .map(({ id, purpose, entry }) => ({ id, purpose, name: entry.name || id }));
}

// The permission rows in the screen's order.
export const PERMISSION_KINDS = ['microphone', 'accessibility', 'system_audio'];

// A newer status (a command's answer or the "permission-status" event) replaces its row.
export function withPermission(rows, status) {
  if (!status || typeof status.kind !== 'string' || !PERMISSION_KINDS.includes(status.kind)) return rows;
  return { ...rows, [status.kind]: status };
}

export function permissionView(status) {
  return {
    kind: status.kind,
    title: status.title,
    body: status.body,
    granted: status.granted === true,
    word: status.granted === true ? 'Allowed' : status.required === true ? 'Needed' : 'Not allowed yet',
    staleHint: status.staleHint,
    assistantOpen: status.assistantOpen === true,
    // Only the microphone has a system page to open.
    settings: status.kind === 'microphone',
  };
}

// The five readiness items of the setup screen.
export const SETUP_ITEMS = [
  { key: 'microphone', title: 'Microphone' },
  { key: 'speech', title: 'Speech model' },
  { key: 'shortcut', title: 'Shortcut' },
  { key: 'cleanup', title: 'Local text models' },
  { key: 'mediaImport', title: 'Media import' },
];

const ITEM_WORDS = {
  missing: 'Missing',
  checking: 'Checking',
  installed: 'Installed',
  loading: 'Loading',
  ready: 'Ready',
  failed: 'Needs attention',
  unsupported: 'Not supported here',
};

// The setup status as the screen shows it; null for an answer that is not a status.
export function statusView(status) {
  if (!status || typeof status !== 'object') return null;
  const items = SETUP_ITEMS.map(({ key, title }) => {
    const item = status[key];
    const state = item && typeof item.state === 'string' ? item.state : 'unknown';
    return { key, title, state, word: ITEM_WORDS[state] ?? state, detail: item && typeof item.detail === 'string' ? item.detail : '' };
  });
  return { items, modelsPath: typeof status.modelsPath === 'string' ? status.modelsPath : '' };
}

// The shell's file chooser answers a path, a list of paths, or null when the user cancelled.
export function chosenPath(answer) {
  if (typeof answer === 'string' && answer !== '') return answer;
  if (Array.isArray(answer) && typeof answer[0] === 'string' && answer[0] !== '') return answer[0];
  return null;
}

export const FOLDER_DIALOG = { options: { directory: true, title: 'Choose the models folder' } };
export const CONVERTER_DIALOG = { options: { directory: false, title: 'Choose the FFmpeg program' } };

// The microphone meter: "start", then "level" every `interval` ms (each one asked after the last
// answer, so calls never pile up), until `stop` or the check stops by itself. `onLevel` gets each
// level as its share of the bar, on the dictation page's decibel scale (`meterFraction`), so that
// speech fills most of it; `onStopped` gets the back end's sentence, or null when no check was running.
export const LEVEL_POLL_MS = 100;

export function levelMeter({ invoke, onLevel, onStopped, schedule = setTimeout, cancel = clearTimeout, interval = LEVEL_POLL_MS }) {
  let generation = 0;
  let timer = null;
  let started = false;
  const clear = () => {
    if (timer !== null) cancel(timer);
    timer = null;
  };
  const ask = async (action, mine) => {
    let answer;
    try {
      answer = await invoke('onboarding_microphone', { action });
    } catch (failure) {
      if (mine === generation) {
        onLevel(0);
        onStopped(errorText(failure));
      }
      return;
    }
    if (mine !== generation) return;
    onLevel(meterFraction(answer?.level));
    if (answer && answer.active === true) {
      timer = schedule(() => {
        timer = null;
        ask('level', mine);
      }, interval);
    } else {
      onStopped(null);
    }
  };
  return {
    start() {
      generation += 1;
      clear();
      started = true;
      return ask('start', generation);
    },
    // Leaving the step: no further level is asked for, and the capture is stopped.
    async stop() {
      generation += 1;
      clear();
      if (!started) return;
      started = false;
      try {
        await invoke('onboarding_microphone', { action: 'stop' });
      } catch {
        // The check ends with the page either way; a refusal to stop has nothing to show.
      }
    },
  };
}
