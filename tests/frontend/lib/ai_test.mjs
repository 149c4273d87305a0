import test from 'node:test';
import assert from 'node:assert/strict';
import {
  signInView, signInOutcome, cancellableOutcome, aiForm, saveAiArguments, aiFormChanged, aiFieldForError, withQuickModel, withoutQuickModel,
  modelSuggestions, modelCheckText,
} from '../../../frontend/lib/ai.mjs';

test('the sign-in shows its wait, its cancel and the connection it ends in', () => {
  const on = (v) => Object.keys(v).filter((k) => v[k] === true).sort().join(' ');
  const table = [
    ['idle', false, 'Not connected to OpenRouter.', 'connect'],
    ['idle', true, 'Connected to OpenRouter.', 'connect disconnect'],
    ['waiting', false, 'Waiting for you to sign in to OpenRouter in your browser…', 'cancel'],
    ['waiting', true, 'Waiting for you to sign in to OpenRouter in your browser…', 'cancel'],
    ['cancelling', true, 'Stopping the sign-in…', ''],
  ];
  for (const [phase, connected, status, offered] of table) {
    const view = signInView(phase, connected);
    assert.equal(view.status, status, `${phase} ${connected}`);
    assert.equal(on(view), offered, `${phase} ${connected}`);
  }
});

test('a sign-in the user cancelled is a notice; any other failure is its sentence', () => {
  const view = { connected: true, backend: 'local' };
  assert.deepEqual(signInOutcome({ ok: true, value: view }, false), { view, notice: 'OpenRouter is connected.', error: null });
  assert.deepEqual(signInOutcome({ ok: false, error: 'AI operation cancelled.' }, true),
    { view: null, notice: 'The sign-in was cancelled.', error: null });
  // Cancelled by something else (a disconnect elsewhere): the user reads why.
  assert.deepEqual(signInOutcome({ ok: false, error: 'AI operation cancelled.' }, false),
    { view: null, notice: null, error: 'AI operation cancelled.' });
  assert.deepEqual(signInOutcome({ ok: false, error: 'OpenRouter sign-in timed out. Connect again when you are ready.' }, true),
    { view: null, notice: null, error: 'OpenRouter sign-in timed out. Connect again when you are ready.' });
});

test('any cancellable AI operation reads the same way', () => {
  const suggestions = [{ heard: 'gpt', written: 'GPT', reason: 'Casing.' }];
  assert.deepEqual(cancellableOutcome({ ok: true, value: suggestions }, true, null, 'The review was cancelled.'),
    { value: suggestions, notice: null, error: null }, 'an answer that came before the cancel is kept');
  assert.deepEqual(cancellableOutcome({ ok: false, error: 'AI operation cancelled.' }, true, null, 'The review was cancelled.'),
    { value: null, notice: 'The review was cancelled.', error: null });
  assert.deepEqual(cancellableOutcome({ ok: false, error: 'Connect to OpenRouter before using a cloud model.' }, true, null, 'x'),
    { value: null, notice: null, error: 'Connect to OpenRouter before using a cloud model.' });
});

test('the form holds the four stored members and saves the ids trimmed', () => {
  const view = {
    backend: 'openrouter', model: 'x-ai/grok-4.7', speechModel: '', quickModels: [{ id: 'x-ai/grok-4.7', role: 'text' }],
    connected: true, supported: true, help: 'Some help.',
  };
  const form = aiForm(view);
  assert.deepEqual(form, { backend: 'openrouter', model: 'x-ai/grok-4.7', speechModel: '', quickModels: [{ id: 'x-ai/grok-4.7', role: 'text' }] });
  assert.equal(aiFormChanged(form, view), false);
  const typed = { ...form, model: '  openai/gpt-6-luna ', speechModel: ' ' };
  assert.deepEqual(saveAiArguments(typed), {
    settings: { backend: 'openrouter', model: 'openai/gpt-6-luna', speechModel: '', quickModels: [{ id: 'x-ai/grok-4.7', role: 'text' }] },
  });
  assert.equal(aiFormChanged(typed, view), true);
  assert.equal(aiFormChanged({ ...form, model: ' x-ai/grok-4.7 ' }, view), false, 'spaces alone change nothing');
  assert.deepEqual(aiForm(null), { backend: 'local', model: '', speechModel: '', quickModels: [] });
});

test('each refusal of the save lands beside its field', () => {
  const table = [
    ['Choose a local Notes model before switching AI processing back to Local.', 'backend'],
    ['Connect to OpenRouter before using a cloud model.', 'backend'],
    ['Choose an OpenRouter model before using it.', 'model'],
    ['Choose a text model from the OpenRouter model list.', 'model'],
    ['Choose a speech model from the OpenRouter model list.', 'speechModel'],
    ['Choose models from the OpenRouter model list.', 'quickModels'],
    ['Your OpenRouter list contains a duplicate model and role.', 'quickModels'],
    ['Keep up to 12 models in your OpenRouter list.', 'quickModels'],
    ['A data file exceeds the 32 MiB limit.', null],
    ['The saved OpenRouter connection is invalid.', null],
  ];
  for (const [sentence, field] of table) assert.equal(aiFieldForError(sentence), field, sentence);
});

test('quick models are added once per role and removed by place', () => {
  let list = withQuickModel([], ' x-ai/grok-4.7 ', 'text');
  list = withQuickModel(list, 'x-ai/grok-4.7', 'text');
  list = withQuickModel(list, 'x-ai/grok-4.7', 'speech');
  list = withQuickModel(list, '  ', 'text');
  assert.deepEqual(list, [{ id: 'x-ai/grok-4.7', role: 'text' }, { id: 'x-ai/grok-4.7', role: 'speech' }]);
  assert.deepEqual(withoutQuickModel(list, 0), [{ id: 'x-ai/grok-4.7', role: 'speech' }]);
});

test('the model choices put the recommended first and name each id once', () => {
  const recommended = [{ id: 'a/one', name: 'One', trainingRequired: false }];
  const catalog = [{ id: 'b/two', name: '', trainingRequired: true }, { id: 'a/one', name: 'One again' }, { name: 'no id' }];
  assert.deepEqual(modelSuggestions(recommended, catalog), [
    { id: 'a/one', name: 'One', training: false }, { id: 'b/two', name: 'b/two', training: true }]);
  assert.deepEqual(modelSuggestions(null, undefined), []);
});

test('the model check reads as sentences', () => {
  assert.equal(modelCheckText({ availability: 'listed', privacy: 'zdrListed', variant: null, routes: 3, activeRoutes: 2 }),
    'Available on OpenRouter (2 of 3 routes active). Every active route keeps no data (zero data retention).');
  assert.equal(modelCheckText({ availability: 'unlisted', privacy: 'unknown', routes: 0, activeRoutes: 0 }),
    'OpenRouter does not list this model now. Not every route is known to keep no data.');
  assert.equal(modelCheckText({ availability: 'unknown', privacy: 'unknown', routes: 0, activeRoutes: 0 }),
    'OpenRouter could not be asked about this model. Not every route is known to keep no data.');
});
