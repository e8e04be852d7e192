// The one module that talks to the window shell. Every other module calls invoke(), listen() and
// hideWindow() from here and never touches the message channel itself.
//
// Wire: the page posts JSON text {kind: "invoke", id, cmd, args} (or {kind: "hide"}) to the
// WebKit script message handler "sorvanta". The shell answers by calling
// window.__sorvantaShell.reply(id, ok, value) and pushes events with
// window.__sorvantaShell.emit(name, payload). A rejection value is the command's error object
// ({code, message}) or whatever the shell sent; callers pass it through the error text rule.

export type Unlisten = () => void;

interface Receiver {
  reply(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
}

interface PostTarget {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    __sorvantaShell?: Receiver;
    webkit?: { messageHandlers?: Record<string, PostTarget | undefined> };
  }
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let nextId = 1;

function channel(): PostTarget | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.sorvanta;
}

function install(): void {
  if (typeof window === 'undefined' || window.__sorvantaShell) return;
  window.__sorvantaShell = {
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return; // a late or duplicate answer
      pending.delete(id);
      if (ok) p.resolve(value === undefined ? null : value);
      else p.reject(value);
    },
    emit(name, payload) {
      for (const fn of [...(listeners.get(name) ?? [])]) {
        try {
          fn(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
}

/** Invokes a desktop command with one argument object; resolves with its result. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  install();
  const target = channel();
  if (!target) {
    return Promise.reject({ code: 'internal', message: 'no desktop shell' });
  }
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      target.postMessage(JSON.stringify({ kind: 'invoke', id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject({ code: 'internal', message: String(e) });
    }
  });
}

/** Listens to a named shell event; the returned function ends the subscription. */
export function listen(name: string, fn: (payload: unknown) => void): Unlisten {
  install();
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
  };
}

/** Hides the window this page lives in. */
export function hideWindow(): void {
  try {
    channel()?.postMessage(JSON.stringify({ kind: 'hide' }));
  } catch {
    // a window that cannot hide stays as it is
  }
}
