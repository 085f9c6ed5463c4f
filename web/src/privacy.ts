// The privacy check's judgement: one line per fact the check gathered, its score and badge, time-zone offsets.

import { regionName } from "./countries";
import { formatNumber, text, type Lang } from "./texts";
import type { ProtectionState } from "./types";

export interface DnsEntry {
  ip: string;
  country: string;
  countryName: string;
  isp: string;
}

export interface PrivacyReport {
  ip: string | null;
  ipCountry: string | null;
  ipTimezone: string | null;
  ipv6: string | null;
  dns: DnsEntry[] | null;
  protection: ProtectionState;
}

/** What the page knew when a check started. */
export interface CheckContext {
  connected: boolean;
  vpnCountry: string | null;
}

export interface HomeValues {
  ip: string | null;
  country: string | null;
  org: string | null;
}

export type ItemState = "ok" | "bad" | "warn" | "info";

export interface PrivacyItem {
  id: "ip" | "ipv6" | "dns" | "tz" | "killSwitch" | "blockAds" | "fingerprint";
  state: ItemState;
  title: string;
  detail: string;
  toggle?: "killSwitch" | "blockAds";
}

export interface TimeZones {
  /** The computer's own offset from UTC in minutes, or null when unknown. */
  mine: () => number | null;
  /** The current offset of a named zone in minutes, or null when it cannot be computed. */
  of: (zone: string) => number | null;
}

/** Minutes east of UTC from "GMT", "GMT+5", "GMT-03:00", "GMT+0530"; null for anything else. */
export function parseGmtOffset(label: string): number | null {
  const m = /^GMT(?:([+\-\u2212])(\d{1,2})(?::?(\d{2}))?)?$/.exec(label.trim());
  if (!m) return null;
  if (!m[1]) return 0;
  const minutes = Number(m[2]) * 60 + Number(m[3] ?? 0);
  return m[1] === "+" ? minutes : -minutes;
}

/** The engine's time-zone data: the zone's offset now, read from its "GMT±hh:mm" name. */
export function zoneOffset(zone: string, at: Date = new Date()): number | null {
  try {
    const parts = new Intl.DateTimeFormat("en-US", { timeZone: zone, timeZoneName: "longOffset" }).formatToParts(at);
    const name = parts.find((p) => p.type === "timeZoneName")?.value;
    return name ? parseGmtOffset(name) : null;
  } catch {
    return null;
  }
}

export const systemTimeZones: TimeZones = {
  mine: () => -new Date().getTimezoneOffset(),
  of: (zone) => zoneOffset(zone),
};

/** "UTC+5:30", "UTC−3" (the minus sign U+2212), minutes only when not 0. */
export function formatOffset(minutes: number): string {
  const sign = minutes < 0 ? "\u2212" : "+";
  const abs = Math.abs(minutes);
  const h = Math.floor(abs / 60);
  const m = abs % 60;
  return `UTC${sign}${h}${m ? `:${String(m).padStart(2, "0")}` : ""}`;
}

const ASN = /^AS(\d+)/i;

function countryName(lang: Lang, code: string | null | undefined, fallback?: string): string {
  if (!code) return fallback ?? "";
  return regionName(lang, code) ?? (fallback || code.toUpperCase());
}

function firstThree(items: string[]): string {
  return [...new Set(items.filter((s) => s))].slice(0, 3).join(", ");
}

