// The stable codes a refusal may begin with ("TERMS_REQUIRED: …"), and what the window offers for
// each: the user reads the sentence after the code and gets the one action that settles it.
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

// The sentence alone, for places that show no action (the screen tab, a status line).
export function refusalSentence(text) {
  return readRefusal(text).sentence ?? '';
}

// Accepting the Terms of Use is a settings save of the whole record with version 1 and the time.
export function acceptTermsArguments(settings, now) {
  return saveArguments(settings, termsChange(true, now));
}
