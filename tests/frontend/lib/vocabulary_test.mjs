import test from 'node:test';
import assert from 'node:assert/strict';
import {
  newEntry, entriesFromVocabulary, withEntryChange, withoutEntry, saveVocabularyArguments, vocabularyErrorPlace,
  withSuggestion, openSuggestions, learnedView, acceptLearnedArguments, learningWithout, learningWithEnabled,
} from '../../../frontend/lib/vocabulary.mjs';

const stored = entriesFromVocabulary([
  { id: 'v-1', heard: 'voxtane', written: 'Voxtane', enabled: true, scope: null },
  { id: 'v-2', heard: 'gee pee tee', written: 'GPT', enabled: false, scope: 'code' },
]);

test('edits add, change and remove entries, and the save sends every entry with a blank scope as none', () => {
  let entries = [...stored, newEntry()];
  entries = withEntryChange(entries, 2, { heard: 'open router', written: 'OpenRouter', scope: '   ' });
  entries = withEntryChange(entries, 1, { enabled: true });
  entries = withoutEntry(entries, 0);
  assert.deepEqual(saveVocabularyArguments(entries), {
    entries: [
      { id: 'v-2', heard: 'gee pee tee', written: 'GPT', enabled: true, scope: 'code' },
      { id: '', heard: 'open router', written: 'OpenRouter', enabled: true, scope: null },
    ],
  });
  assert.equal(stored.length, 2, 'the stored list is never changed in place');
  assert.equal(stored[1].enabled, false);
});

test('a refused save points at the entry and field it is about', () => {
  const entries = [
    { id: 'v-1', heard: 'voxtane', written: 'Voxtane', enabled: true, scope: '' },
    { id: 'v-3', heard: 'Voxtane', written: 'VOXTANE', enabled: false, scope: '' },
    { id: '', heard: 'VOXTANE ', written: 'Vox', enabled: true, scope: '' },
    { id: '', heard: 'ok', written: '  ', enabled: true, scope: 'x\u0007' },
  ];
  const table = [
    ['Vocabulary phrases must contain between 1 and 4,096 bytes without control characters.', { index: 3, field: 'written' }],
    ['Vocabulary scopes must be 1,024 bytes or fewer without control characters.', { index: 3, field: 'scope' }],
    // The disabled entry does not count; the second enabled one of the same phrase is marked.
    ['Only one enabled correction is allowed for each heard phrase.', { index: 2, field: 'heard' }],
    ['Vocabulary is limited to 2,000 entries.', null],
    ['Vocabulary identifiers must be unique.', null],
  ];
  for (const [sentence, place] of table) assert.deepEqual(vocabularyErrorPlace(sentence, entries), place, sentence);
  assert.deepEqual(vocabularyErrorPlace('Vocabulary phrases must contain between 1 and 4,096 bytes without control characters.',
    [{ id: '', heard: '', written: 'x', enabled: true, scope: '' }]), { index: 0, field: 'heard' });
});

test('a suggestion taken fills the entry of its heard phrase or adds one, and what the list holds is not offered again', () => {
  const gpt = { heard: 'Gee Pee Tee', written: 'GPT', reason: 'Casing.' };
  const taken = withSuggestion(stored, gpt);
  assert.deepEqual(taken[1], { id: 'v-2', heard: 'gee pee tee', written: 'GPT', enabled: true, scope: 'code' });
  const added = withSuggestion(stored, { heard: 'lumen quill', written: 'LumenQuill' });
  assert.deepEqual(added[2], { id: '', heard: 'lumen quill', written: 'LumenQuill', enabled: true, scope: '' });
  const suggestions = [gpt, { heard: 'voxtane', written: 'Voxtane' }, { heard: 'voxtane', written: 'VoxTane' }];
  assert.deepEqual(openSuggestions(suggestions, stored), [gpt, { heard: 'voxtane', written: 'VoxTane' }],
    'the turned-off entry does not count as held');
  assert.deepEqual(openSuggestions(suggestions, taken), [{ heard: 'voxtane', written: 'VoxTane' }]);
});

test('learned entries read as the page shows them, and accepting one makes it a vocabulary entry', () => {
  const learned = [
    { id: 'l-1', kind: 'correction', text: 'Kubernetes', heard: 'cooper netties', scope: 'code', sourceIds: ['d-1', 'd-2'],
      sourceType: 'dictationCorrection', enabled: true, userPinned: false },
    { id: 'l-2', kind: 'canonical', text: 'PostgreSQL', heard: null, scope: null, sourceIds: [], sourceType: 'manual',
      enabled: false, userPinned: true },
  ];
  assert.deepEqual(learnedView(learned[0]), {
    id: 'l-1', kind: 'Correction', heard: 'cooper netties', text: 'Kubernetes', scope: 'code', enabled: true, sources: 2, acceptable: true,
  });
  assert.deepEqual(learnedView(learned[1]), {
    id: 'l-2', kind: 'Spelling', heard: '', text: 'PostgreSQL', scope: '', enabled: false, sources: 0, acceptable: false,
  });
  assert.deepEqual(acceptLearnedArguments(learned[0]), { id: 'd-1', heard: 'cooper netties', written: 'Kubernetes' });
  assert.deepEqual(learningWithout(learned, 'l-1'), { entries: [learned[1]] });
  const off = learningWithEnabled(learned, 'l-1', false).entries;
  assert.equal(off[0].enabled, false);
  assert.deepEqual({ ...off[0], enabled: true }, learned[0], 'nothing but the switch changes: provenance stays');
  assert.equal(learned[0].enabled, true);
});
