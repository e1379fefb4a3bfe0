// A small store: one state record of data fields and actions, shallow-merged
// updates, subscribers called in the order they subscribed, and a React hook
// that renders a component again only when its selected value changes.

import { useSyncExternalStore } from "react";

export type SetState<S> = (partial: Partial<S> | ((state: S) => Partial<S> | S)) => void;
export type GetState<S> = () => S;
export type Listener<S> = (state: S, previous: S) => void;

export interface StoreApi<S> {
  getState: GetState<S>;
  setState: SetState<S>;
  subscribe: (listener: Listener<S>) => () => void;
}

export type UseStore<S> = {
  (): S;
  <U>(selector: (state: S) => U): U;
} & StoreApi<S>;

export function createStoreApi<S extends object>(init: (set: SetState<S>, get: GetState<S>) => S): StoreApi<S> {
  let state: S;
  const listeners = new Set<Listener<S>>();
  const setState: SetState<S> = (partial) => {
    const next = typeof partial === "function" ? partial(state) : partial;
    if (Object.is(next, state)) return;
    const previous = state;
    state = Object.assign({}, state, next);
    for (const listener of [...listeners]) listener(state, previous);
  };
  const getState: GetState<S> = () => state;
  const subscribe = (listener: Listener<S>) => {
    // Wrapped so that one function subscribed twice is two subscriptions.
    const entry: Listener<S> = (s, p) => listener(s, p);
    listeners.add(entry);
    return () => {
      listeners.delete(entry);
    };
  };
  state = init(setState, getState);
  return { getState, setState, subscribe };
}

export function createStore<S extends object>(init: (set: SetState<S>, get: GetState<S>) => S): UseStore<S> {
  const api = createStoreApi(init);
  const identity = (s: S) => s as unknown;
  function useStore<U>(selector?: (state: S) => U): U | S {
    const select = (selector ?? identity) as (state: S) => U;
    return useSyncExternalStore(
      (notify) => api.subscribe(notify),
      () => select(api.getState()),
    );
  }
  return Object.assign(useStore, api) as UseStore<S>;
}
