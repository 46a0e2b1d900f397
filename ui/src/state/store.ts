import { useEffect, useState } from "preact/hooks";

export type Patch<T> = Partial<T> | ((current: T) => Partial<T>);

export interface Store<T> {
  get(): T;
  set(patch: Patch<T>): void;
  subscribe(listener: (state: T) => void): () => void;
}

/**
 * The page state lives outside the component tree so that long operations (a launch, a sign-out)
 * keep writing to the current state after the component that started them has gone.
 */
export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<(state: T) => void>();
  return {
    get: () => state,
    set(patch) {
      const change = typeof patch === "function" ? patch(state) : patch;
      state = { ...state, ...change };
      for (const l of [...listeners]) l(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStore<T>(store: Store<T>): T {
  const [state, setState] = useState(store.get());
  useEffect(() => {
    setState(store.get());
    return store.subscribe(setState);
  }, [store]);
  return state;
}
