// The model library's logic: sizes as people read them, what each state offers, and when the
// page must keep asking for news.

export function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  // Binary units, as the library's own guidance sentence gives them.
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

const MOVING = new Set(['downloading', 'verifying', 'checking', 'queued', 'busy']);

const STATE_WORDS = {
  'not-installed': 'Not installed',
  available: 'Not installed',
  queued: 'Queued',
  downloading: 'Downloading',
  verifying: 'Verifying',
  checking: 'Checking',
  installed: 'Installed',
  ready: 'Loaded',
  busy: 'In use',
  failed: 'Install failed',
  cancelled: 'Install cancelled',
  unavailable: 'Unavailable here',
};

// The settings a model serves, in words.
const ROLE_WORDS = { asr: 'dictation', cleanup: 'clean-up', notes: 'notes', meetingSpeech: 'meetings' };

export function modelStateWord(state) {
  return STATE_WORDS[state] ?? String(state ?? '');
}

// What one entry of the library offers now.
export function modelView(entry) {
  const state = String(entry.state ?? '');
  const installing = state === 'downloading' || state === 'verifying' || state === 'queued';
  const total = typeof entry.totalBytes === 'number' && entry.totalBytes > 0 ? entry.totalBytes : 0;
  return {
    id: entry.id,
    name: entry.name || entry.id,
    kind: entry.kind,
    size: formatBytes(entry.diskBytes),
    state,
    word: modelStateWord(state),
    error: typeof entry.error === 'string' && entry.error !== '' ? entry.error : null,
    usedBy: (Array.isArray(entry.usedBy) ? entry.usedBy : []).map((role) => ROLE_WORDS[role] ?? role),
    install: entry.installable === true && !installing && state !== 'installed' && state !== 'ready' && state !== 'busy',
    cancel: installing,
    remove: entry.removable === true && !installing,
    progress: installing && total > 0 ? Math.min(1, (entry.downloadedBytes ?? 0) / total) : null,
    progressText: installing && total > 0 ? `${formatBytes(entry.downloadedBytes ?? 0)} of ${formatBytes(total)}` : '',
  };
}

// True while some entry is on its way somewhere: the page then asks again shortly.
export function libraryMoving(library) {
  return Array.isArray(library?.models) && library.models.some((m) => MOVING.has(m.state));
}

// The argument of `acknowledge_download_terms` for the licence groups the user accepted.
export function acknowledgmentArguments(groups) {
  return { acknowledgments: groups.map((group) => ({ id: group.id, version: group.version })) };
}

// Media support is FFmpeg, downloaded under its own licence terms.
export const MEDIA_LICENCE_ID = 'ffmpeg';

// The first step of installing media support, the same wherever it is offered: FFmpeg's licence
// groups still to acknowledge are read (`run` is a page's command runner, which shows a refusal
// itself). Answers { next: 'licence', groups } to show them first, { next: 'install' } when none
// is left, or { next: 'refused' }.
export async function mediaInstallStep(run) {
  const needs = await run('get_download_requirements', { ids: [MEDIA_LICENCE_ID] });
  if (!needs.ok) return { next: 'refused' };
  const groups = Array.isArray(needs.value) ? needs.value : [];
  return groups.length > 0 ? { next: 'licence', groups } : { next: 'install' };
}

// The AI settings as the page reads them out.
export function aiView(settings) {
  if (!settings || typeof settings !== 'object') return null;
  const none = 'None chosen';
  const quick = Array.isArray(settings.quickModels) ? settings.quickModels : [];
  return {
    facts: [
      ['Processing', settings.backend === 'openrouter' ? 'OpenRouter (online)' : 'On this computer'],
      ['OpenRouter', settings.connected === true ? 'Connected' : 'Not connected'],
      ['Text model', typeof settings.model === 'string' && settings.model !== '' ? settings.model : none],
      ['Speech model', typeof settings.speechModel === 'string' && settings.speechModel !== '' ? settings.speechModel : none],
      ['Quick models', quick.length === 0 ? none
        : quick.map((q) => `${q.id} (${q.role === 'speech' ? 'speech' : 'text'})`).join(', ')],
    ],
    help: typeof settings.help === 'string' ? settings.help : '',
    unsupported: settings.supported === false,
  };
}

const SETUP_ITEM_WORDS = {
  missing: 'Not installed',
  checking: 'Checking',
  installed: 'Installed',
  loading: 'Loading',
  ready: 'Ready',
  failed: 'Needs attention',
  unsupported: 'Not available on this computer',
};

// One item of the setup status ({state, detail}) in words.
export function setupItemView(item) {
  const state = typeof item?.state === 'string' ? item.state : 'unknown';
  return {
    state,
    word: SETUP_ITEM_WORDS[state] ?? 'Unknown',
    detail: typeof item?.detail === 'string' && item.detail.trim() !== '' ? item.detail : null,
  };
}

// `get_model_acceleration` as facts: where the local text and speech engines run now.
export function accelerationFacts(report) {
  if (!report || typeof report !== 'object') return [];
  const gpu = report.textGpu && typeof report.textGpu === 'object' ? report.textGpu : {};
  const devices = Array.isArray(gpu.devices) ? gpu.devices.filter((d) => typeof d === 'string' && d !== '') : [];
  const facts = [[
    'Graphics processor for text models',
    gpu.available === true ? [gpu.backend, devices.join(', ')].filter(Boolean).join(': ') || 'Available'
      : `None${typeof gpu.detail === 'string' && gpu.detail !== '' ? ` (${gpu.detail})` : ''}`,
  ]];
  const text = report.textRuntime;
  if (!text || typeof text !== 'object') {
    facts.push(['Local text engine', 'Not running']);
  } else {
    const layers = typeof text.gpuLayers === 'number' && typeof text.totalLayers === 'number'
      ? `, ${text.gpuLayers} of ${text.totalLayers} layers on the graphics processor` : '';
    const note = typeof text.fallbackReason === 'string' && text.fallbackReason !== '' ? ` (${text.fallbackReason})` : '';
    facts.push(['Local text engine', `${text.modelId} ${text.loading ? 'loading' : 'running'} on ${text.backend}${layers}${note}`]);
  }
  const speech = report.asrRuntime;
  facts.push(['Speech engine', speech && typeof speech === 'object'
    ? `${speech.modelId ?? 'A speech model'} on ${speech.providerInitialized || speech.backend || 'the processor'}`
    : 'Not loaded']);
  if (typeof report.speechDetail === 'string' && report.speechDetail !== '') facts.push(['Speech acceleration', report.speechDetail]);
  return facts;
}
