// The page's remembered values in the web view's storage; an unreadable value is absent, a failed write ignored.

export const KEYS = {
  lang: "tunvexor.lang",
  country: "tunvexor.country",
  homeIp: "tunvexor.homeIp",
  homeCountry: "tunvexor.homeCountry",
  homeOrg: "tunvexor.homeOrg",
} as const;

export interface Store {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

export function webStorage(): Store {
  return {
    get(key) {
      try {
        return globalThis.localStorage?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        globalThis.localStorage?.setItem(key, value);
      } catch {
        // full or denied: the choice is simply not remembered
      }
    },
  };
}

export function memoryStorage(initial: Record<string, string> = {}): Store {
  const map = new Map(Object.entries(initial));
  return { get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v) };
}
