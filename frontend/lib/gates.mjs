// The stable codes a refusal may begin with ("TERMS_REQUIRED: …"), and what the window offers for
// each: the user reads the sentence after the code and gets the one action that settles it. Also
// the Terms of Use themselves, which that action shows to read.
import { splitErrorCode } from './state.mjs';
import { saveArguments, termsChange } from './settings.mjs';

// `action` names what the window does:
//   page:    opens the page `page`;
//   terms:   shows the Terms of Use to read and accept in place;
//   licence: shows the licence of the refused download to read and acknowledge in place (without
//            the model's id it opens the Models page, where every download asks for its licence).
// `hint` is a sentence shown with the refusal when the action needs saying.
export const GATES = Object.freeze({
  SETUP_INCOMPLETE: Object.freeze({ action: 'page', page: 'setup', label: 'Finish setup', hint: null }),
  TERMS_REQUIRED: Object.freeze({ action: 'terms', page: null, label: 'Read and accept the Terms of Use', hint: null }),
  MEETING_CONSENT_REQUIRED: Object.freeze({
    action: 'page', page: 'meetings', label: 'Open the meetings page',
    hint: 'Start the meeting again to review the recording reminder.',
  }),
  LICENSE_ACKNOWLEDGMENT_REQUIRED: Object.freeze({
    action: 'licence', page: 'models', label: 'Read and acknowledge the licence', hint: null,
  }),
});

// A meeting start the user cancelled answers exactly this: nothing went wrong, nothing is shown.
export const MEETING_START_CANCELLED = 'MEETING_START_CANCELLED';

// What a refusal's text asks of the window: { code, sentence, gate } where `gate` is one of GATES
// or null, and `silent` when nothing is to be shown at all. Only the stable codes are taken off the
// sentence; any other text, a colon in it or not, is shown as it came.
export function readRefusal(text) {
  if (typeof text !== 'string' || text === '') return { code: null, sentence: null, gate: null, silent: true };
  if (text === MEETING_START_CANCELLED) return { code: MEETING_START_CANCELLED, sentence: null, gate: null, silent: true };
  const { code, sentence } = splitErrorCode(text);
  if (code !== null && Object.hasOwn(GATES, code)) return { code, sentence, gate: GATES[code], silent: false };
  return { code: null, sentence: text, gate: null, silent: false };
}

// True when the snapshot shows the gate already settled (the terms accepted since the refusal), so
// that an old refusal kept in the state no longer asks for it.
export function gateSettled(code, snapshot) {
  if (code !== 'TERMS_REQUIRED') return false;
  const settings = snapshot?.settings;
  return Boolean(settings) && settings.termsAcceptedVersion !== 0 && typeof settings.termsAcceptedAt === 'string' &&
    settings.termsAcceptedAt.trim() !== '';
}

// The sentence alone, for places that show no action (the screen tab, a status line).
export function refusalSentence(text) {
  return readRefusal(text).sentence ?? '';
}

// Accepting the Terms of Use is a settings save of the whole record with version 1 and the time.
export function acceptTermsArguments(settings, now) {
  return saveArguments(settings, termsChange(true, now));
}

// The Terms of Use ship with the pages, so that they can be read wherever they are accepted (the
// first setup step, a refusal's panel, the settings), before anything is downloaded.
export const TERMS_OF_USE = [
  'Voxtane turns your speech into text on this computer. Recordings, transcripts and notes stay in '
    + 'your data folder unless you choose an online service, send a problem report or export them yourself.',
  'Models are downloaded from their publishers and are covered by their own licences. Voxtane shows '
    + 'those terms before a download that needs them; by downloading you agree to them.',
  'You are responsible for having the consent of everyone you record, and for following the law '
    + 'and the rules of the places where you record.',
  'Speech recognition and clean-up make mistakes. Check the text before you rely on it, especially for '
    + 'medical, legal or financial matters.',
  'Voxtane is provided as it is, without warranty of any kind. Its makers are not liable for any loss '
    + 'that comes from using it, as far as the law allows.',
];
