// A programmable stand-in for the native side, for the store and bridge tests:
// answers per command (a value, an error, or a held answer released later),
// a log of every call, and events emitted to the subscribed handlers.

import { makeBackendApi, type BackendApiType } from "../lib/backend";

export interface LoggedCall {
  kind: "invoke" | "window" | "listen" | "ready" | "painted";
  name: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface Held {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export class FakeNative {
  readonly calls: LoggedCall[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly held = new Map<string, Held[]>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  readonly api: BackendApiType;

  constructor() {
    this.api = makeBackendApi({
      invoke: <T>(cmd: string, args: Record<string, unknown>) => this.answer<T>("invoke", cmd, args),
      windowOp: <T>(op: string, args?: Record<string, unknown>) => this.answer<T>("window", op, args ?? {}),
      listen: (event, handler) => {
        this.calls.push({ kind: "listen", name: event, args: {} });
        let set = this.handlers.get(event);
        if (!set) this.handlers.set(event, (set = new Set()));
        const entry = (payload: unknown) => handler(payload);
        set.add(entry);
        return Promise.resolve(() => void set!.delete(entry));
      },
      ready: () => {
        this.calls.push({ kind: "ready", name: "ready", args: {} });
      },
      painted: () => {
        this.calls.push({ kind: "painted", name: "painted", args: {} });
        return this.paintedAnswer;
      },
    });
  }

  // The native side's answer to "painted": at once unless held.
  private paintedAnswer: Promise<void> = Promise.resolve();

  // Holds the answer to "painted" (the native window has not drawn the frame
  // yet) until the returned function is called.
  holdPainted(): () => void {
    let release: () => void = () => {};
    this.paintedAnswer = new Promise<void>((resolve) => (release = resolve));
    return () => release();
  }

  // Answers `name` with a fixed value, or with what `fn` returns (a thrown value rejects).
  on(name: string, value: unknown): this {
    this.answers.set(name, typeof value === "function" ? (value as Answer) : () => value);
    return this;
  }

  fail(name: string, error: unknown): this {
    this.answers.set(name, () => {
      throw error;
    });
    return this;
  }

  // Holds every later call of `name` until released through `release`.
  hold(name: string): this {
    this.answers.set(name, () => HOLD);
    return this;
  }

  release(name: string, index = 0): Held {
    const list = this.held.get(name) ?? [];
    const h = list[index];
    if (!h) throw new Error(`no held call of ${name} at ${index}`);
    return h;
  }

  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  named(name: string): LoggedCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  private answer<T>(kind: LoggedCall["kind"], name: string, args: Record<string, unknown>): Promise<T> {
    this.calls.push({ kind, name, args: JSON.parse(JSON.stringify(args)) as Record<string, unknown> });
    const fn = this.answers.get(name);
    if (!fn) return Promise.resolve(null as T);
    try {
      const value = fn(args);
      if (value === HOLD) {
        return new Promise<T>((resolve, reject) => {
          const list = this.held.get(name) ?? [];
          list.push({ resolve: resolve as (v: unknown) => void, reject });
          this.held.set(name, list);
        });
      }
      return Promise.resolve(value as T);
    } catch (e) {
      return Promise.reject(e);
    }
  }
}

const HOLD = Symbol("held");

// Lets every settled promise run its continuations.
export async function flush(rounds = 10) {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
