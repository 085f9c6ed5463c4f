// Small fixtures shared by the page's tests.

import type { AccountView, Server, VpnStatus } from "./types";
import { DISCONNECTED } from "./types";

export function server(id: string, countryCode: string, country = countryCode.toUpperCase(), source = "premium"): Server {
  return { id, name: id, country, countryCode, city: null, endpoint: `${id}.test`, source };
}

export const account = (premium: boolean): AccountView => ({
  number: "1234567812345678",
  premium,
  premiumUntil: premium ? 4_000_000_000 : null,
  online: true,
  deviceLimit: false,
  maxDevices: 3,
  devices: [],
  assistant: true,
});

export const status = (patch: Partial<VpnStatus> = {}): VpnStatus => ({ ...DISCONNECTED, ...patch });
