// The AI page's logic: the OpenRouter sign-in as the page shows it, the AI settings form, the
// argument of `save_ai_settings` and where its refusals belong, and the model check in words.

// The sign-in runs as one long command; the page knows only whether it waits and whether the user
// asked to stop it. `phase` is "idle", "waiting" or "cancelling"; `connected` the view's flag.
export function signInView(phase, connected) {
  switch (phase) {
    case 'waiting':
      return { status: 'Waiting for you to sign in to OpenRouter in your browser…', connect: false, cancel: true, disconnect: false };
    case 'cancelling':
      return { status: 'Stopping the sign-in…', connect: false, cancel: false, disconnect: false };
    default:
      return connected
        ? { status: 'Connected to OpenRouter.', connect: true, cancel: false, disconnect: true }
        : { status: 'Not connected to OpenRouter.', connect: true, cancel: false, disconnect: false };
  }
}

// The answer of an AI operation the user can cancel (the sign-in, the vocabulary review): its value,
// or a sentence. An operation the user stopped is not a failure: it ends with `cancelled`.
const CANCELLED = 'AI operation cancelled.';
export function cancellableOutcome(answer, cancelRequested, done, cancelled) {
  if (answer.ok) return { value: answer.value, notice: done, error: null };
  if (cancelRequested && answer.error === CANCELLED) return { value: null, notice: cancelled, error: null };
  return { value: null, notice: null, error: answer.error };
}

export function signInOutcome(answer, cancelRequested) {
  const { value, notice, error } = cancellableOutcome(answer, cancelRequested, 'OpenRouter is connected.',
    'The sign-in was cancelled.');
  return { view: value, notice, error };
}

// The form over a stored view: only the four members the settings file keeps.
export function aiForm(view) {
  return {
    backend: view?.backend === 'openrouter' ? 'openrouter' : 'local',
    model: typeof view?.model === 'string' ? view.model : '',
    speechModel: typeof view?.speechModel === 'string' ? view.speechModel : '',
    quickModels: Array.isArray(view?.quickModels) ? view.quickModels.map((q) => ({ id: q.id, role: q.role })) : [],
  };
}

// The argument of `save_ai_settings`: the ids as typed, without surrounding spaces.
export function saveAiArguments(form) {
  return {
    settings: {
      backend: form.backend,
      model: form.model.trim(),
      speechModel: form.speechModel.trim(),
      quickModels: form.quickModels,
    },
  };
}

export function aiFormChanged(form, view) {
  return JSON.stringify(saveAiArguments(form).settings) !== JSON.stringify(saveAiArguments(aiForm(view)).settings);
}

// Where a refusal of the save belongs: a field of the form, or null for the form as a whole.
const AI_PLACES = [
  ['Choose a local Notes model before switching AI processing back to Local.', 'backend'],
  ['Connect to OpenRouter before using a cloud model.', 'backend'],
  ['Choose an OpenRouter model before using it.', 'model'],
  ['Choose a text model from the OpenRouter model list.', 'model'],
  ['Choose a speech model from the OpenRouter model list.', 'speechModel'],
  ['Choose models from the OpenRouter model list.', 'quickModels'],
  ['Your OpenRouter list contains a duplicate model and role.', 'quickModels'],
];
export function aiFieldForError(sentence) {
  const row = AI_PLACES.find(([text]) => text === sentence);
  if (row) return row[1];
  // "Keep up to {} models in your OpenRouter list."
  if (/^Keep up to \d+ models in your OpenRouter list\.$/u.test(sentence)) return 'quickModels';
  return null;
}

// The quick list with one model added or taken out; the list keeps the user's order.
export function withQuickModel(list, id, role) {
  const trimmed = String(id ?? '').trim();
  if (trimmed === '' || list.some((q) => q.id === trimmed && q.role === role)) return list;
  return [...list, { id: trimmed, role }];
}
export function withoutQuickModel(list, index) {
  return list.filter((_, i) => i !== index);
}

// The model choices for the text boxes: the recommended ones first, then the rest of the catalog,
// each id once.
export function modelSuggestions(recommended, catalog) {
  const seen = new Set();
  const list = [];
  for (const entry of [...(Array.isArray(recommended) ? recommended : []), ...(Array.isArray(catalog) ? catalog : [])]) {
    if (!entry || typeof entry.id !== 'string' || seen.has(entry.id)) continue;
    seen.add(entry.id);
    list.push({ id: entry.id, name: typeof entry.name === 'string' && entry.name !== '' ? entry.name : entry.id,
      training: entry.trainingRequired === true });
  }
  return list;
}

// `check_ai_model`'s answer in words.
export function modelCheckText(check) {
  if (!check || typeof check !== 'object') return '';
  const reach = {
    listed: `Available on OpenRouter (${check.activeRoutes} of ${check.routes} routes active).`,
    unlisted: 'OpenRouter does not list this model now.',
  }[check.availability] ?? 'OpenRouter could not be asked about this model.';
  const privacy = check.privacy === 'zdrListed'
    ? 'Every active route keeps no data (zero data retention).'
    : 'Not every route is known to keep no data.';
  return `${reach} ${privacy}`;
}
