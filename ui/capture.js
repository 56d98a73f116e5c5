// Media capture: records one voice message or one video clip at a time, at
// most 42 seconds and 5,200,000 bytes, and owns the camera and microphone
// while it does. It knows nothing of the page; every change of its state goes
// to the one callback given to createCapture.
//
// Time. Every elapsed time is read through clock.now() (milliseconds, the
// page's monotonic clock). Browser tests may replace it to reach the
// 42-second stop without waiting: the tick checks the elapsed time every
// 250 milliseconds and stops the recording once it has reached 42 seconds.
//
//   await page.evaluate(async () => {
//     const { clock } = await import('./capture.js');   // the page's own module instance
//     const real = clock.now;
//     clock.now = () => real() + 42000;
//   });
//
// Nothing else of this module is meant to be changed from outside.

const MAX_MS = 42000;
const MAX_BYTES = 5200000;
const TIMESLICE_MS = 250;
const TICK_MS = 250;
const AUDIO_BITS = 64000;
const VIDEO_BITS = 500000;
const CAMERA = { width: { ideal: 640 }, height: { ideal: 480 }, frameRate: { ideal: 24, max: 30 } };

const TYPES = {
  audio: ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4;codecs=mp4a.40.2', 'audio/mp4'],
  video: ['video/webm;codecs=vp8,opus', 'video/webm', 'video/mp4;codecs=avc1.42E01E,mp4a.40.2', 'video/mp4'],
};

const FINISHED = {
  audio: /^audio\/(webm|mp4)(;|$)/i,
  video: /^video\/(webm|mp4)(;|$)/i,
};

const MESSAGE = {
  kind: 'Aufnahmeart ungültig.',
  refused: 'Mikrofon oder Kamera wurde nicht freigegeben.',
  unsupported: 'Die Aufnahme ist mit diesem Gerät oder Browser nicht verfügbar.',
  device: 'Die Aufnahme wurde durch das Gerät beendet.',
  data: 'Die Aufnahmedaten sind ungültig.',
  tooLarge: 'Die Aufnahme ist größer als 5,2 MB. Bitte kürzer aufnehmen.',
  stop: 'Die Aufnahme konnte nicht beendet werden.',
  store: 'Die Aufnahme konnte nicht gespeichert werden. Bitte erneut aufnehmen.',
  joined: 'Die Aufnahme ist zu groß. Bitte kürzer aufnehmen.',
};

export const clock = {
  now: () => (globalThis.performance && typeof performance.now === 'function' ? performance.now() : Date.now()),
};

class Unsupported extends Error {}

function stopTracks(stream) {
  if (!stream) return;
  for (const track of stream.getTracks()) {
    try {
      track.stop();
    } catch {
      // The remaining devices are still released.
    }
  }
}

// One recording from the request for the devices to its end.
function newOperation(kind) {
  return {
    kind,
    started: null,
    stream: null,
    recorder: null,
    pieces: [],
    bytes: 0,
    type: '',
    recorderListeners: [],
    trackListeners: [],
    deadline: 0,
    tick: 0,
    stopping: false,
    length: null,
  };
}

// The media types of the kind that this browser can record, best first.
function recordableTypes(kind) {
  if (typeof MediaRecorder !== 'function' || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia)
    throw new Unsupported();
  const supported = typeof MediaRecorder.isTypeSupported === 'function';
  const types = TYPES[kind].filter((type) => !supported || MediaRecorder.isTypeSupported(type));
  if (!types.length) throw new Unsupported();
  return types;
}

// A recorder of the operation's stream, in the first of the types that the
// browser accepts.
function makeRecorder(op, types) {
  const options =
    op.kind === 'video' ? { audioBitsPerSecond: AUDIO_BITS, videoBitsPerSecond: VIDEO_BITS } : { audioBitsPerSecond: AUDIO_BITS };
  for (const type of types) {
    try {
      op.recorder = new MediaRecorder(op.stream, { ...options, mimeType: type });
      op.type = type;
      return;
    } catch {
      // The next type may be accepted.
    }
  }
  throw new Unsupported();
}

