// The records the native commands and events hand the page, as their JSON forms read.

export type Phase = "disconnected" | "connecting" | "connected" | "disconnecting";

export interface VpnStatus {
  phase: Phase;
  serverId: string | null;
  serverName: string | null;
  connectedAt: number | null;
  notice: string | null;
  blocked: boolean;
}

export interface Server {
  id: string;
  name: string;
  country: string;
  countryCode: string;
  city: string | null;
  endpoint: string;
  source: string;
}

export interface DeviceInfo {
  id: string;
  name: string;
  platform: string;
  lastSeen: number;
  current: boolean;
}

export interface AccountView {
  number: string | null;
  premium: boolean;
  premiumUntil: number | null;
  online: boolean;
  deviceLimit: boolean;
  maxDevices: number;
  devices: DeviceInfo[];
  assistant: boolean;
}

export interface BootstrapReply {
  version: string;
  platform: string;
  servers: Server[];
  status: VpnStatus;
  account: AccountView;
  startLang: string | null;
}

export interface PublicIpInfo {
  ip: string;
  countryCode: string | null;
  city: string | null;
  org: string | null;
}

export interface TrafficCounters {
  rx: number;
  tx: number;
}

export interface Rotation {
  everyMinutes: number;
  countries: string[];
  order: string;
  nextAt: number;
  step: number;
}

export interface ScenarioState {
  rotation: Rotation | null;
  offAt: number | null;
}

export interface ScenarioTick {
  step: number;
  countries: string[];
  order: string;
}

export interface ActiveProtection {
  blocked: boolean;
  killSwitch: boolean;
  ipv6Guard: boolean;
  blockAds: boolean;
  adsBlocked: number;
}

export interface ProtectionState {
  killSwitch: boolean;
  blockAds: boolean;
  active: ActiveProtection | null;
}

/** A failed command as the page handles it: a code (or null) and a message. */
export interface CommandError {
  code: string | null;
  message: string;
}

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Listen = (event: string, handler: (payload: unknown) => void) => void;

export const DISCONNECTED: VpnStatus = {
  phase: "disconnected",
  serverId: null,
  serverName: null,
  connectedAt: null,
  notice: null,
  blocked: false,
};

/** Any rejection (an error object from a command, the shell's refusal text, a thrown Error) as a CommandError. */
export function toCommandError(reason: unknown): CommandError {
  if (reason && typeof reason === "object") {
    const r = reason as { code?: unknown; message?: unknown };
    const code = typeof r.code === "string" ? r.code : null;
    if (typeof r.message === "string") return { code, message: r.message };
    return { code, message: String(reason) };
  }
  return { code: null, message: typeof reason === "string" ? reason : String(reason) };
}
