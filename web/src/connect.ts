// The connect algorithm: up to four shuffled servers of one country, with the account re-check and retries.

import type { CountryEntry } from "./countries";
import { toCommandError, DISCONNECTED, type AccountView, type CommandError, type Invoke, type VpnStatus } from "./types";
import { text, type Lang } from "./texts";

export const MAX_CANDIDATES = 4;

export interface ConnectContext {
  invoke: Invoke;
  lang(): Lang;
  premium(): boolean;
  /** A status the page sets itself or a command replied: it always applies. */
  applyStatus(status: VpnStatus): void;
  /** A status read: it applies only when no newer status arrived since `token` was taken. */
  statusToken(): number;
  applyReading(status: VpnStatus, token: number): void;
  applyAccount(account: AccountView): void;
  setError(error: CommandError | null): void;
  clearInfo(): void;
  random?: () => number;
}

/** A uniform shuffle (Fisher-Yates). */
export function shuffle<T>(items: readonly T[], random: () => number = Math.random): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

const NEXT_CANDIDATE = new Set(["timeout", "failed", "unavailable"]);
const RECHECK_ACCOUNT = new Set(["premium_activating", "auth_failed"]);

type Attempt = { ok: true; status: VpnStatus } | { ok: false; error: CommandError };

export async function runConnect(ctx: ConnectContext, country: CountryEntry): Promise<void> {
  ctx.setError(null);
  ctx.clearInfo();
  if (!ctx.premium()) {
    ctx.setError({ code: "premium_required", message: text(ctx.lang(), "err.premium_required") });
    return;
  }
  const candidates = shuffle(country.servers, ctx.random).slice(0, MAX_CANDIDATES);
  const attempt = async (serverId: string): Promise<Attempt> => {
    try {
      const status = (await ctx.invoke("connect", { serverId, label: country.name })) as VpnStatus;
      return { ok: true, status };
    } catch (reason) {
      return { ok: false, error: toCommandError(reason) };
    }
  };

  for (let i = 0; i < candidates.length; i++) {
    const server = candidates[i];
    ctx.applyStatus({ ...DISCONNECTED, phase: "connecting", serverId: server.id, serverName: country.name });
    let result = await attempt(server.id);
    if (!result.ok && RECHECK_ACCOUNT.has(result.error.code ?? "")) {
      let premium = false;
      try {
        const account = (await ctx.invoke("sync_account")) as AccountView;
        ctx.applyAccount(account);
        premium = account.premium === true;
      } catch {
        // the account stays as it was
      }
      if (premium) result = await attempt(server.id);
    }
    if (result.ok) {
      ctx.applyStatus(result.status);
      return;
    }
    const code = result.error.code ?? "";
    if (code === "cancelled") break;
    if (NEXT_CANDIDATE.has(code) && i < candidates.length - 1) continue;
    ctx.setError(result.error);
    break;
  }

  // Another attempt may start while this reading is under way: its "connecting" is newer.
  const token = ctx.statusToken();
  try {
    ctx.applyReading((await ctx.invoke("get_status")) as VpnStatus, token);
  } catch {
    ctx.applyReading({ ...DISCONNECTED }, token);
  }
}
