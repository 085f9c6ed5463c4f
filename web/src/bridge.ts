// The typed wrapper of the shell's page marker `window.__TUNVEXOR__`: command calls, native
// events and the window operations the title bar may use.

export type Unlisten = () => void;

export interface WindowOps {
  minimize(): Promise<null>;
  hide(): Promise<null>;
  close(): Promise<null>;
  startDragging(): Promise<null>;
}

// The object the shell injects (frozen) into its own pages.
export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  unlisten(event: string, handler: (payload: unknown) => void): void;
  window: WindowOps;
}

declare global {
  interface Window {
    __TUNVEXOR__?: ShellBridge;
  }
}

// The text a call is rejected with when the page runs outside the shell.
export const NO_SHELL = "This window only works inside the Tunvexor app.";

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TUNVEXOR__;
}

export function insideShell(): boolean {
  return shellBridge() !== undefined;
}

// Calls a native command. Rejected with the failure value: the command's error object
// ({code, message}) or the shell's own refusal text.
export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = shellBridge();
  if (!b) return Promise.reject(NO_SHELL);
  return b.invoke(name, args) as Promise<T>;
}

// Listens to a native event until the returned function is called.
export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  const b = shellBridge();
  if (!b) return () => {};
  return b.listen(event, handler as (payload: unknown) => void);
}

function windowOp(op: keyof WindowOps): Promise<null> {
  const b = shellBridge();
  if (!b) return Promise.reject(NO_SHELL);
  return b.window[op]();
}

export const appWindow = {
  minimize: () => windowOp("minimize"),
  hide: () => windowOp("hide"),
  close: () => windowOp("close"),
  startDragging: () => windowOp("startDragging"),
};