export function judge(
  report: PrivacyReport,
  ctx: CheckContext,
  home: HomeValues,
  lang: Lang,
  zones: TimeZones = systemTimeZones,
): PrivacyItem[] {
  const t = (key: Parameters<typeof text>[1], params?: Parameters<typeof text>[2]) => text(lang, key, params);
  const { connected } = ctx;
  const items: PrivacyItem[] = [];
  const place = report.ipCountry ? (regionName(lang, report.ipCountry) ?? "—") : "";
  const ip = report.ip ?? "?";
  const active = report.protection?.active ?? null;

  // 1. the public address
  if (!connected && active?.blocked) {
    items.push({ id: "ip", state: "ok", title: t("pc.ip.pausedTitle"), detail: t("pc.ip.paused") });
  } else if (connected && !report.ip) {
    // the lookup failed: nothing is known, so nothing is judged
    items.push({ id: "ip", state: "info", title: t("ip.label"), detail: t("pc.ip.noTest") });
  } else if (connected) {
    if (home.ip && home.ip === report.ip) {
      items.push({ id: "ip", state: "bad", title: t("pc.ip.leakTitle"), detail: t("pc.ip.leak", { ip }) });
    } else {
      items.push({ id: "ip", state: "ok", title: t("pc.ip.okTitle"), detail: t("pc.ip.ok", { ip, place }) });
    }
  } else if (!report.ip) {
    // the VPN is off, so the real address shows; the lookup just could not say which it is
    items.push({ id: "ip", state: "bad", title: t("pc.ip.offTitle"), detail: t("pc.ip.noTest") });
  } else {
    items.push({ id: "ip", state: "bad", title: t("pc.ip.offTitle"), detail: t("pc.ip.off", { ip, place }) });
  }

  // 2. IPv6
  if (report.ipv6) {
    items.push(
      connected
        ? { id: "ipv6", state: "bad", title: t("pc.v6.leakTitle"), detail: t("pc.v6.leak", { ip: report.ipv6 }) }
        : { id: "ipv6", state: "warn", title: t("pc.v6.leakTitle"), detail: t("pc.v6.off", { ip: report.ipv6 }) },
    );
  } else {
    items.push({ id: "ipv6", state: "ok", title: t("pc.v6.okTitle"), detail: connected ? t("pc.v6.ok") : t("pc.v6.none") });
  }

  // 3. DNS
  items.push(judgeDns(report, ctx, home, lang));

  // 4. time zone
  if (connected && report.ipTimezone) {
    const mine = zones.mine();
    const theirs = zones.of(report.ipTimezone);
    if (mine !== null && theirs !== null) {
      items.push(
        mine === theirs
          ? { id: "tz", state: "ok", title: t("pc.tz.okTitle"), detail: t("pc.tz.ok", { tz: formatOffset(mine) }) }
          : {
              id: "tz",
              state: "warn",
              title: t("pc.tz.diffTitle"),
              detail: t("pc.tz.diff", { mine: formatOffset(mine), theirs: formatOffset(theirs), place }),
            },
      );
    }
  }

  // 5. kill switch
  items.push(
    report.protection?.killSwitch
      ? { id: "killSwitch", state: "ok", title: t("pc.ks.onTitle"), detail: t("pc.ks.on"), toggle: "killSwitch" }
      : { id: "killSwitch", state: "warn", title: t("pc.ks.offTitle"), detail: t("pc.ks.off"), toggle: "killSwitch" },
  );

  // 6. ad blocking
  if (report.protection?.blockAds) {
    let detail: string;
    if (!connected) detail = t("pc.ads.idle");
    else if (active?.blockAds && active.adsBlocked > 0) detail = t("pc.ads.count", { n: formatNumber(lang, active.adsBlocked) });
    else if (active?.blockAds) detail = t("pc.ads.on");
    else detail = t("pc.ads.next");
    items.push({
      id: "blockAds",
      state: "ok",
      title: connected ? t("pc.ads.onTitle") : t("pc.ads.readyTitle"),
      detail,
      toggle: "blockAds",
    });
  } else {
    items.push({ id: "blockAds", state: "warn", title: t("pc.ads.offTitle"), detail: t("pc.ads.off"), toggle: "blockAds" });
  }

  // 7. what no VPN changes
  items.push({ id: "fingerprint", state: "info", title: t("pc.fp.title"), detail: t("pc.fp.text") });
  return items;
}

function judgeDns(report: PrivacyReport, ctx: CheckContext, home: HomeValues, lang: Lang): PrivacyItem {
  const t = (key: Parameters<typeof text>[1], params?: Parameters<typeof text>[2]) => text(lang, key, params);
  const { connected, vpnCountry } = ctx;
  const entries = Array.isArray(report.dns) ? report.dns : [];
  if (report.dns === null || report.dns === undefined) {
    // the leak test could not run: that proves nothing either way
    return { id: "dns", state: "info", title: t("pc.dns.title"), detail: t("pc.dns.noTest") };
  }
  if (entries.length === 0) {
    return connected
      ? { id: "dns", state: "ok", title: t("pc.dns.okTitle"), detail: t("pc.dns.locked") }
      : { id: "dns", state: "info", title: t("pc.dns.title"), detail: t("pc.dns.noTest") };
  }
  const homeAsn = home.org ? ASN.exec(home.org.trim())?.[1] : undefined;
  const leaks = (e: DnsEntry) => {
    const asn = ASN.exec((e.isp ?? "").trim())?.[1];
    if (homeAsn && asn === homeAsn) return true;
    return !!home.country && !!vpnCountry && vpnCountry !== home.country && e.country === home.country;
  };
  const countries = firstThree(entries.map((e) => countryName(lang, e.country, e.countryName)));
  const providers = firstThree(
    entries.map((e) => {
      const name = (e.isp ?? "").replace(/^AS\d*\s*/i, "").trim() || "?";
      return e.country ? `${name} (${countryName(lang, e.country, e.countryName)})` : name;
    }),
  );
  if (connected && entries.some(leaks)) {
    return { id: "dns", state: "bad", title: t("pc.dns.leakTitle"), detail: t("pc.dns.leak", { list: providers }) };
  }
  if (connected) {
    return {
      id: "dns",
      state: "ok",
      title: t("pc.dns.okTitle"),
      detail: countries ? t("pc.dns.ok", { list: countries }) : t("pc.dns.locked"),
    };
  }
  return { id: "dns", state: "info", title: t("pc.dns.title"), detail: t("pc.dns.visible", { list: providers }) };
}

export type Badge = "good" | "fair" | "poor";

export function score(items: readonly PrivacyItem[]): { ok: number; total: number; badge: Badge | null } {
  const judged = items.filter((i) => i.state !== "info");
  const ok = judged.filter((i) => i.state === "ok").length;
  const total = judged.length;
  const badge = total === 0 ? null : ok === total ? "good" : total - ok === 1 ? "fair" : "poor";
  return { ok, total, badge };
}

export function sameContext(a: CheckContext, b: CheckContext): boolean {
  return a.connected === b.connected && a.vpnCountry === b.vpnCountry;
}
