// The diagnostics page's logic: `get_diagnostics` (one JSON text) read out as the facts a person
// copies into a report, and the folders the page opens.
import { stateWord } from './state.mjs';
import { modelStateWord } from './models.mjs';

const shown = (value) => (value === null || value === undefined || value === '' ? 'None' : String(value));
const yesNo = (value) => (value === true ? 'Yes' : value === false ? 'No' : 'Unknown');

// `textValue` is the command's JSON text (or the object itself). Null when it is not the diagnostics
// object; the page then shows the text as it came.
export function diagnosticsView(textValue, modelsPath) {
  let d = textValue;
  if (typeof textValue === 'string') {
    try {
      d = JSON.parse(textValue);
    } catch {
      return null;
    }
  }
  if (!d || typeof d !== 'object' || Array.isArray(d)) return null;
  const platform = d.platform && typeof d.platform === 'object' ? d.platform : {};
  const facts = [
    ['Version', shown(d.version)],
    ['Runtime', shown(d.runtime)],
    ['Platform', shown(platform.platform)],
    ['Dictation', typeof d.state === 'string' ? stateWord(d.state) : 'Unknown'],
    ['Speech model', shown(d.asrModel)],
    ['Clean-up model', shown(d.cleanupModel)],
    ['Clean-up policy', d.cleanupPolicyVersion ? `${d.cleanupPolicyVersion} (${shown(d.cleanupPolicyHash)})` : 'None'],
    ['Clean-up trial', yesNo(d.cleanupTrial)],
    ['Speech model folder', shown(modelsPath)],
    ['Microphones', shown(d.microphoneCount)],
    ['Meetings', shown(d.meetingCount)],
    ['Paste into applications', yesNo(platform.autoPaste)],
    ['Global shortcut', yesNo(platform.globalShortcut)],
    ['System audio', platform.systemAudio === true ? shown(platform.systemAudioStatus) : 'Not available'],
    ['Last delivery', shown(d.lastDelivery)],
    ['Last dictation', d.recognitionCompleteness ? `${d.recognitionCompleteness}, session ${shown(d.resultSessionId)}` : 'None'],
    ['Data format', shown(d.dataSchema)],
  ];
  const models = (Array.isArray(d.models) ? d.models : []).map((m) => ({
    id: String(m.id ?? ''), name: String(m.name || m.id || ''), kind: String(m.kind ?? ''), state: modelStateWord(m.state),
  }));
  const warnings = (Array.isArray(d.recognitionWarnings) ? d.recognitionWarnings : []).filter((w) => typeof w === 'string' && w !== '');
  return { facts, models, warnings };
}

// The view as plain text, for the clipboard or a report: one "Name: value" line each.
export function diagnosticsText(view) {
  const lines = view.facts.map(([name, value]) => `${name}: ${value}`);
  if (view.models.length > 0) {
    lines.push('Models:');
    for (const m of view.models) lines.push(`  ${m.name} (${m.id}, ${m.kind}): ${m.state}`);
  }
  for (const w of view.warnings) lines.push(`Warning: ${w}`);
  return lines.join('\n');
}

// The folders `open_path` opens, by kind, with their buttons' words.
export const FOLDERS = Object.freeze([
  { kind: 'data', label: 'Open the data folder' },
  { kind: 'models', label: 'Open the models folder' },
  { kind: 'logs', label: 'Open the logs folder' },
]);
