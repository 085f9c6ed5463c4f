// Which country a rotation step moves to.

import type { CountryEntry } from "./countries";
import type { Phase, ScenarioTick } from "./types";

/**
 * The country for a rotation step, or null when the step changes nothing
 * (a busy phase, no premium account, no candidate).
 */
export function pickTickCountry(
  tick: ScenarioTick,
  countries: readonly CountryEntry[],
  premium: boolean,
  phase: Phase,
  serverId: string | null,
  random: () => number = Math.random,
): CountryEntry | null {
  if (phase === "connecting" || phase === "disconnecting") return null;
  const allowed = premium ? countries : [];
  const wanted = Array.isArray(tick.countries) ? tick.countries : [];
  const candidates =
    wanted.length > 0
      ? wanted.flatMap((code) => allowed.filter((c) => c.code === code).slice(0, 1))
      : [...allowed];
  if (candidates.length === 0) return null;
  if (tick.order === "in_order") {
    const step = Number.isInteger(tick.step) && tick.step >= 0 ? tick.step : 0;
    return candidates[step % candidates.length];
  }
  const others = candidates.filter((c) => !c.servers.some((s) => s.id === serverId));
  const pool = others.length > 0 ? others : candidates;
  return pool[Math.floor(random() * pool.length)];
}
