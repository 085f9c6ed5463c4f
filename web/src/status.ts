// Which status wins when replies overlap, what a status change tells the user, and when an address is "home".

import type { Message } from "./texts";
import type { VpnStatus } from "./types";

/**
 * The page's status. Events, command replies and the page's own changes always apply; a reading
 * (`bootstrap`, a poll, the status read after a failed attempt) applies only when no other status
 * arrived after it was asked for, so an old reading cannot undo a newer "connecting" or "connected".
 */
export class StatusKeeper {
  private version = 0;
  constructor(public status: VpnStatus) {}

  /** Taken when a reading is asked for; hand it back with the answer. */
  token(): number {
    return this.version;
  }

  apply(status: VpnStatus): void {
    this.version++;
    this.status = status;
  }

  /** Applies a reading unless it is stale; says whether it applied. */
  applyReading(status: VpnStatus, token: number): boolean {
    if (token !== this.version) return false;
    this.apply(status);
    return true;
  }
}

/** The info text a status change brings, or null when it brings none. */
export function noticeInfo(previous: VpnStatus, next: VpnStatus): Message | null {
  if (previous.phase === next.phase && previous.notice === next.notice) return null;
  if (!next.notice) return null;
  if (next.notice === "dropped") return { key: "info.dropped" };
  if (next.notice === "plan_ended") return { key: "info.planEnded" };
  return { text: next.notice };
}

/** The key whose change means the public address must be looked up again. */
export function connectionKey(status: VpnStatus): string {
  return status.phase === "connected" ? `connected:${status.serverId}:${status.connectedAt}` : status.phase;
}

const homeSafe = (s: VpnStatus) => s.phase === "disconnected" && !s.blocked;

/**
 * Decides whether an address lookup saw the real ("home") address: one that was sent and answered
 * with the tunnel down and not blocked all the while, counted once bootstrap has told the tunnel's
 * real state. At start, right after a drop or while a tunnel is up, the address known may be the tunnel's.
 */
export class HomeWatch<T> {
  private epoch = 0;
  private ready = false;
  private answered: { token: number; address: T } | null = null;

  /** Every status the page takes over. */
  observe(status: VpnStatus): void {
    if (!homeSafe(status)) this.epoch++;
  }

  /** Bootstrap has answered: from now on the statuses seen are the tunnel's real ones. */
  markReady(): void {
    this.ready = true;
  }

  /** Called as a lookup is sent; null when its answer cannot be the home address. */
  begin(status: VpnStatus): number | null {
    return homeSafe(status) ? this.epoch : null;
  }

  /** A lookup begun with `token` answered with `address`. */
  answer(token: number | null, address: T | null): void {
    this.answered = token !== null && address !== null ? { token, address } : null;
  }

  /** The home address once it is sure, at most once per answer; null while it is not (yet). */
  take(status: VpnStatus): T | null {
    const a = this.answered;
    if (!a || !this.ready || a.token !== this.epoch || !homeSafe(status)) return null;
    this.answered = null;
    return a.address;
  }
}
