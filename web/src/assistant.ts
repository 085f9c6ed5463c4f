// The assistant's chat: the history and state sent with a question, asking with its deadline, and the actions.

import type { CountryEntry } from "./countries";
import { pickTickCountry } from "./scenario";
import { text, type Lang } from "./texts";
import type { PrivacyItem } from "./privacy";
import {
  toCommandError,
  type CommandError,
  type Invoke,
  type Phase,
  type ProtectionState,
  type ScenarioState,
  type VpnStatus,
} from "./types";

export interface AssistantAction {
  type: string;
  country?: unknown;
  everyMinutes?: unknown;
  countries?: unknown;
  order?: unknown;
  minutes?: unknown;
  killSwitch?: unknown;
  blockAds?: unknown;
  screen?: unknown;
}

export interface ChatEntry {
  role: "user" | "assistant";
  text: string;
  actions?: AssistantAction[];
  note?: boolean;
}

export interface Quota {
  enabled: boolean;
  used: number;
  limit: number;
}

export const HISTORY_LENGTH = 12;
export const MAX_INPUT = 1000;
export const ASK_DEADLINE_MS = 45_000;
export const WAIT_STEP_MS = 400;
export const OFFLINE_RETRY_MS = 1_500;
export const SETTLING_MS = 15_000;

/** The chat without notes, then the new text; empty texts dropped; the last twelve. */
export function historyFor(messages: readonly ChatEntry[], newText: string): { role: string; text: string }[] {
  return [...messages.filter((m) => !m.note), { role: "user" as const, text: newText }]
    .filter((m) => m.text !== "")
    .slice(-HISTORY_LENGTH)
    .map((m) => ({ role: m.role, text: m.text }));
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : undefined);
const flag = (v: unknown): boolean | undefined => (typeof v === "boolean" ? v : undefined);
const codes = (v: unknown): string[] => (Array.isArray(v) ? v.filter((c): c is string => typeof c === "string") : []);

/** The actions of an answer that have an action's shape; anything else the backend sent is skipped. */
export function wellFormed(actions: readonly unknown[]): AssistantAction[] {
  return actions.filter(
    (a): a is AssistantAction =>
      a !== null && typeof a === "object" && !Array.isArray(a) && typeof (a as { type?: unknown }).type === "string",
  );
}

/** The values an action is carried out with; its label shows the same ones. */
export function resolved(action: AssistantAction) {
  const screen = typeof action.screen === "string" ? action.screen : "";
  return {
    country: typeof action.country === "string" ? action.country.toLowerCase() : "",
    everyMinutes: num(action.everyMinutes) ?? 5,
    countries: codes(action.countries),
    order: typeof action.order === "string" ? action.order : "random",
    minutes: num(action.minutes) ?? 60,
    killSwitch: flag(action.killSwitch),
    blockAds: flag(action.blockAds),
    // "privacy" and "countries" open those panels; anything else opens the account panel
    screen: screen === "privacy" || screen === "countries" || screen === "devices" ? screen : "account",
  };
}

export function actionLabel(action: AssistantAction, lang: Lang, countries: readonly CountryEntry[]): string | null {
  const v = resolved(action);
  switch (action.type) {
    case "connect": {
      const name = countries.find((c) => c.code === v.country)?.name ?? v.country;
      return text(lang, "ai.act.connect", { name });
    }
    case "disconnect":
      return text(lang, "ai.act.disconnect");
    case "rotate":
      return text(lang, "ai.act.rotate", { n: v.everyMinutes });
    case "timer":
      return text(lang, "ai.act.timer", { n: v.minutes });
    case "stop":
      return text(lang, "ai.act.stop");
    case "protect": {
      const parts: string[] = [];
      if (v.killSwitch !== undefined) parts.push(text(lang, v.killSwitch ? "ai.act.protect.ksOn" : "ai.act.protect.ksOff"));
      if (v.blockAds !== undefined) parts.push(text(lang, v.blockAds ? "ai.act.protect.adsOn" : "ai.act.protect.adsOff"));
      return parts.length ? parts.join(" · ") : null;
    }
    case "open":
      return text(lang, "ai.act.open", { name: text(lang, `ai.screen.${v.screen}` as Parameters<typeof text>[1]) });
    default:
      return null;
  }
}

/** What the actions reach of the page. */
export interface ActionHost {
  invoke: Invoke;
  countries(): readonly CountryEntry[];
  premium(): boolean;
  status(): VpnStatus;
  moveTo(country: CountryEntry): Promise<void>;
  applyStatus(status: VpnStatus): void;
  setScenarios(state: ScenarioState): void;
  setProtectionState(state: ProtectionState): void;
  reconnectForProtection(): void;
  openScreen(screen: "privacy" | "countries" | "account" | "devices"): void;
  setError(error: CommandError | null): void;
  random?: () => number;
}

/** Carries the actions out one after another; a failing one sets the main screen's error, the next still runs. */
export async function carryOut(actions: readonly AssistantAction[], host: ActionHost): Promise<void> {
  for (const action of actions) {
    try {
      await carryOutOne(action, host);
    } catch (reason) {
      host.setError(toCommandError(reason));
    }
  }
}

