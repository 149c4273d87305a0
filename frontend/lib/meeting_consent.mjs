// The recording reminder before the meetings page starts a meeting: which dialog the saved source
// and the system-audio status call for, what each button does, and what a start then stores and
// sends. The texts are those of the application's consent document (a test holds them equal).

export const CONSENT_COPY = Object.freeze({
  reminder: "Recording laws vary. Tell everyone in the meeting you're recording and get their consent where the law requires it.",
  microphone: "Only your microphone will be recorded. Other people on a Zoom, Teams or Meet call won't be in the recording.",
  system: "Only sound from this computer will be recorded. Your own voice won't be in the recording.",
  systemPermission: 'Voxtane needs your permission to record system audio. If you allow it after the meeting starts, the other side is recorded from then on.',
  systemUnsupported: 'Recording system audio needs a PulseAudio or PipeWire sound server.',
  systemOnlyBlocked: 'Nothing from this computer can be recorded until you allow system audio.',
  title: 'Before you record',
  microphoneTitle: 'Record only your microphone?',
  systemTitle: "Record only this computer's sound?",
  systemOffTitle: 'System audio is off',
  fix: 'Fix system audio',
  recordBoth: 'Record both sides',
  recordMicrophone: 'Record microphone only',
  recordSystem: 'Record system audio only',
  recordingPermission: "System audio is off. Other people on the call aren't being recorded.",
  recordingUnsupported: 'Only your microphone is being recorded. System audio needs a PulseAudio or PipeWire sound server.',
  allow: 'Allow system audio',
  gotIt: 'Got it',
  cancel: 'Cancel',
});

// The back end's refusal while the reminder has not been acknowledged starts with this.
export const CONSENT_REQUIRED_PREFIX = 'MEETING_CONSENT_REQUIRED:';

export function isConsentRequired(error) {
  return typeof error === 'string' && error.startsWith(CONSENT_REQUIRED_PREFIX);
}

// What the page shows in place of such a refusal.
export const CONSENT_REQUIRED_NOTICE = Object.freeze({
  message: 'Start the meeting again to review the recording reminder.',
  action: 'Open meetings',
});

// A button's result: start with a source, or the system-audio permission flow.
const start = (source) => ({ kind: 'start', source });
const FIX = Object.freeze({ kind: 'fixSystemAudio' });

const permissionMissing = (status) => status === 'notDetermined' || status === 'denied';
const blank = '\n\n';

// The first row for the saved source and status; none when no row applies.
function row(source, status, c) {
  const missing = permissionMissing(status);
  const unsupported = status === 'unsupported';
  if (source === 'both') {
    if (missing) {
      return { title: c.systemOffTitle, detail: c.microphone + blank + c.systemPermission,
        primary: [c.fix, FIX], alternative: [c.recordMicrophone, start(source)] };
    }
    if (unsupported) {
      return { title: c.microphoneTitle, detail: c.microphone + blank + c.systemUnsupported,
        primary: [c.recordMicrophone, start('microphone')], alternative: null };
    }
    return null;
  }
  if (source === 'microphone') {
    if (unsupported) {
      return { title: c.microphoneTitle, detail: c.microphone + blank + c.systemUnsupported,
        primary: [c.recordMicrophone, start(source)], alternative: null };
    }
    if (missing) {
      return { title: c.microphoneTitle, detail: c.microphone,
        primary: [c.fix, FIX], alternative: [c.recordMicrophone, start(source)] };
    }
    return { title: c.microphoneTitle, detail: c.microphone,
      primary: [c.recordBoth, start('both')], alternative: [c.recordMicrophone, start(source)] };
  }
  if (source === 'system') {
    if (missing) {
      return { title: c.systemOffTitle, detail: c.systemOnlyBlocked,
        primary: [c.fix, FIX], alternative: [c.recordMicrophone, start('both')] };
    }
    if (unsupported) {
      return { title: c.microphoneTitle, detail: c.systemUnsupported + blank + c.microphone,
        primary: [c.recordMicrophone, start('microphone')], alternative: null };
    }
    return { title: c.systemTitle, detail: c.system,
      primary: [c.recordBoth, start('both')], alternative: [c.recordSystem, start(source)] };
  }
  return null;
}

const button = ([label, result]) => ({ label, result });

// The confirmation before a start, for the saved `meetingSource`, the system-audio status and
// whether the reminder was acknowledged. Null: no dialog, start with the saved source. Otherwise
// { title, detail, primary, alternative (or null), cancel }, each button { label, result }; the
// cancel button ends the start without a call.
export function meetingConsentDialog({ source, status, consentAcknowledged }, copy = CONSENT_COPY) {
  const found = row(source, status, copy);
  if (!found) {
    if (consentAcknowledged) return null;
    return { title: copy.title, detail: copy.reminder, primary: button([copy.gotIt, start(source)]),
      alternative: null, cancel: copy.cancel };
  }
  const needsConsent = !consentAcknowledged && found.detail !== copy.reminder;
  return {
    title: needsConsent ? copy.title : found.title,
    detail: needsConsent ? copy.reminder + blank + found.detail : found.detail,
    primary: button(found.primary),
    alternative: found.alternative ? button(found.alternative) : null,
    cancel: copy.cancel,
  };
}

// A start is offered only while no meeting records and dictation is idle or in error; the page
// checks again after the dialog and after storing the settings.
export function canStartMeeting(snapshot) {
  return Boolean(snapshot) && !snapshot.meetingRecording && (snapshot.state === 'idle' || snapshot.state === 'error');
}

// What a start choice does, in order: the settings to store in one save (null when nothing
// changes), then the start_meeting arguments; a fresh snapshot follows.
export function meetingStartPlan(settings, source, title) {
  const changes = {};
  if (!settings.meetingConsentAcknowledged) changes.meetingConsentAcknowledged = true;
  if (settings.meetingSource !== source) changes.meetingSource = source;
  return {
    settings: Object.keys(changes).length ? { ...settings, ...changes } : null,
    args: { title: typeof title === 'string' ? title.trim() : '', source },
  };
}
