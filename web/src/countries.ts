// The country list built from the server list, the selection rules and the picker's search.

import { locale, type Lang } from "./texts";
import type { Server } from "./types";

export interface CountryEntry {
  key: string;
  code: string;
  name: string;
  servers: Server[];
}

/** The region name of `code` in `lang` from the engine's locale data, when it says more than the code. */
export function regionName(lang: Lang, code: string): string | undefined {
  if (!code) return undefined;
  try {
    const name = new Intl.DisplayNames([locale(lang)], { type: "region" }).of(code.toUpperCase());
    if (!name || name.toLowerCase() === code.toLowerCase()) return undefined;
    return name;
  } catch {
    return undefined;
  }
}

/** One entry per country of the premium servers, sorted by name with the language's collation. */
export function buildCountries(servers: readonly Server[], lang: Lang): CountryEntry[] {
  const byKey = new Map<string, CountryEntry>();
  for (const server of servers) {
    if (server.source !== "premium") continue;
    const key = server.countryCode || server.country;
    if (!key) continue;
    let entry = byKey.get(key);
    if (!entry) {
      const name = regionName(lang, server.countryCode) || server.country || "—";
      entry = { key, code: server.countryCode, name, servers: [] };
      byKey.set(key, entry);
    }
    entry.servers.push(server);
  }
  const collator = new Intl.Collator(locale(lang));
  return [...byKey.values()].sort((a, b) => collator.compare(a.name, b.name));
}

export function countryOfServer(
  countries: readonly CountryEntry[],
  serverId: string | null | undefined,
): CountryEntry | undefined {
  if (!serverId) return undefined;
  return countries.find((c) => c.servers.some((s) => s.id === serverId));
}

/**
 * The selection after the list or the status's server changed: the country of the status's server,
 * the current selection while still listed, the stored choice, Germany, the first country.
 * An empty list keeps the current selection.
 */
export function chooseSelection(
  countries: readonly CountryEntry[],
  serverId: string | null,
  current: string | null,
  stored: string | null,
): string | null {
  if (countries.length === 0) return current;
  const has = (key: string | null) => key !== null && countries.some((c) => c.key === key);
  return (
    countryOfServer(countries, serverId)?.key ??
    (has(current) ? current : null) ??
    (has(stored) ? stored : null) ??
    countries.find((c) => c.code === "de")?.key ??
    countries[0].key
  );
}

export function filterCountries(countries: readonly CountryEntry[], search: string): CountryEntry[] {
  const q = search.trim().toLowerCase();
  if (!q) return [...countries];
  return countries.filter((c) => c.name.toLowerCase().includes(q) || c.code.includes(q));
}