export function createCapture(onChange) {
  if (typeof onChange !== 'function') throw new TypeError('onChange fehlt.');

  let active = null;
  let destroyed = false;

  const owns = (op) => !destroyed && active === op;
  const elapsed = (op) => (op.started === null ? 0 : Math.min(MAX_MS, Math.max(0, clock.now() - op.started)));

  function releaseDevices(op) {
    for (const [track, listener] of op.trackListeners) track.removeEventListener('ended', listener);
    op.trackListeners = [];
    stopTracks(op.stream);
  }

  function release(op) {
    clearTimeout(op.deadline);
    clearInterval(op.tick);
    if (op.recorder) {
      for (const [type, listener] of op.recorderListeners) op.recorder.removeEventListener(type, listener);
      op.recorderListeners = [];
      if (op.recorder.state !== 'inactive') {
        try {
          op.recorder.stop();
        } catch {
          // The tracks are stopped below in any case.
        }
      }
    }
    releaseDevices(op);
    op.stream = null;
    op.pieces = [];
    op.bytes = 0;
  }

  function invalidate() {
    const op = active;
    active = null;
    if (op) release(op);
  }

  function onVisibility() {
    if (document.hidden) hidden();
  }

  function detach() {
    document.removeEventListener('visibilitychange', onVisibility);
    removeEventListener('pagehide', hidden);
  }

  function emit(event) {
    try {
      onChange(event);
      return true;
    } catch {
      destroyed = true;
      invalidate();
      detach();
      return false;
    }
  }

  function fail(op, message) {
    if (!owns(op)) return;
    const elapsedMs = elapsed(op);
    active = null;
    release(op);
    emit({ state: 'error', kind: op.kind, elapsedMs, message });
  }

  function finish(op) {
    if (!owns(op)) return;
    const elapsedMs = op.length ?? elapsed(op);
    const type = (op.recorder && op.recorder.mimeType) || op.type;
    if (!FINISHED[op.kind].test(type) || op.bytes <= 0 || op.bytes > MAX_BYTES) return fail(op, MESSAGE.store);
    const blob = new Blob(op.pieces, { type });
    if (!blob.size || blob.size > MAX_BYTES) return fail(op, MESSAGE.joined);
    active = null;
    release(op);
    emit({ state: 'ready', kind: op.kind, elapsedMs, blob });
  }

  function received(op, piece) {
    if (!owns(op)) return;
    if (!(piece instanceof Blob) || !Number.isSafeInteger(piece.size)) return fail(op, MESSAGE.data);
    if (piece.size === 0) return;
    if (op.bytes + piece.size > MAX_BYTES) return fail(op, MESSAGE.tooLarge);
    op.pieces.push(piece);
    op.bytes += piece.size;
    if (op.bytes === MAX_BYTES) stop();
  }

  function attach(op, type, listener) {
    op.recorder.addEventListener(type, listener);
    op.recorderListeners.push([type, listener]);
  }

  async function start(kind) {
    if (destroyed || active) return false;
    if (!Object.hasOwn(TYPES, kind)) {
      emit({ state: 'error', kind: null, elapsedMs: 0, message: MESSAGE.kind });
      return false;
    }
    const op = newOperation(kind);
    active = op;
    if (!emit({ state: 'asking', kind, elapsedMs: 0 }) || !owns(op)) return false;
    if (document.hidden) {
      cancel();
      return false;
    }
    try {
      const types = recordableTypes(kind);
      if (!(await openDevices(op))) return false;
      makeRecorder(op, types);
      watch(op);
      return begin(op);
    } catch (error) {
      fail(op, error && error.name === 'NotAllowedError' ? MESSAGE.refused : MESSAGE.unsupported);
      return false;
    }
  }

  // Asks for the microphone (and the camera for a video) and keeps the stream
  // in the operation. False when the operation was given up meanwhile: the
  // devices granted late are switched off unused.
  async function openDevices(op) {
    const constraints = op.kind === 'video' ? { audio: true, video: CAMERA } : { audio: true };
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    if (!owns(op)) {
      stopTracks(stream);
      return false;
    }
    op.stream = stream;
    const live = (tracks) => tracks.some((track) => track.readyState !== 'ended');
    if (!live(stream.getAudioTracks()) || (op.kind === 'video' && !live(stream.getVideoTracks()))) throw new Unsupported();
    return true;
  }

  // The recorder's pieces, its end and its errors, and a device that ends
  // (unplugged, or taken by the system), all go to the operation.
  function watch(op) {
    attach(op, 'dataavailable', (event) => received(op, event.data));
    attach(op, 'stop', () => finish(op));
    attach(op, 'error', () => fail(op, MESSAGE.device));
    for (const track of op.stream.getTracks()) {
      const listener = () => {
        if (owns(op)) stop();
      };
      track.addEventListener('ended', listener);
      op.trackListeners.push([track, listener]);
    }
  }

  // Starts recording, with the 42-second deadline and the tick that reports
  // the elapsed time. False when the operation was given up meanwhile.
  function begin(op) {
    op.started = clock.now();
    op.recorder.start(TIMESLICE_MS);
    if (!owns(op)) return false;

    op.deadline = setTimeout(() => {
      if (owns(op)) stop();
    }, MAX_MS);
    op.tick = setInterval(() => {
      if (!owns(op) || op.stopping) return;
      const elapsedMs = elapsed(op);
      if (elapsedMs >= MAX_MS) stop();
      else emit({ state: 'recording', kind: op.kind, elapsedMs, stream: op.stream });
    }, TICK_MS);

    emit({ state: 'recording', kind: op.kind, elapsedMs: 0, stream: op.stream });
    return owns(op);
  }

  function stop() {
    const op = active;
    if (!op || destroyed) return;
    if (!op.recorder) {
      invalidate();
      emit({ state: 'idle', kind: null, elapsedMs: 0 });
      return;
    }
    if (op.stopping) return;
    op.stopping = true;
    op.length = elapsed(op);
    clearTimeout(op.deadline);
    clearInterval(op.tick);
    if (op.recorder.state === 'inactive') {
      finish(op);
    } else {
      try {
        op.recorder.stop();
      } catch {
        fail(op, MESSAGE.stop);
        return;
      }
    }
    releaseDevices(op);
  }

  function cancel() {
    if (destroyed) return;
    invalidate();
    emit({ state: 'idle', kind: null, elapsedMs: 0 });
  }

  // A hidden page gives the devices back. Only a running operation is
  // cancelled: a finished clip lives in the client and stays there.
  function hidden() {
    if (active) cancel();
  }

  function destroy() {
    if (destroyed) return;
    destroyed = true;
    invalidate();
    detach();
    emit({ state: 'idle', kind: null, elapsedMs: 0 });
  }

  document.addEventListener('visibilitychange', onVisibility);
  addEventListener('pagehide', hidden);
  emit({ state: 'idle', kind: null, elapsedMs: 0 });

  return { start, stop, cancel, destroy };
}
