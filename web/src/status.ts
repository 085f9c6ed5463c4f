// Which status wins when replies overlap, what a status change tells the user, and when an address is "home".

import { text, type Lang } from "./texts";
import type { VpnStatus } from "./types";

/**
 * The page's status. Events, command replies and the page's own changes always apply; a poll's reply
 * applies only when no other status arrived after the poll was sent, so an old poll cannot undo a newer
 * "connecting" or "connected".
 */
export class StatusKeeper {
  private version = 0;
  constructor(public status: VpnStatus) {}

  /** Taken when a poll is sent; hand it back with the poll's reply. */
  pollToken(): number {
    return this.version;
  }

  apply(status: VpnStatus): void {
    this.version++;
    this.status = status;
  }

  /** Applies a poll's reply unless it is stale; says whether it applied. */
  applyPoll(status: VpnStatus, token: number): boolean {
    if (token !== this.version) return false;
    this.apply(status);
    return true;
  }
}

/** The info text a status change brings, or null when it brings none. */
export function noticeText(lang: Lang, previous: VpnStatus, next: VpnStatus): string | null {
  if (previous.phase === next.phase && previous.notice === next.notice) return null;
  if (!next.notice) return null;
  if (next.notice === "dropped") return text(lang, "info.dropped");
  if (next.notice === "plan_ended") return text(lang, "info.planEnded");
  return next.notice;
}

/** The key whose change means the public address must be looked up again. */
export function connectionKey(status: VpnStatus): string {
  return status.phase === "connected" ? `connected:${status.serverId}:${status.connectedAt}` : status.phase;
}

const homeSafe = (s: VpnStatus) => s.phase === "disconnected" && !s.blocked;

/**
 * Decides whether an address lookup saw the real ("home") address: only one that was sent after the
 * first status from bootstrap and answered with the tunnel down and not blocked all the while.
 * At start, right after a drop or while a tunnel is up, the address known may be the tunnel's.
 */
export class HomeWatch {
  private epoch = 0;
  private ready = false;

  /** Every status the page takes over, also the one from bootstrap. */
  observe(status: VpnStatus, fromBootstrap = false): void {
    if (fromBootstrap) this.ready = true;
    if (!homeSafe(status)) this.epoch++;
  }

  /** Called as a lookup is sent; null when its answer cannot be the home address. */
  begin(status: VpnStatus): number | null {
    return this.ready && homeSafe(status) ? this.epoch : null;
  }

  /** Whether the answer of a lookup begun with `token` is the home address. */
  isHome(token: number | null, status: VpnStatus): boolean {
    return token !== null && token === this.epoch && homeSafe(status);
  }
}