async function carryOutOne(action: AssistantAction, host: ActionHost): Promise<void> {
  const v = resolved(action);
  switch (action.type) {
    case "connect": {
      const country = host.countries().find((c) => c.code === v.country);
      if (country) await host.moveTo(country);
      return;
    }
    case "disconnect":
      host.setError(null);
      host.applyStatus((await host.invoke("disconnect")) as VpnStatus);
      return;
    case "rotate": {
      const args = { everyMinutes: v.everyMinutes, countries: v.countries, order: v.order };
      host.setScenarios((await host.invoke("scenario_rotate", args)) as ScenarioState);
      const s = host.status();
      const first = pickTickCountry({ step: 0, countries: v.countries, order: v.order }, host.countries(), host.premium(), s.phase, s.serverId, host.random);
      if (first) await host.moveTo(first);
      return;
    }
    case "timer":
      host.setScenarios((await host.invoke("scenario_timer", { minutes: v.minutes })) as ScenarioState);
      return;
    case "stop":
      host.setScenarios((await host.invoke("scenario_stop", { which: "all" })) as ScenarioState);
      return;
    case "protect": {
      const reply = (await host.invoke("set_protection", {
        killSwitch: v.killSwitch ?? null,
        blockAds: v.blockAds ?? null,
      })) as ProtectionState;
      host.setProtectionState(reply);
      if (v.blockAds !== undefined) host.reconnectForProtection();
      return;
    }
    case "open":
      host.openScreen(v.screen as "privacy" | "countries" | "account" | "devices");
      return;
  }
}

/** What asking needs of the page. */
export interface AskHost {
  invoke: Invoke;
  phase(): Phase;
  /** Monotonic milliseconds of the last change of the tunnel's phase. */
  phaseChangedAt(): number;
  nowMs(): number;
  snapshot(): unknown;
  setWaiting(waiting: boolean): void;
  sleep(ms: number): Promise<void>;
}

const busy = (p: Phase) => p === "connecting" || p === "disconnecting";

/** Asks once the tunnel has settled, retrying "offline" while it is settling, all within 45 s. */
export async function ask(messages: unknown, host: AskHost): Promise<unknown> {
  const deadline = host.nowMs() + ASK_DEADLINE_MS;
  for (;;) {
    while (busy(host.phase()) && host.nowMs() < deadline) {
      host.setWaiting(true);
      await host.sleep(WAIT_STEP_MS);
    }
    host.setWaiting(false);
    try {
      return await host.invoke("assistant_ask", { messages, state: host.snapshot() });
    } catch (reason) {
      const error = toCommandError(reason);
      const settling = busy(host.phase()) || host.nowMs() - host.phaseChangedAt() < SETTLING_MS;
      if (error.code === "offline" && host.nowMs() < deadline && settling) {
        await host.sleep(OFFLINE_RETRY_MS);
        continue;
      }
      throw error;
    }
  }
}

export interface SnapshotInput {
  lang: Lang;
  status: VpnStatus;
  countries: readonly CountryEntry[];
  selected: CountryEntry | undefined;
  ipCountry: string | null;
  speed: { down: number; up: number } | null;
  lastError: { code: string | null; message: string } | null;
  deviceLimit: boolean;
  protection: ProtectionState | null;
  privacyItems: readonly PrivacyItem[] | null;
  scenarios: ScenarioState;
  nowSeconds: number;
}

/** The state sent with a question, taken at the moment of sending. */
export function snapshot(s: SnapshotInput) {
  const connected = s.status.phase === "connected";
  const connectedCountry = connected
    ? (s.countries.find((c) => c.servers.some((srv) => srv.id === s.status.serverId))?.code ?? null)
    : null;
  const left = (at: number) => Math.max(0, Math.floor(at - s.nowSeconds));
  const rot = s.scenarios.rotation;
  return {
    lang: s.lang,
    phase: s.status.phase,
    connectedCountry: connectedCountry || null,
    selectedCountry: s.selected?.code || null,
    ipCountry: s.ipCountry ?? null,
    speed: connected && s.speed ? { down: s.speed.down / 1_000_000, up: s.speed.up / 1_000_000 } : null,
    lastError: s.lastError,
    deviceLimit: s.deviceLimit === true,
    protection: s.protection ? { killSwitch: s.protection.killSwitch, blockAds: s.protection.blockAds } : null,
    internetPaused: s.status.blocked === true,
    privacyCheck: s.privacyItems ? s.privacyItems.map((i) => ({ id: i.id, state: i.state, detail: i.detail })) : null,
    countries: { premium: s.countries.map((c) => c.code) },
    scenarios: {
      rotate: rot
        ? { everyMinutes: rot.everyMinutes, countries: rot.countries, order: rot.order, nextInSeconds: left(rot.nextAt) }
        : null,
      offInSeconds: s.scenarios.offAt === null ? null : left(s.scenarios.offAt),
    },
  };
}
